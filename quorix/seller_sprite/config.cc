/*
 * Builds the settings record from environment variables, treating an unset or empty variable as
 * absent, so each field keeps its default. load_settings reads the variables in a fixed order: the
 * API origin, accounts and page size each go through their own parser, which throws a config
 * error. When several of them are malformed, the first one in that order is the one reported. The
 * output folder falls back to a folder under HOME_DIR(), and a leading "~" expands to the folder
 * above it.
 */
#include "quorix/seller_sprite/config.h"

#include <cstdlib>
#include <optional>

#include "quorix/config.h"
#include "quorix/core/errors.h"
#include "quorix/core/text.h"
#include "quorix/seller_sprite/domain/exceptions.h"

namespace quorix::seller_sprite::config {
namespace {

using domain::exceptions::SellerSpriteConfigError;
namespace text = quorix::core::text;

constexpr const char* kAccountsVar = "QUORIX_SELLER_SPRITE_ACCOUNTS";
constexpr const char* kPageSizeVar = "QUORIX_SELLER_SPRITE_PAGE_SIZE";
constexpr const char* kApiBaseUrlVar = "QUORIX_SELLER_SPRITE_API_BASE_URL";

// The variable's value; nullopt when it is unset or empty.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value is treated like an unset one, so setting a variable to "" restores its default.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string env_or(const char* name, std::string_view fallback) {
  return env(name).value_or(std::string(fallback));
}

// The pool must be a JSON list of maps whose "name", "username" and "password" are texts.
// Messages name the entry and the key, never a value: the text holds passwords.
std::vector<Json> parse_accounts(const std::string& raw) {
  Json pool;
  try {
    // A parse failure of either exception type gets the same message, which never repeats the raw
    // text because it may hold passwords.
    pool = core::json::parse(raw);
  } catch (const quorix::Error&) {
    throw SellerSpriteConfigError(std::string(kAccountsVar) + " 不是合法的 JSON");
  } catch (const Json::exception&) {
    throw SellerSpriteConfigError(std::string(kAccountsVar) + " 不是合法的 JSON");
  }
  // An empty array is accepted and gives an empty pool.
  if (!pool.is_array()) {
    throw SellerSpriteConfigError(std::string(kAccountsVar) + " 必须是账号列表（JSON 数组）");
  }
  std::vector<Json> accounts;
  accounts.reserve(pool.size());
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const Json& entry = pool[i];
    // Entries are numbered from 1 in messages.
    const std::string where =
        std::string(kAccountsVar) + " 第 " + std::to_string(i + 1) + " 个账号";
    if (!entry.is_object()) throw SellerSpriteConfigError(where + "不是对象");
    // Only the presence and text type of these three keys are checked. Other keys, empty strings
    // and repeated names pass through unchanged.
    for (const char* key : {"name", "username", "password"}) {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_string()) {
        throw SellerSpriteConfigError(where + "缺少文本字段：" + key);
      }
    }
    accounts.push_back(entry);
  }
  return accounts;
}

std::int64_t parse_page_size(const std::string& raw) {
  std::optional<std::int64_t> n = text::parse_int(raw);
  // Zero and negative numbers are rejected, just like non-numbers. The raw text is safe to echo
  // here because it is not a secret.
  if (!n || *n < 1) {
    throw SellerSpriteConfigError(std::string(kPageSizeVar) + " 必须是正整数：" + raw);
  }
  return *n;
}

std::string parse_api_base_url(std::string raw) {
  // The scheme check is case-sensitive.
  if (!raw.starts_with("https://") && !raw.starts_with("http://")) {
    throw SellerSpriteConfigError(std::string(kApiBaseUrlVar) + " 必须以 http:// 或 https:// 开头");
  }
  while (raw.ends_with('/')) raw.pop_back();
  return raw;
}

// A leading "~" stands for the user's home folder (the folder that holds HOME_DIR()).
std::filesystem::path expand_home(const std::string& raw) {
  if (raw == "~" || raw.starts_with("~/")) {
    const std::filesystem::path home = quorix::config::HOME_DIR().parent_path();
    // "~" and "~/" both give the home folder itself, and "~/data" gives home/data. "~user" and
    // other paths are returned unchanged.
    return raw.size() <= 2 ? home : home / raw.substr(2);
  }
  return raw;
}

}  // namespace

SellerSpriteSettings load_settings() {
  SellerSpriteSettings settings;
  if (auto raw = env(kApiBaseUrlVar)) settings.api_base_url = parse_api_base_url(*raw);
  settings.account_name = env_or("QUORIX_SELLER_SPRITE_ACCOUNT_NAME", DEFAULT_ACCOUNT_NAME);
  if (auto raw = env(kAccountsVar)) settings.accounts = parse_accounts(*raw);
  settings.username = env_or("QUORIX_SELLER_SPRITE_USERNAME", "");
  settings.password = env_or("QUORIX_SELLER_SPRITE_PASSWORD", "");
  settings.default_site = env_or("QUORIX_SELLER_SPRITE_DEFAULT_SITE", DEFAULT_SITE);
  settings.default_period = env_or("QUORIX_SELLER_SPRITE_DEFAULT_PERIOD", DEFAULT_PERIOD);
  if (auto raw = env(kPageSizeVar)) settings.page_size = parse_page_size(*raw);
  if (auto raw = env("QUORIX_SELLER_SPRITE_OUTPUT_DIR")) {
    settings.output_dir = expand_home(*raw);
  } else {
    settings.output_dir = quorix::config::HOME_DIR() / "seller_sprite" / "jobs";
  }
  return settings;
}

}  // namespace quorix::seller_sprite::config
