/*
 * Encrypts and decrypts text with AES-256-GCM under a key kept in one file. Constructing a Crypto
 * loads that key once: read_existing_key opens and checks a file already there, and otherwise
 * _load_or_create_key makes 32 random bytes and links them into place. encrypt puts a fresh random
 * nonce in front of what gcm_seal returns, and decrypt splits that nonce off again before calling
 * gcm_open. Both gcm functions get their OpenSSL context from new_ctx, so a key of the wrong
 * length becomes a ValueError there. The key stays in _key for the object's lifetime and is wiped
 * in the destructor.
 */
#include "quorix/auth/storage/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "quorix/core/files.h"
#include "quorix/core/log.h"
#include "quorix/core/random.h"
#include "quorix/core/text.h"

namespace quorix::auth::storage::crypto {
namespace fs = std::filesystem;
namespace files = quorix::core::files;

namespace detail {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Sets up the context in two init calls. The first picks the cipher so the nonce length can be
// set. The second supplies the key and nonce, which must come after that length. The key length is
// checked before any OpenSSL call, so a 31-byte key fails as ValueError "got 31" in every
// operation. The nonce length is not checked here; callers reject an empty one.
CipherCtx new_ctx(std::string_view key, std::string_view nonce, bool encrypt) {
  if (key.size() != KEY_SIZE) {
    throw quorix::ValueError("AES-256-GCM key must be 32 bytes, got " + std::to_string(key.size()));
  }
  // The unique_ptr frees the context on every throw that follows.
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw quorix::Error("cannot allocate cipher context");
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  const int ok = encrypt
                     ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                     : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                     static_cast<int>(nonce.size()), nullptr) != 1) {
    throw quorix::Error("cannot set up AES-256-GCM");
  }
  const int ok2 = encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv)
                          : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, iv);
  if (ok2 != 1) throw quorix::Error("cannot set up AES-256-GCM");
  return ctx;
}

}  // namespace

// GCM ciphertext is exactly as long as the plaintext. The output is therefore sized plaintext plus
// 16, and the tag goes into the last 16 bytes. A 5-byte plaintext gives 21 bytes, with the tag at
// offset 5.
std::string gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  if (nonce.empty()) throw quorix::ValueError("AES-GCM nonce must not be empty");
  CipherCtx ctx = new_ctx(key, nonce, true);
  std::string out(plaintext.size() + TAG_SIZE, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // Update is skipped for empty input, so len stays 0 and the result is just the 16-byte tag.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), o, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    throw quorix::Error("AES-256-GCM encryption failed");
  }
  int fin = 0;
  // In GCM, Final writes no further bytes, so fin stays 0 and o + plaintext.size() is where the
  // tag belongs.
  if (EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, o + plaintext.size()) != 1) {
    throw quorix::Error("AES-256-GCM encryption failed");
  }
  return out;
}

std::string gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (nonce.empty()) throw quorix::ValueError("AES-GCM nonce must not be empty");
  // The context is built before the length check, so a bad key is reported as ValueError even for
  // short input.
  CipherCtx ctx = new_ctx(key, nonce, false);
  // Fewer than 16 bytes cannot hold a tag at all.
  if (sealed.size() < TAG_SIZE) throw InvalidTag("authentication tag does not verify");
  const std::size_t n = sealed.size() - TAG_SIZE;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (n > 0 &&
      EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                        static_cast<int>(n)) != 1) {
    throw InvalidTag("authentication tag does not verify");
  }
  // Copied because the ctrl call takes a non-const pointer.
  std::string tag(sealed.substr(n));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1) {
    throw quorix::Error("AES-256-GCM decryption failed");
  }
  int fin = 0;
  // The tag is verified here. Bytes already decrypted into out are wiped before throwing, so
  // unverified plaintext does not linger.
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    throw InvalidTag("authentication tag does not verify");
  }
  return out;
}

}  // namespace detail

