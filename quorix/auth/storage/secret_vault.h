// The credentials document of one credential folder: the user's session with the `zem`
// backend and one cached JWT per backend system.
//
// A SecretVault made without a folder works on the configuration directory and keeps the
// document in the OS credential store (service "quorix-auth", account "credentials") when
// the store answers within 3 seconds, else in `credentials.bin` (AES-256-GCM under `.key`,
// see crypto.h). One made with a folder uses only the encrypted file in that folder.
//
// Document: {"session_id", "email", "session_expires_at", ["device_code"], "tokens":
// {system_key: {"jwt", "expires_at", "saved_at"}}}; other keys are kept. Nothing is cached.
// Every change loads, changes and saves the whole document under an exclusive flock on
// `.credentials.lock` in the folder, so changes from several threads or processes are
// applied one after the other. `credentials.bin` is replaced atomically, so readers never
// see half a file; temporaries left by a killed writer go at the next save.
//
// Freshness: a load never returns a document older than the last save or clear that
// returned. When a save or clear cannot reach the store in time (or the store fails), the
// marker `.credentials.keyring-stale` says the store's item is superseded and loads read
// the file alone; a later save that the store takes removes the marker and the file. While
// a store write or delete of this process is still running after its time ran out, no other
// one is started (they go to the file), and at most a few reads run at once (later readers
// wait for a place within the same 3 seconds), so a stalled store holds a bounded number of
// threads.
//
// Errors: a file-system error while reading `credentials.bin` passes to the caller and the
// file stays; only a file read whole that fails to decrypt or parse is removed. A load that
// gets no answer from the store in time reads the file; a change (save_session, save_token,
// remove_token) does not, since the store may hold what the file lacks: it fails with
// TimeoutError ("Keychain 读取超时（3s）") and writes nothing.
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
// Whether the credential-store library can be used (bound at the first call).
bool KEYRING_AVAILABLE();

// Store calls of this process still running, abandoned ones included (for tests).
int running_store_calls();

// A place among the store calls allowed to run at once; freed when the call's thread ends,
// also after the caller stopped waiting for it.
class StoreCallSlot {
 public:
  // Nullopt when too many calls of that kind are still running: for a write or delete
  // (`mutation`), any earlier one, at once; for a read, the read limit, after waiting up to
  // `wait` for a place to come free.
  static std::optional<StoreCallSlot> take(
      bool mutation, std::chrono::steady_clock::duration wait = std::chrono::seconds(0));
  StoreCallSlot(StoreCallSlot&& other) noexcept;
  StoreCallSlot& operator=(StoreCallSlot&&) = delete;
  ~StoreCallSlot() { release(); }
  // Gives the place back; later calls do nothing.
  void release();

 private:
  explicit StoreCallSlot(int* counter) : counter_(counter) {}
  int* counter_;
};
}  // namespace detail

// Outcome of one bounded credential-store call.
template <class R>
struct KeyringCall {
  std::optional<R> result;  // set when status is "ok"
  std::string status;       // "ok", "timeout" or "busy" (not started)
};

// Runs `fn` on a thread of its own and waits at most KEYRING_TIMEOUT seconds. An error
// that `fn` raised in time is raised again here with its type kept; a call that does not
// end in time is abandoned (its result dropped) and reported as "timeout". `mutation`
// marks a write or delete: none is started while an earlier one still runs, and then the
// call is reported as "busy" at once. Past a small number of reads at once, a read waits
// for a place, within the same bound, and is "busy" when none came free.
template <class F>
auto _keyring_call(F fn, bool mutation = false) -> KeyringCall<std::invoke_result_t<F&>> {
  const auto limit = std::chrono::seconds(detail::KEYRING_TIMEOUT);
  const auto start = std::chrono::steady_clock::now();
  auto slot = detail::StoreCallSlot::take(mutation, limit);
  if (!slot) return {std::nullopt, "busy"};
  const auto left = limit - (std::chrono::steady_clock::now() - start);
  if (left <= std::chrono::steady_clock::duration::zero()) return {std::nullopt, "busy"};
  auto done = quorix::core::async::run_daemon_with_timeout(
      [fn = std::move(fn), held = std::move(*slot)]() mutable {
        // Freed before the caller can see the result, so its next call finds the place.
        struct Free {
          detail::StoreCallSlot& slot;
          ~Free() { slot.release(); }
        } free_slot{held};
        return fn();
      },
      left);
  if (!done) return {std::nullopt, "timeout"};
  return {std::move(*done), "ok"};
}

class SecretVault {
 public:
  // `base_dir` nullopt: the configuration directory, with the OS credential store; its mode
  // is left alone (a new one is made 0700). Given (the empty path meaning the configuration
  // directory): that folder, file only, set to mode 0700 (a link to a folder of the user's
  // own is followed). New parent folders get the ordinary mode. `.key` is read or made at
  // once. OSError (EEXIST) when something other than a folder stands there.
  explicit SecretVault(std::optional<std::filesystem::path> base_dir = std::nullopt);

  // The credential folder.
  const std::filesystem::path& base_dir() const { return _dir; }
  // Whether this object uses the OS credential store.
  bool use_keyring() const { return _use_keyring; }

  // The document, or nullopt when nothing is stored or what is stored cannot be decrypted
  // or parsed (such a `credentials.bin` is removed). File-system errors pass on.
  std::optional<Json> load() const;
  // Stores `data` (an object) whole, under the document's lock.
  void _save(const Json& data) const;
  // Stores a new or renewed session; a different stored session id or e-mail address drops
  // every cached JWT. A stored device code stays unless one is given. This and the two
  // changes below throw TimeoutError, writing nothing, when the store's read gets no answer.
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

  // The document's lock file and the marker of a superseded store item.
  std::filesystem::path lock_path() const { return _dir / ".credentials.lock"; }
  std::filesystem::path stale_marker_path() const { return _dir / ".credentials.keyring-stale"; }

 private:
  // A plain load; the same again under the document's lock; the load of a change (locked),
  // where a store read that does not answer in time fails the change.
  enum class Reading { kPlain, kLocked, kForUpdate };
  std::optional<Json> load_document(Reading reading) const;
  void save_locked(const Json& data) const;

  bool _use_keyring;
  std::filesystem::path _dir;
  std::filesystem::path _path;
  std::shared_ptr<crypto::Crypto> _crypto;
};

}  // namespace quorix::auth::storage::secret_vault
