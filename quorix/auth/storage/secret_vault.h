// The credentials document of one credential folder: the user's session with the `zem`
// backend and one cached JWT per backend system.
//
// A SecretVault made without a folder works on the configuration directory and keeps the
// document in the OS credential store (service "quorix-auth", account "credentials") when
// the store answers within 3 seconds, else in `credentials.bin` (AES-256-GCM under `.key`,
// see crypto.h). One made with a folder uses only the encrypted file in that folder.
//
// Document: {"session_id", "email", "session_expires_at", ["device_code"], "tokens":
// {system_key: {"jwt", "expires_at", "saved_at"}}}; other keys are kept. Nothing is cached
// and nothing is locked: every change loads, changes and saves the whole document. Writes
// of `credentials.bin` replace it atomically, so readers never see half a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quorix/auth/storage/crypto.h"
#include "quorix/core/async.h"
#include "quorix/core/json.h"

namespace quorix::auth::storage::secret_vault {

namespace detail {
// Longest wait, in seconds, for one read or write of the OS credential store.
inline constexpr int KEYRING_TIMEOUT = 3;
inline constexpr const char* KEYRING_SERVICE = "quorix-auth";
inline constexpr const char* KEYRING_ACCOUNT = "credentials";
// Whether the credential-store facility is part of this build.
extern const bool KEYRING_AVAILABLE;
}  // namespace detail

// Outcome of one bounded credential-store call.
template <class R>
struct KeyringCall {
  std::optional<R> result;  // set when status is "ok"
  std::string status;       // "ok" or "timeout"
};

// Runs `fn` on a thread of its own and waits at most KEYRING_TIMEOUT seconds. An error
// that `fn` raised in time is raised again here with its type kept; a call that does not
// end in time is abandoned (its result dropped) and reported as "timeout".
template <class F>
auto _keyring_call(F fn) -> KeyringCall<std::invoke_result_t<F&>> {
  auto done = quorix::core::async::run_daemon_with_timeout(
      std::move(fn), std::chrono::seconds(detail::KEYRING_TIMEOUT));
  if (!done) return {std::nullopt, "timeout"};
  return {std::move(*done), "ok"};
}

class SecretVault {
 public:
  // `base_dir` nullopt: the configuration directory, with the OS credential store; its mode
  // is left alone. Given (the empty path meaning the configuration directory): that folder,
  // file only, set to mode 0700. The folder is created with its parents; `.key` is read or
  // made at once. OSError (EEXIST) when something other than a folder stands there.
  explicit SecretVault(std::optional<std::filesystem::path> base_dir = std::nullopt);

  // The credential folder.
  const std::filesystem::path& base_dir() const { return _dir; }
  // Whether this object uses the OS credential store.
  bool use_keyring() const { return _use_keyring; }

  // The document, or nullopt when nothing is stored or what is stored cannot be read (an
  // unreadable `credentials.bin` is removed). Fails only on file-system errors.
  std::optional<Json> load() const;
  // Stores `data` (an object) whole.
  void _save(const Json& data) const;
  // Stores a new or renewed session; a different stored session id or e-mail address drops
  // every cached JWT. A stored device code stays unless one is given.
  void save_session(const std::string& session_id, const std::string& email,
                    const std::string& expires_at,
                    const std::optional<std::string>& device_code = std::nullopt) const;
  // Stores one JWT that expires `expires_in` seconds from now.
  void save_token(const std::string& system_key, const std::string& jwt,
                  std::int64_t expires_in) const;
  // Removes one JWT; false (and nothing written) when there was none.
  bool remove_token(const std::string& system_key) const;
  // Removes the credential-store item and `credentials.bin`; `.key` stays.
  void clear() const;

 private:
  bool _use_keyring;
  std::filesystem::path _dir;
  std::filesystem::path _path;
  std::shared_ptr<crypto::Crypto> _crypto;
};

}  // namespace quorix::auth::storage::secret_vault
