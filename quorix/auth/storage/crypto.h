// AES-256-GCM cipher bound to one key file.
//
// Encrypted data: 12-byte random nonce, ciphertext of the text's UTF-8 bytes, 16-byte tag
// (no header, no associated data): N + 28 bytes in all. The key file holds the 32 raw key
// bytes and nothing else; it is made once, with mode 0600, when a Crypto is constructed
// where none exists, and only read afterwards. An existing key file is opened without
// following a symbolic link and must be a regular file owned by the user; one that other
// users may read or write is narrowed to 0600 with a warning (logger quorix.auth.storage).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quorix/core/errors.h"

namespace quorix::auth::storage::crypto {

// Authentication failed: wrong key, or the data was changed or cut short.
class InvalidTag : public quorix::Error {
 public:
  using quorix::Error::Error;
};

class Crypto {
 public:
  // Reads the key file, or makes it (32 random bytes, mode 0600) when nothing is there.
  // Two processes racing to make it end up with the same key. File-system errors pass out
  // (OSError / FileNotFoundError); the key's folder is never created. A key file that is a
  // link or no regular file: OSError; one of another user: PermissionError.
  explicit Crypto(const std::filesystem::path& key_path);
  ~Crypto();
  Crypto(const Crypto&) = delete;
  Crypto& operator=(const Crypto&) = delete;

  // Nonce + ciphertext + tag. ValueError when `plaintext` is not valid UTF-8 or the key
  // file held a key of the wrong length.
  std::string encrypt(std::string_view plaintext) const;
  // The text of data made by encrypt() under the same key. InvalidTag when it does not
  // verify; ValueError when the verified bytes are not UTF-8 or the key is unusable.
  std::string decrypt(std::string_view ciphertext) const;

  const std::filesystem::path& key_path() const { return _key_path; }

 private:
  std::string _load_or_create_key();

  std::filesystem::path _key_path;
  std::string _key;
};

namespace detail {
inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t KEY_SIZE = 32;

// Raw AES-256-GCM with empty associated data; returns ciphertext followed by the tag.
std::string gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext);
// Verifies and decrypts ciphertext-with-tag; InvalidTag when it does not verify.
std::string gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed);
}  // namespace detail

}  // namespace quorix::auth::storage::crypto
