/*
 * Hands out one JWT per backend system, cached in the credential vault and renewed by posting the
 * signed-in session id to the system's token URL. get_token reads the roster record and takes a
 * per-key in-process timed mutex, then a flock-based lock file, both within one shared deadline.
 * It checks the vault's cached entry before the file lock and again under it, and only then calls
 * _fetch_token, which saves the answer's jwt with a clamped lifetime. refresh_token, refresh_all
 * and get_token_by_session skip the cache and the locks. Settings are read once from the
 * environment through a function-local static; time limits are process-wide behind a mutex and can
 * be overridden for tests.
 */
#include "quorix/auth/core/jwt_keeper.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "quorix/auth/exceptions.h"
#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/text.h"
#include "quorix/core/timefmt.h"
#include "quorix/mcp/context.h"

namespace quorix::auth::core::jwt_keeper {
namespace http = quorix::core::http_client;
namespace timefmt = quorix::core::timefmt;
using quorix::auth::exceptions::NotAuthenticatedError;
using quorix::auth::exceptions::TokenFetchError;

namespace detail {

std::int64_t read_int_setting(const char* name, std::int64_t fallback) {
  const char* raw = std::getenv(name);
  if (!raw) return fallback;
  const std::string text = raw;
  // Plain decimal digits only (white space around them and a sign allowed).
  const std::string trimmed = quorix::core::text::trim(text);
  // Skips at most one leading sign, so "+5" starts the digit scan at index 1 and "abc" at index 0.
  std::size_t i = trimmed.empty() || (trimmed[0] != '+' && trimmed[0] != '-') ? 0 : 1;
  // False for an empty string or a lone sign, so "", "  " (empty once trimmed) and "-" all reach
  // the ValueError.
  bool digits = i < trimmed.size();
  // Every remaining character must be an ASCII digit; "1.5" fails at the dot.
  for (; i < trimmed.size(); ++i) digits = digits && trimmed[i] >= '0' && trimmed[i] <= '9';
  // A failed digit check and a nullopt from parse_int both end in the same ValueError.
  auto value = digits ? quorix::core::text::parse_int(trimmed) : std::nullopt;
  if (!value) {
    // The message quotes the raw value as set, before trimming.
    throw quorix::ValueError(std::string(name) + " 必须是整数: '" + text + "'");
  }
  return *value;
}

Settings read_settings() {
  Settings s;
  s.refresh_threshold = read_int_setting("QUORIX_REFRESH_THRESHOLD", 300);
  s.max_jwt_ttl = read_int_setting("QUORIX_MAX_JWT_TTL", 86400);
  // Checked after both reads, so a non-integer in either variable is reported before a negative
  // threshold is.
  if (s.refresh_threshold < 0) {
    throw quorix::ValueError("QUORIX_REFRESH_THRESHOLD 不能为负数（会把已过期的 JWT 当作有效）: " +
                             std::to_string(s.refresh_threshold));
  }
  return s;
}

namespace {
// Guards limits_override; an empty override means the defaults from TimeLimits' member
// initializers.
std::mutex limits_mutex;
std::optional<TimeLimits> limits_override;
}  // namespace

TimeLimits time_limits() {
  std::lock_guard lock(limits_mutex);
  // Returns a copy, so a caller keeps one set of limits for the whole call even if a test swaps
  // them meanwhile.
  return limits_override.value_or(TimeLimits{});
}

void set_time_limits_for_testing(std::optional<TimeLimits> limits) {
  std::lock_guard lock(limits_mutex);
  limits_override = limits;
}

}  // namespace detail

const Settings& settings() {
  // If read_settings throws, the static is left uninitialized and the next call tries again, so
  // every call throws while the environment stays unchanged.
  static const Settings s = detail::read_settings();
  return s;
}
std::int64_t REFRESH_THRESHOLD() { return settings().refresh_threshold; }
std::int64_t MAX_JWT_TTL() { return settings().max_jwt_ttl; }

namespace {

// Entries are never removed, so a reference handed out by _get_thread_lock stays valid for the
// whole process.
struct LockTable {
  std::mutex mutex;  // _thread_locks_mutex
  std::map<std::string, std::unique_ptr<std::timed_mutex>> locks;
};
LockTable& lock_table() {
  // Never deleted, so the table is not destroyed at exit while another thread may still hold one
  // of its mutexes.
  static LockTable* t = new LockTable;  // lives as long as the process
  return *t;
}

// Seconds from now until `text` (ISO 8601; no offset means UTC); nullopt when unreadable.
std::optional<double> seconds_until(const Json& text) {
  if (!text.is_string()) return std::nullopt;
  auto parsed = timefmt::parse_iso8601(text.get<std::string>());
  if (!parsed) return std::nullopt;
  // Example: an expiry written 400 seconds ahead gives a little under 400 here once some time has
  // passed; check_token truncates that to 399.
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(timefmt::Clock::now());
  return std::chrono::duration<double>(parsed->utc - now).count();
}

// The returned pointer points into `doc` and is valid only while `doc` lives; a null entry or an
// empty object counts as no entry.
const Json* token_entry(const std::optional<Json>& doc, const std::string& system_key) {
  if (!doc || !doc->is_object()) return nullptr;
  auto tokens = doc->find("tokens");
  if (tokens == doc->end() || !tokens->is_object()) return nullptr;
  auto entry = tokens->find(system_key);
  if (entry == tokens->end() || entry->is_null() || (entry->is_object() && entry->empty())) {
    return nullptr;
  }
  return &*entry;
}

// Called outside _fetch_token's try in get_token and check_token, so these KeyError and TypeError
// leave those methods unwrapped; refresh_all catches them per record.
std::string member(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) throw quorix::KeyError(std::string("'") + key + "'");
  if (!it->is_string()) throw quorix::TypeError(std::string(key) + " must be text");
  return it->get<std::string>();
}

// Sends the session only where it cannot be read on the way.
void require_secure(const std::string& url) {
  if (!http::is_secure_or_loopback(url)) {
    throw quorix::ValueError("令牌地址必须使用 HTTPS（本机回环地址除外）");
  }
}

http::Response post_session(const std::string& url, const std::string& session_id) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.json = Json{{"session_id", session_id}};
  req.headers = _get_mcp_api_key_header();
  // `timeout` limits each step of the request; `total_timeout` limits the whole exchange and is
  // read anew on each call, so a test override applies to the next request.
  req.timeout = std::chrono::seconds(detail::TOKEN_TIMEOUT_SECONDS);
  req.total_timeout = detail::time_limits().fetch_total;
  return http::request(req);
}