namespace {

// The key file's bytes, or nullopt when there is none. The file is opened without following
// a link and must be a regular file of the user's own; one that others may read or write is
// narrowed to 0600, with a warning.
std::optional<std::string> read_existing_key(const fs::path& path) {
  int fd;
  do {
    // O_NONBLOCK keeps a FIFO at the path from blocking the open while it waits for a writer.
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. The open is retried on EINTR.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // Only a missing file lets the caller create a new key; every other open failure throws.
    if (err == ENOENT) return std::nullopt;
    const std::string why = err == ELOOP ? "it is a symbolic link" : std::strerror(err);
    const std::string message = "cannot use key file " + path.string() + ": " + why;
    if (err == EACCES || err == EPERM) throw quorix::PermissionError(message, err);
    throw quorix::OSError(message, err);
  }
  // Closes the descriptor on every exit, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // The checks use the opened descriptor, so they apply to the file actually read, not to whatever
  // the path names later.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    throw quorix::OSError("cannot stat key file " + path.string() + ": " + std::strerror(err), err);
  }
  if (!S_ISREG(st.st_mode)) {
    throw quorix::OSError("cannot use key file " + path.string() + ": not a regular file", EINVAL);
  }
  if (st.st_uid != ::geteuid()) {
    throw quorix::PermissionError(
        "refusing key file " + path.string() + ": it belongs to another user", EPERM);
  }
  // 077 selects every group and other bit. For example, 0644 & 077 is 044, so the file is changed
  // to 0600 and the warning shows 644.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd, 0600) != 0) {
      const int err = errno;
      throw quorix::OSError(
          "cannot narrow the mode of key file " + path.string() + ": " + std::strerror(err), err);
    }
    quorix::core::log::get("quorix.auth.storage")
        ->warn("key file {} was open to other users (mode {:o}); its mode is now 600",
               path.string(), st.st_mode & 0777);
  }
  // Reads to end of file without checking the length; a wrong length surfaces later, in new_ctx.
  std::string key;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // The buffer held key bytes, so it is wiped on both the error path and the normal path.
      OPENSSL_cleanse(buf, sizeof buf);
      throw quorix::OSError("cannot read key file " + path.string() + ": " + std::strerror(err),
                            err);
    }
    if (n == 0) break;
    key.append(buf, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return key;
}

}  // namespace

// _key's initializer reads _key_path, which works only because _key_path is declared before _key.
Crypto::Crypto(const fs::path& key_path) : _key_path(key_path), _key(_load_or_create_key()) {}

Crypto::~Crypto() {
  if (!_key.empty()) OPENSSL_cleanse(_key.data(), _key.size());
}

std::string Crypto::_load_or_create_key() {
  if (std::optional<std::string> key = read_existing_key(_key_path)) return std::move(*key);

  // The new key is written in full to a private temporary sibling, then linked into place:
  // link() fails when anything (a symbolic link included) is there already, so the key file
  // never appears half-written, and a process that loses the race reads the winner's key.
  std::string key = quorix::core::random::bytes(detail::KEY_SIZE);
  // A sibling in the same folder, so that link() does not cross file systems.
  fs::path tmp = _key_path;
  tmp += ".tmp-" + quorix::core::random::hex(8);
  files::write_new_file(tmp, key, 0600);
  const int rc = ::link(tmp.c_str(), _key_path.c_str());
  // errno is saved at once, because the unlink below can overwrite it.
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    OPENSSL_cleanse(key.data(), key.size());
    if (err == EEXIST) {
      // If the winner's file has gone again, this falls through and throws with EEXIST.
      if (std::optional<std::string> winner = read_existing_key(_key_path)) return *winner;
    }
    throw quorix::OSError(
        std::string("cannot create key file ") + _key_path.string() + ": " + std::strerror(err),
        err);
  }
  files::set_mode(_key_path, 0600);
  return key;
}

std::string Crypto::encrypt(std::string_view plaintext) const {
  if (!quorix::core::text::is_valid_utf8(plaintext)) {
    throw quorix::ValueError("text has no UTF-8 form");
  }
  // A fresh nonce on every call. The output is 12 + n + 16 bytes; "三个字" is 9 bytes, giving 37.
  std::string nonce = quorix::core::random::bytes(detail::NONCE_SIZE);
  return nonce + detail::gcm_seal(_key, nonce, plaintext);
}

std::string Crypto::decrypt(std::string_view ciphertext) const {
  // Anything under 28 bytes cannot hold both a nonce and a tag.
  if (ciphertext.size() < detail::NONCE_SIZE + detail::TAG_SIZE) {
    // Still checks the key first, so an unusable key reports itself as such.
    if (_key.size() != detail::KEY_SIZE) detail::gcm_open(_key, "x", "");
    throw InvalidTag("authentication tag does not verify");
  }
  // The first 12 bytes are the nonce; the remainder is ciphertext followed by the tag.
  std::string plain = detail::gcm_open(_key, ciphertext.substr(0, detail::NONCE_SIZE),
                                       ciphertext.substr(detail::NONCE_SIZE));
  if (!quorix::core::text::is_valid_utf8(plain)) {
    throw quorix::ValueError("decrypted data is not valid UTF-8");
  }
  return plain;
}

}  // namespace quorix::auth::storage::crypto
