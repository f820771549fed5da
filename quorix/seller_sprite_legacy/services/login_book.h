// Named SellerSprite logins for the browser path: account names and user names in
// <base>/seller_sprite/accounts.json, passwords only in the OS credential store.
//
// `save` and `delete_` hold an exclusive flock on `.accounts.lock` beside the book from
// reading it to writing it back (password included), so writers in several processes never
// lose each other's logins; the book is replaced atomically and readers take no lock. The
// credential-store library is opened at first use: without it, `list` and `delete_` of the
// book entry still work, and password operations fail with SellerSpriteDependencyError.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "quorix/core/files.h"
#include "quorix/core/json.h"

namespace quorix::seller_sprite_legacy::services::login_book {

namespace detail {
// Service name of every password item of the book.
inline constexpr const char* KEYRING_SERVICE = "quorix-seller-sprite";
// Whether the credential store can be used (its library is opened at the first call;
// tests make it missing with core::keyring::set_library_missing_for_testing).
bool KEYRING_AVAILABLE();
}  // namespace detail

class SellerSpriteLoginBook {
 public:
  // The book's folder is <base_dir>/seller_sprite (CONFIG_DIR when base_dir is absent or
  // empty); it is created 0700 here (a link to a folder of the user's own is followed and
  // the folder it points to is set 0700; new parents get the ordinary mode). The file is not
  // touched.
  explicit SellerSpriteLoginBook(std::optional<std::filesystem::path> base_dir = std::nullopt);

  // Stores the password in the credential store, then the entry {"username"} in the book.
  // Returns {"name", "username"}.
  Json save(const std::string& name, const std::string& username,
            const std::string& password) const;
  // [{"name", "username"}, ...] in book order; no password.
  Json list() const;
  // {"name", "username", "password"}.
  Json get(const std::string& name) const;
  // Removes the entry (when present) and the stored password; whether the book held it.
  // Without the library or a store there is no password to remove; a store that serves but
  // fails to remove it raises SellerSpriteDependencyError, the entry being gone all the same.
  // (Named delete_ because delete is a C++ keyword.)
  bool delete_(const std::string& name) const;

  Json _load_accounts() const;
  void _save_accounts(const Json& accounts) const;
  void _validate_name(const std::string& name) const;
  std::string _keyring_account(const std::string& name) const;
  void _require_keyring() const;
  void _set_password(const std::string& name, const std::string& password) const;
  std::optional<std::string> _get_password(const std::string& name) const;
  void _delete_password(const std::string& name) const;

  std::filesystem::path base_dir;
  std::filesystem::path meta_path;

 private:
  // The book for a writing operation: like _load_accounts, but a file whose text cannot be
  // read as a book is refused instead of being replaced by a smaller one.
  Json load_for_update() const;
  // The writers' lock of the book; clears temporaries of killed writers once held.
  core::files::FileLock lock_for_update() const;
};

}  // namespace quorix::seller_sprite_legacy::services::login_book