std::string duration_text(std::chrono::milliseconds limit) {
  // Example: 200 ms gives "200 毫秒"; 40000 ms gives "40 秒".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " 秒";
  return std::to_string(limit.count()) + " 毫秒";
}

TokenFetchError lock_wait_error(const std::string& system_key, std::chrono::milliseconds limit) {
  return TokenFetchError("获取 " + system_key + " JWT 异常: 等待令牌锁超时（" +
                         duration_text(limit) + "）");
}

// The exclusive lock of `path`, or nullopt when another holder keeps it past `deadline`.
// flock has no time limit of its own, so the lock is tried at growing intervals.
std::optional<quorix::core::files::FileLock> file_lock_until(
    const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline) {
  // Pauses grow 5, 10, 20, 40, 80 ms and then stay at 100 ms; no sleep runs past the deadline.
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    // An empty result from try_acquire is taken as "held elsewhere"; the lock file is created with
    // mode 0600.
    if (auto lock = quorix::core::files::FileLock::try_acquire(path, 0600)) return lock;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace

// The cached JWT of `system_key` when it is "valid" and is text.
static std::optional<std::string> cached_valid_jwt(const std::optional<Json>& doc,
                                                   const std::string& system_key) {
  const Json* entry = token_entry(doc, system_key);
  // Only an object entry with more than REFRESH_THRESHOLD seconds left is served; anything else
  // leads the caller to fetch.
  if (!entry || !entry->is_object() || !JwtKeeper::_is_valid(*entry)) return std::nullopt;
  auto jwt = entry->find("jwt");
  if (jwt == entry->end() || !jwt->is_string()) return std::nullopt;
  return jwt->get<std::string>();
}

std::timed_mutex& _get_thread_lock(const std::string& key) {
  LockTable& t = lock_table();
  std::lock_guard guard(t.mutex);
  // operator[] inserts a null slot on first use; it is filled under the table mutex, so concurrent
  // callers for one key always get the same mutex.
  auto& slot = t.locks[key];
  if (!slot) slot = std::make_unique<std::timed_mutex>();
  return *slot;
}

http::Headers _get_mcp_api_key_header() {
  // Any exception from the context lookup is swallowed, and the request then goes out without the
  // header, as it does for an empty key.
  try {
    std::optional<std::string> key = quorix::mcp::context::get_current_api_key();
    if (key && !key->empty()) return {{"X-MCP-API-Key", *key}};
  } catch (...) {
  }
  return {};
}

JwtKeeper::JwtKeeper(std::shared_ptr<storage::secret_vault::SecretVault> store,
                     std::shared_ptr<system_roster::SystemRoster> registry)
    : _store(std::move(store)), _registry(std::move(registry)) {
  // A setting that is not an integer leaves nothing of this module usable.
  settings();
}

std::string JwtKeeper::token_status(const Json& token_data) {
  // Read before the entry is looked at, so an invalid setting throws even for input that is not an
  // object.
  const std::int64_t threshold = REFRESH_THRESHOLD();
  std::optional<double> remaining;
  if (token_data.is_object()) {
    auto it = token_data.find("expires_at");
    if (it != token_data.end()) remaining = seconds_until(*it);
  }
  // A missing, unreadable or past expires_at is "expired"; exactly zero seconds left is expired
  // too.
  if (!remaining || *remaining <= 0) return "expired";
  // Strictly greater: with threshold 300, 301 s left is "valid" and 300 s is "needs_refresh".
  return *remaining > static_cast<double>(threshold) ? "valid" : "needs_refresh";
}

bool JwtKeeper::_is_valid(const Json& token_data) { return token_status(token_data) == "valid"; }

std::string JwtKeeper::get_session_id() const { return _get_session_id(); }

std::string JwtKeeper::_get_session_id() const {
  const std::optional<Json> doc = _store->load();
  const Json* sid = nullptr;
  if (doc && doc->is_object()) {
    auto it = doc->find("session_id");
    if (it != doc->end()) sid = &*it;
  }
  // A missing, null or empty session_id all mean "not signed in"; a non-string value gets the same
  // message just below.
  if (!sid || sid->is_null() || (sid->is_string() && sid->get<std::string>().empty())) {
    throw NotAuthenticatedError("未登录，请运行: quorix auth login");
  }
  if (!sid->is_string()) throw NotAuthenticatedError("未登录，请运行: quorix auth login");
  // A session whose end is unknown or unreadable is not trusted.
  auto exp = doc->find("session_expires_at");
  std::optional<double> left = exp == doc->end() ? std::nullopt : seconds_until(*exp);
  // Zero seconds left is still accepted; only a negative remainder or an unreadable or missing
  // expiry is refused.
  if (!left || *left < 0) {
    throw NotAuthenticatedError("登录已过期，请重新运行: quorix auth login");
  }
  return sid->get<std::string>();
}

std::string JwtKeeper::_fetch_token(const std::string& system_key, const std::string& url,
                                    const std::string& endpoint) const {
  // Read before the try, so NotAuthenticatedError reaches callers as itself rather than as a
  // TokenFetchError.
  const std::string session_id = _get_session_id();
  try {
    const std::string target = url + endpoint;
    require_secure(target);
    http::Response resp = post_session(target, session_id);
    // The tests show 201 accepted and 302 and 401 refused; the status number alone follows the
    // message prefix.
    if (!resp.ok()) {
      throw TokenFetchError("获取 " + system_key + " JWT 失败: " + std::to_string(resp.status));
    }
    const Json answer = resp.json();
    if (!answer.is_object()) throw quorix::TypeError("token answer is not a JSON object");
    // Used when the answer has no expires_in.
    double lifetime = detail::DEFAULT_LIFETIME;
    if (auto it = answer.find("expires_in"); it != answer.end()) {
      // A null or text expires_in is refused rather than defaulted; NaN is refused because it
      // could be neither clamped nor truncated.
      if (!it->is_number() || std::isnan(it->get<double>())) {
        throw quorix::TypeError("expires_in must be a number");
      }
      lifetime = it->get<double>();
    }
    // Example: 100000 and +Infinity both become MAX_JWT_TTL (86400 by default).
    if (lifetime > static_cast<double>(MAX_JWT_TTL())) {
      lifetime = static_cast<double>(MAX_JWT_TTL());
    }
    // A lifetime far below zero (minus infinity included) has no expiry date: refused, not cast.
    if (!std::isfinite(lifetime) || lifetime < -1e15) {
      throw quorix::ValueError("expires_in out of range");
    }
    auto jwt = answer.find("jwt");
    if (jwt == answer.end()) throw quorix::KeyError("'jwt'");
    if (!jwt->is_string()) throw quorix::TypeError("jwt must be text");
    const std::string token = jwt->get<std::string>();
    // Truncated toward zero: 3600.9 is stored as 3600 seconds.
    _store->save_token(system_key, token, static_cast<std::int64_t>(std::trunc(lifetime)));
    return token;
  } catch (const TokenFetchError&) {
    throw;
  } catch (const std::exception& e) {
    throw TokenFetchError("获取 " + system_key + " JWT 异常: " + e.what());
  }
}

std::string JwtKeeper::get_token(const std::string& alias) const {
  const Json record = _registry->get(alias);
  const std::string system_key = member(record, "system_key");
  const std::chrono::milliseconds lock_wait = detail::time_limits().lock_wait;
  // One deadline covers both locks: time spent waiting for the thread lock shortens the wait for
  // the file lock.
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  std::unique_lock thread_lock(_get_thread_lock(system_key), std::defer_lock);
  if (!thread_lock.try_lock_until(deadline)) throw lock_wait_error(system_key, lock_wait);

  // A cache hit here returns without touching the lock file, which is then never created.
  if (const std::optional<Json> doc = _store->load()) {
    if (auto jwt = cached_valid_jwt(doc, system_key)) return *jwt;
  }
  // url and token_endpoint are required only on a cache miss.
  const std::string url = member(record, "url");
  const std::string endpoint = member(record, "token_endpoint");
  if constexpr (detail::FCNTL_AVAILABLE) {
    // Checked only on the fetch path, because the key becomes part of a file name; a cached entry
    // under such a key is still served above.
    if (system_key.find('/') != std::string::npos || system_key.find('\0') != std::string::npos) {
      throw quorix::ValueError("系统密钥不能包含路径分隔符: " + system_key);
    }
    // Held until this block ends, through the fetch and the save, and released on return or throw.
    auto file_lock = file_lock_until(_store->base_dir() / (".lock_" + system_key), deadline);
    if (!file_lock) throw lock_wait_error(system_key, lock_wait);
    // Read again because another thread or process may have stored a fresh token while this one
    // waited.
    if (const std::optional<Json> doc = _store->load()) {
      if (auto jwt = cached_valid_jwt(doc, system_key)) return *jwt;
    }
    return _fetch_token(system_key, url, endpoint);
  }
  return _fetch_token(system_key, url, endpoint);
}

Json JwtKeeper::check_token(const std::string& alias) const {
  const Json record = _registry->get(alias);
  const std::optional<Json> doc = _store->load();
  const Json* entry = token_entry(doc, member(record, "system_key"));
  // The same answer for a missing entry, a non-object entry and an unreadable expiry.
  Json invalid = {{"valid", false}, {"expires_in", 0}};
  if (!entry || !entry->is_object()) return invalid;
  auto it = entry->find("expires_at");
  std::optional<double> left = it == entry->end() ? std::nullopt : seconds_until(*it);
  if (!left) return invalid;
  // Truncated: 90.5 s gives 90; 0.5 s gives 0, which reports invalid; negative remainders become
  // 0.
  const auto rem = static_cast<std::int64_t>(std::trunc(*left));
  return Json{{"valid", rem > 0}, {"expires_in", std::max<std::int64_t>(rem, 0)}};
}

std::string JwtKeeper::refresh_token(const std::string& alias) const {
  const Json record = _registry->get(alias);
  // No cache check and no locks, so it can run alongside a get_token fetch of the same system.
  return _fetch_token(member(record, "system_key"), member(record, "url"),
                      member(record, "token_endpoint"));
}

Json JwtKeeper::refresh_all() const {
  Json results = Json::object();
  for (const Json& record : _registry->list_all()) {
    // A non-string alias is used as its JSON text.
    const std::string alias =
        record["alias"].is_string() ? record["alias"].get<std::string>() : record["alias"].dump();
    // Each record stands alone; the session is read inside _fetch_token, so without a session
    // every record fails before anything is sent.
    try {
      _fetch_token(member(record, "system_key"), member(record, "url"),
                   member(record, "token_endpoint"));
      results[alias] = "ok";
    } catch (const std::exception& e) {
      results[alias] = std::string("失败: ") + e.what();
    }
  }
  return results;
}

std::optional<std::string> JwtKeeper::get_token_by_session(const std::string& session_id,
                                                           const std::string& alias) const {
  const Json record = _registry->get(alias);
  try {
    const std::string target = member(record, "url") + member(record, "token_endpoint");
    require_secure(target);
    http::Response resp = post_session(target, session_id);
    if (!resp.ok()) {
      throw TokenFetchError("获取 " + alias + " JWT 失败: " + std::to_string(resp.status));
    }
    const Json answer = resp.json();
    if (!answer.is_object()) throw quorix::TypeError("token answer is not a JSON object");
    auto jwt = answer.find("jwt");
    if (jwt == answer.end()) throw quorix::KeyError("'jwt'");
    // A null jwt gives nullopt; a missing jwt is a KeyError and ends as a TokenFetchError.
    if (jwt->is_null()) return std::nullopt;
    if (!jwt->is_string()) throw quorix::TypeError("jwt must be text");
    return jwt->get<std::string>();
  } catch (const TokenFetchError&) {
    throw;
  } catch (const std::exception& e) {
    throw TokenFetchError("获取 " + alias + " JWT 异常: " + e.what());
  }
}

}  // namespace quorix::auth::core::jwt_keeper
