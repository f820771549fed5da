// Settings of the SellerSprite API path, read from QUORIX_SELLER_SPRITE_* environment
// variables. Passwords come from the environment only; nothing here reads or writes a file.
//
//   QUORIX_SELLER_SPRITE_API_BASE_URL   web-API origin (default https://www.sellersprite.com)
//   QUORIX_SELLER_SPRITE_ACCOUNT_NAME   name of the default account (default "default")
//   QUORIX_SELLER_SPRITE_ACCOUNTS       account pool, a JSON list of
//                                       {"name": ..., "username": ..., "password": ...}
//   QUORIX_SELLER_SPRITE_USERNAME       user name of the single login
//   QUORIX_SELLER_SPRITE_PASSWORD       password of the single login
//   QUORIX_SELLER_SPRITE_DEFAULT_SITE   station code of a job that names none (default "US")
//   QUORIX_SELLER_SPRITE_DEFAULT_PERIOD period of a job that names none (default "nearly")
//   QUORIX_SELLER_SPRITE_PAGE_SIZE      page size of a job that names none (default 100)
//   QUORIX_SELLER_SPRITE_OUTPUT_DIR     folder of the job folders; a leading "~" is the home
//                                       folder (default ~/.quorix/seller_sprite/jobs)
//
// An unset or empty variable takes its default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/json.h"

namespace quorix::seller_sprite::config {

// Real origin of the SellerSprite web API.
inline constexpr std::string_view DEFAULT_API_BASE_URL = "https://www.sellersprite.com";
inline constexpr std::string_view DEFAULT_ACCOUNT_NAME = "default";
inline constexpr std::string_view DEFAULT_SITE = "US";
inline constexpr std::string_view DEFAULT_PERIOD = "nearly";
inline constexpr std::int64_t DEFAULT_PAGE_SIZE = 100;

// The settings record; its readers never change it. It holds passwords, so it has no printed
// form.
struct SellerSpriteSettings {
  std::string api_base_url = std::string(DEFAULT_API_BASE_URL);  // no trailing slash
  std::string account_name = std::string(DEFAULT_ACCOUNT_NAME);
  // Account pool: maps with the keys "name", "username", "password"; empty when none.
  std::vector<Json> accounts;
  std::string username;  // single login; may be empty
  std::string password;  // single login; may be empty
  std::string default_site = std::string(DEFAULT_SITE);
  std::string default_period = std::string(DEFAULT_PERIOD);
  std::int64_t page_size = DEFAULT_PAGE_SIZE;
  std::filesystem::path output_dir;  // load_settings fills in the default

  bool operator==(const SellerSpriteSettings&) const = default;
};

// Reads the settings from the environment afresh on every call. SellerSpriteConfigError (a
// Chinese message naming the variable, never its secret content) on a malformed account pool,
// a page size that is not a positive whole number, or an API origin that is not http(s).
SellerSpriteSettings load_settings();

}  // namespace quorix::seller_sprite::config
