// Which SellerSprite login the API path signs in with: the pool entry named by the settings'
// account name, or else the single login of the settings. Lists logins without passwords.
#pragma once

#include <optional>
#include <string>

#include "quorix/core/json.h"
#include "quorix/seller_sprite/config.h"

namespace quorix::seller_sprite::accounts {

// One SellerSprite login. Immutable; compared by value. It holds the password, so it has no
// printed form; show to_public_dict() instead.
struct SellerSpriteAccount {
  std::string name;
  std::string username;
  std::string password;

  bool operator==(const SellerSpriteAccount&) const = default;

  // {"name", "username", "has_password"}: never the password.
  Json to_public_dict() const;
};

// Picks and lists accounts from one settings record. Caches nothing: every call reads the
// settings anew and builds new records.
class SellerSpriteAccountProvider {
 public:
  // Without settings, load_settings() is called once here; its failure passes through.
  explicit SellerSpriteAccountProvider(
      std::optional<config::SellerSpriteSettings> settings = std::nullopt);

  const config::SellerSpriteSettings& settings() const { return settings_; }

  // The pool entry named by account_name; else, with an empty pool, the single login.
  // SellerSpriteConfigError when the pool lacks that name, or the single login lacks a user
  // name or a password. KeyError / TypeError for a pool entry without a text key it reads.
  SellerSpriteAccount get_default() const;

  // Public summaries of the pool entries in order, or of the single login (none when it has no
  // user name).
  Json list_public() const;

  // The first pool entry whose "name" equals `name` exactly, or nullopt.
  std::optional<SellerSpriteAccount> _get_from_pool(const std::string& name) const;

 private:
  config::SellerSpriteSettings settings_;
};

}  // namespace quorix::seller_sprite::accounts
