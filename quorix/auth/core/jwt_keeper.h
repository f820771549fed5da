// Short-lived JWTs per backend system, fetched by exchanging the signed-in session id at
// the system's token endpoint and cached in the credential store.
//
//   JwtKeeper keeper(store, roster);        // one SecretVault and SystemRoster of a folder
//   std::string jwt = keeper.get_token("zem");
//
// A cached JWT is handed out while more than REFRESH_THRESHOLD seconds are left. Fetches of
// one system are collapsed into one across threads (a lock per system key) and across
// processes (flock on `.lock_<system_key>` in the store's folder); under both locks the
// store is read again before fetching. A token exchange takes at most
// TOKEN_TOTAL_TIMEOUT_SECONDS in all, and the wait for the locks at most LOCK_WAIT_SECONDS;
// either limit ends the call in a TokenFetchError. While an MCP request is served, token requests
// carry its caller's key in "X-MCP-API-Key". Session ids and keys are sent only to https URLs or to
// loopback addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quorix/auth/core/system_roster.h"
#include "quorix/auth/storage/secret_vault.h"
#include "quorix/core/http_client.h"
#include "quorix/core/json.h"

namespace quorix::auth::core::jwt_keeper {

// Settings read once per process from the environment.
struct Settings {
  // QUORIX_REFRESH_THRESHOLD, default 300; negative values are refused (they would hand
  // out JWTs that have already expired).
  std::int64_t refresh_threshold = 300;
  // QUORIX_MAX_JWT_TTL, default 86400: upper bound on a stored JWT lifetime.
  std::int64_t max_jwt_ttl = 86400;
};

// The settings; every use throws the same ValueError when a variable is not an integer.
const Settings& settings();
std::int64_t REFRESH_THRESHOLD();
std::int64_t MAX_JWT_TTL();

namespace detail {
// Whether advisory whole-file locks are used (the cross-process layer).
inline constexpr bool FCNTL_AVAILABLE = true;
inline constexpr int TOKEN_TIMEOUT_SECONDS = 10;
// Limit of one whole token exchange (connecting, sending and receiving together), so that a
// backend that answers a byte at a time cannot hold a fetch and its locks for long.
inline constexpr int TOKEN_TOTAL_TIMEOUT_SECONDS = 30;
// Limit of the wait for both locks of a system key together: a little more than one fetch.
inline constexpr int LOCK_WAIT_SECONDS = 40;
inline constexpr double DEFAULT_LIFETIME = 7200;

struct TimeLimits {
  std::chrono::milliseconds fetch_total{TOKEN_TOTAL_TIMEOUT_SECONDS * 1000};
  std::chrono::milliseconds lock_wait{LOCK_WAIT_SECONDS * 1000};
};
// The limits in force.
TimeLimits time_limits();
// Tests: other limits for this process; nullopt restores the defaults.
void set_time_limits_for_testing(std::optional<TimeLimits> limits);
// Reads one integer setting: unset gives `fallback`; a set value must be a whole number
// (white space around it ignored). ValueError otherwise.
std::int64_t read_int_setting(const char* name, std::int64_t fallback);
// Reads both settings from the environment now.
Settings read_settings();
}  // namespace detail

// The in-process lock of one system key, made on first use and kept for the process.
std::timed_mutex& _get_thread_lock(const std::string& key);
// {"X-MCP-API-Key": key} while the current MCP caller has a non-empty key; never fails.
quorix::core::http_client::Headers _get_mcp_api_key_header();

class JwtKeeper {
 public:
  // Fails with the settings' ValueError when an environment value is not an integer.
  JwtKeeper(std::shared_ptr<storage::secret_vault::SecretVault> store,
            std::shared_ptr<system_roster::SystemRoster> registry);

  // The system's JWT, cached or freshly fetched. SystemNotFoundError, NotAuthenticatedError,
  // TokenFetchError (also when the locks are not had within the lock wait limit); OSError
  // when the lock file cannot be used; ValueError for a system key with a path separator
  // (when a fetch is needed).
  std::string get_token(const std::string& alias) const;
  // {"valid": bool, "expires_in": int} of the cached JWT, without network access.
  Json check_token(const std::string& alias) const;
  // A freshly fetched JWT, whatever the cache holds (no lock taken).
  std::string refresh_token(const std::string& alias) const;
  // alias -> "ok" or "失败: <error>" for every registered system, in registry order.
  Json refresh_all() const;
  // Exchanges a caller-supplied session id; the store is neither read nor written. Nullopt
  // when the answer's `jwt` is null; a missing `jwt` is a TokenFetchError.
  std::optional<std::string> get_token_by_session(const std::string& session_id,
                                                  const std::string& alias) const;
  // The signed-in session id; NotAuthenticatedError when there is none or it has expired.
  std::string get_session_id() const;
  std::string _get_session_id() const;

  // "valid", "needs_refresh" or "expired" for a token entry.
  static std::string token_status(const Json& token_data);
  static bool _is_valid(const Json& token_data);
  // Exchanges the session at url + endpoint and stores the JWT under `system_key`.
  std::string _fetch_token(const std::string& system_key, const std::string& url,
                           const std::string& endpoint) const;

 private:
  std::shared_ptr<storage::secret_vault::SecretVault> _store;
  std::shared_ptr<system_roster::SystemRoster> _registry;
};

}  // namespace quorix::auth::core::jwt_keeper
