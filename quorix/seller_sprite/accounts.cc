/*
 * Builds login accounts from settings, either from a pool of entries (maps with text name,
 * username and password) or from single username and password fields. The default account is
 * looked up by the configured account name in the pool first. The single fields are used only when
 * the pool is empty, so a configured pool never silently falls back. The public listing never
 * carries a password, only whether one is set. Settings are read once, at construction.
 */
#include "quorix/seller_sprite/accounts.h"

#include <utility>

#include "quorix/core/errors.h"
#include "quorix/core/values.h"
#include "quorix/seller_sprite/domain/exceptions.h"

namespace quorix::seller_sprite::accounts {
namespace {

using domain::exceptions::SellerSpriteConfigError;

// A text field of a pool entry. The messages name the key, never the value (it may be a
// password).
std::string entry_text(const Json& entry, const std::string& key) {
  // Messages name the key and the type, never the value.
  if (!entry.is_object()) {
    throw TypeError("账号池条目必须是对象，而不是 " + core::values::type_name(entry));
  }
  auto it = entry.find(key);
  if (it == entry.end()) throw KeyError("账号池条目缺少键：" + key);
  if (!it->is_string()) throw TypeError("账号池条目的 " + key + " 必须是文本");
  return it->get<std::string>();
}

SellerSpriteAccount account_of(const Json& entry) {
  // Keys are read in this order, so a faulty entry reports its first bad key; empty texts pass.
  std::string name = entry_text(entry, "name");
  std::string username = entry_text(entry, "username");
  std::string password = entry_text(entry, "password");
  return SellerSpriteAccount{std::move(name), std::move(username), std::move(password)};
}

}  // namespace

Json SellerSpriteAccount::to_public_dict() const {
  Json out = Json::object();
  out["name"] = name;
  out["username"] = username;
  out["has_password"] = !password.empty();
  return out;
}

// load_settings runs only when no settings are given, and only here.
SellerSpriteAccountProvider::SellerSpriteAccountProvider(
    std::optional<config::SellerSpriteSettings> settings)
    : settings_(settings ? std::move(*settings) : config::load_settings()) {}

SellerSpriteAccount SellerSpriteAccountProvider::get_default() const {
  if (std::optional<SellerSpriteAccount> pooled = _get_from_pool(settings_.account_name)) {
    return *std::move(pooled);
  }
  // Reaching here with a pool means the name was not found, which is a configuration error.
  if (!settings_.accounts.empty()) {
    throw SellerSpriteConfigError("账号池中不存在默认账号：" + settings_.account_name);
  }
  if (settings_.username.empty()) {
    throw SellerSpriteConfigError("缺少 QUORIX_SELLER_SPRITE_USERNAME");
  }
  if (settings_.password.empty()) {
    throw SellerSpriteConfigError("缺少 QUORIX_SELLER_SPRITE_PASSWORD");
  }
  // The single account takes its name from account_name and needs a non-empty username and
  // password.
  return SellerSpriteAccount{settings_.account_name, settings_.username, settings_.password};
}

Json SellerSpriteAccountProvider::list_public() const {
  Json out = Json::array();
  if (!settings_.accounts.empty()) {
    // Each entry is fully validated, so one malformed entry throws and nothing is listed.
    for (const Json& entry : settings_.accounts) out.push_back(account_of(entry).to_public_dict());
    return out;
  }
  // A single account is listed even without a password; has_password then reports false.
  if (settings_.username.empty()) return out;
  Json single = Json::object();
  single["name"] = settings_.account_name;
  single["username"] = settings_.username;
  single["has_password"] = !settings_.password.empty();
  out.push_back(std::move(single));
  return out;
}

std::optional<SellerSpriteAccount> SellerSpriteAccountProvider::_get_from_pool(
    const std::string& name) const {
  // Entries are scanned in order and the first name match wins. Earlier entries must be maps with
  // a name key or the scan throws; a non-text name is just skipped.
  for (const Json& entry : settings_.accounts) {
    if (!entry.is_object()) {
      throw TypeError("账号池条目必须是对象，而不是 " + core::values::type_name(entry));
    }
    auto it = entry.find("name");
    if (it == entry.end()) throw KeyError("账号池条目缺少键：name");
    // Only the matched entry is checked in full, by account_of.
    if (it->is_string() && it->get_ref<const std::string&>() == name) return account_of(entry);
  }
  return std::nullopt;
}

}  // namespace quorix::seller_sprite::accounts
