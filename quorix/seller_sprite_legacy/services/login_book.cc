/*
 * Keeps named logins: names and user names go in a JSON book under the base folder, and passwords
 * go in the credential store under KEYRING_SERVICE with the account "account:<name>". The writers,
 * save and delete_, take the lock from lock_for_update and read through load_for_update, which
 * refuses text it cannot read as a book. They then write back atomically with mode 0600. The
 * readers, list and get, use _load_accounts, which takes no lock and treats a book it cannot read
 * as empty. Password calls turn a missing library or a missing store into
 * SellerSpriteDependencyError.
 */
#include "quorix/seller_sprite_legacy/services/login_book.h"

#include <unicode/uchar.h>

#include "quorix/config.h"
#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/keyring.h"
#include "quorix/core/text.h"
#include "quorix/seller_sprite_legacy/domain/exceptions.h"

namespace quorix::seller_sprite_legacy::services::login_book {

namespace fs = std::filesystem;
using domain::exceptions::InvalidCollectOptionError;
using domain::exceptions::SellerSpriteDependencyError;

namespace detail {

// libsecret is opened at the first call; a machine without it keeps `list` working.
bool KEYRING_AVAILABLE() { return core::keyring::available(); }

}  // namespace detail

namespace {

// Accepts a code point whose ICU general category is one of the five letter categories, or one
// with any numeric type, so non-ASCII letters and digits pass while space, '.' and '/' fail.
bool name_char_allowed(char32_t c) {
  int8_t type = u_charType(static_cast<UChar32>(c));
  if (type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
      type == U_MODIFIER_LETTER || type == U_OTHER_LETTER) {
    return true;
  }
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Hyphens and underscores are dropped before the check, so they may stand anywhere in a name. A
// name made only of them ("-", "_-_") leaves rest empty and is refused. Text that is not valid
// UTF-8 is refused before it is decoded.
bool name_accepted(const std::string& name) {
  if (name.empty() || !core::text::is_valid_utf8(name)) return false;
  std::u32string rest;
  for (char32_t c : core::text::to_u32(name)) {
    if (c != U'-' && c != U'_') rest.push_back(c);
  }
  if (rest.empty()) return false;
  for (char32_t c : rest) {
    if (!name_char_allowed(c)) return false;
  }
  return true;
}

// Used by get both for a name the book lacks and for an entry that is null or empty.
std::string missing_message(const std::string& name) {
  return "卖家精灵账号 `" + name + "` 不存在，请先执行 account save";
}

}  // namespace

// An absent base and an empty base both fall back to CONFIG_DIR(). For example, base "/tmp/x"
// gives base_dir /tmp/x/seller_sprite and meta_path /tmp/x/seller_sprite/accounts.json.
SellerSpriteLoginBook::SellerSpriteLoginBook(std::optional<fs::path> base) {
  fs::path root = base && !base->empty() ? *base : config::CONFIG_DIR();
  base_dir = root / "seller_sprite";
  meta_path = base_dir / "accounts.json";
  // The folder names the user's logins (and holds the browser profile); it is kept
  // private. A link to a folder of the user's own is followed; new parents are ordinary.
  core::files::make_private_dir(base_dir, 0700);
  // Setting the mode again also brings a folder that already existed, or the target of a link, to
  // 0700.
  core::files::set_dir_mode(base_dir, 0700);
}

// Leftovers are removed only once the lock is held, so the temporary of a writer that is still
// working under the lock is not taken away from it.
core::files::FileLock SellerSpriteLoginBook::lock_for_update() const {
  core::files::FileLock lock = core::files::FileLock::acquire(base_dir / ".accounts.lock");
  // Temporaries of writers that were killed halfway.
  core::files::remove_leftovers(base_dir, ".accounts.json.", ".tmp");
  return lock;
}

// All argument checks come before the lock, so a bad name, an empty username or an empty password
// touches neither the file nor the store.
Json SellerSpriteLoginBook::save(const std::string& name, const std::string& username,
                                 const std::string& password) const {
  _validate_name(name);
  if (username.empty()) throw InvalidCollectOptionError("必须提供卖家精灵用户名");
  if (password.empty()) throw InvalidCollectOptionError("必须提供卖家精灵密码");
  // One writer at a time, across processes, from reading the book to writing it back.
  core::files::FileLock lock = lock_for_update();
  // The book is read before the password is stored, so that a book that cannot be rewritten
  // leaves nothing behind in the store.
  Json accounts = load_for_update();
  // If the store fails here, the book has not been written yet and stays as it was. An existing
  // name keeps its place in the book order, but its entry is replaced whole.
  _set_password(name, password);
  Json entry = Json::object();
  entry["username"] = username;
  accounts[name] = std::move(entry);
  _save_accounts(accounts);
  Json result = Json::object();
  result["name"] = name;
  result["username"] = username;
  return result;
}

// An entry that is not an object, or that has no username, is listed with a null username; for
// example {"e": {}} lists as {"name":"e","username":null}.
Json SellerSpriteLoginBook::list() const {
  Json out = Json::array();
  const Json accounts = _load_accounts();
  for (const auto& [name, entry] : accounts.items()) {
    Json item = Json::object();
    item["name"] = name;
    item["username"] = entry.is_object() && entry.contains("username") ? entry["username"] : Json();
    out.push_back(std::move(item));
  }
  return out;
}

Json SellerSpriteLoginBook::get(const std::string& name) const {
  _validate_name(name);
  Json accounts = _load_accounts();
  auto it = accounts.find(name);
  // A null entry or an empty object counts as absent, so get("e") reports it missing while list
  // still shows it.
  if (it == accounts.end() || it->is_null() || (it->is_object() && it->empty())) {
    throw InvalidCollectOptionError(missing_message(name));
  }
  // The book is checked before the store, so an unknown name is reported missing even when the
  // store library is absent.
  std::optional<std::string> password = _get_password(name);
  if (!password || password->empty()) {
    throw InvalidCollectOptionError("卖家精灵账号 `" + name +
                                    "` 缺少密码，请重新执行 account save");
  }
  Json result = Json::object();
  result["name"] = name;
  result["username"] = it->is_object() && it->contains("username") ? (*it)["username"] : Json();
  result["password"] = *password;
  return result;
}

// The store item is removed whether or not the book held the name, so a stray password is cleared
// too. The book is rewritten only when it held the name; otherwise its text and mode stay
// untouched. The lock stays held through the password removal.
bool SellerSpriteLoginBook::delete_(const std::string& name) const {
  _validate_name(name);
  bool held = false;
  core::files::FileLock lock = lock_for_update();
  {
    Json accounts = _load_accounts();
    held = accounts.contains(name);
    if (held) {
      // The book is read again through load_for_update so that the same refusal rules as in save
      // apply before anything is written.
      accounts = load_for_update();
      accounts.erase(name);
      _save_accounts(accounts);
    }
  }
  _delete_password(name);
  return held;
}

// A failure to test for the file raises OSError. A file that exists but does not parse, or that is
// not an object, reads as an empty book; for example "[]", "null" and "{broken" all list as empty.
Json SellerSpriteLoginBook::_load_accounts() const {
  std::error_code ec;
  bool exists = fs::exists(meta_path, ec);
  if (ec) throw OSError("无法访问卖家精灵账号文件：" + meta_path.string(), ec.value());
  if (!exists) return Json::object();
  try {
    Json book = core::json::read_file(meta_path);
    return book.is_object() ? book : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

Json SellerSpriteLoginBook::load_for_update() const {
  std::optional<std::string> text = core::files::read_file_if_exists(meta_path);
  // Only a file that holds nothing at all (white space) counts as an empty book here; any
  // other byte may belong to a login.
  if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) {
    return Json::object();
  }
  Json book;
  try {
    book = core::json::parse(*text);
  } catch (const std::exception&) {
    throw JsonDecodeError("卖家精灵账号文件已损坏，为免丢失账号未覆盖写入，请检查或删除：" +
                          meta_path.string());
  }
  if (book.is_object()) return book;
  // For example, "null" or "[]" give an empty book that save may replace. "{broken" or
  // "[{\"main\": 1}]" raise JsonDecodeError before save stores any password.
  if (book.is_null() || (book.is_array() && book.empty())) return Json::object();
  throw JsonDecodeError("卖家精灵账号文件格式不正确，为免丢失账号未覆盖写入，请检查或删除：" +
                        meta_path.string());
}

void SellerSpriteLoginBook::_save_accounts(const Json& accounts) const {
  core::files::write_file_atomic(meta_path, core::json::dump_for_file(accounts), 0600);
  core::files::set_mode(meta_path, 0600);
}

void SellerSpriteLoginBook::_validate_name(const std::string& name) const {
  if (!name_accepted(name)) {
    throw InvalidCollectOptionError("账号名称只能包含字母、数字、下划线和中划线");
  }
}

// For example, the name "main" is stored under the account "account:main".
std::string SellerSpriteLoginBook::_keyring_account(const std::string& name) const {
  return "account:" + name;
}

// Checked before each set and get, so a missing library gives SellerSpriteDependencyError before
// any store call.
void SellerSpriteLoginBook::_require_keyring() const {
  if (!detail::KEYRING_AVAILABLE()) {
    throw SellerSpriteDependencyError("当前环境缺少 keyring，无法安全保存卖家精灵密码");
  }
}

// Only LibraryMissingError and NoKeyringError are mapped. Any other KeyringError reaches the
// caller unchanged.
void SellerSpriteLoginBook::_set_password(const std::string& name,
                                          const std::string& password) const {
  _require_keyring();
  try {
    core::keyring::set_password(detail::KEYRING_SERVICE, _keyring_account(name), password);
  } catch (const core::keyring::LibraryMissingError&) {
    throw SellerSpriteDependencyError("当前环境缺少 keyring，无法安全保存卖家精灵密码",
                                      std::current_exception());
  } catch (const core::keyring::NoKeyringError&) {
    throw SellerSpriteDependencyError("当前系统 keyring 不可用，无法安全保存卖家精灵密码",
                                      std::current_exception());
  }
}

std::optional<std::string> SellerSpriteLoginBook::_get_password(const std::string& name) const {
  _require_keyring();
  try {
    return core::keyring::get_password(detail::KEYRING_SERVICE, _keyring_account(name));
  } catch (const core::keyring::LibraryMissingError&) {
    throw SellerSpriteDependencyError("当前环境缺少 keyring，无法安全保存卖家精灵密码",
                                      std::current_exception());
  } catch (const core::keyring::NoKeyringError&) {
    throw SellerSpriteDependencyError("当前系统 keyring 不可用，无法读取卖家精灵密码",
                                      std::current_exception());
  }
}

// Unlike set and get, a missing library is no error here and the call just returns. A store error
// is raised after delete_ has already rewritten the book, so the entry is gone either way.
void SellerSpriteLoginBook::_delete_password(const std::string& name) const {
  if (!detail::KEYRING_AVAILABLE()) return;
  try {
    core::keyring::delete_password(detail::KEYRING_SERVICE, _keyring_account(name));
  } catch (const core::keyring::NoKeyringError&) {
    return;  // no library or no store: nothing can have been stored there
  } catch (const core::keyring::KeyringError&) {
    // A password left behind in the store is reported: the user must know it is still there.
    throw SellerSpriteDependencyError(
        "卖家精灵账号 `" + name + "` 的密码未能从系统 keyring 删除，请稍后重试或手动删除",
        std::current_exception());
  }
}

}  // namespace quorix::seller_sprite_legacy::services::login_book
