#include "quorix/mcp/access_guard.h"

#include <algorithm>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "quorix/core/async_http.h"
#include "quorix/core/digest.h"
#include "quorix/core/errors.h"
#include "quorix/core/log.h"
#include "quorix/core/text.h"
#include "quorix/core/timefmt.h"
#include "quorix/mcp/context.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's awaitable frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorix::mcp::access_guard {

namespace detail {

// The key a request presents: a view into the request while it needed no decoding, else
// the decoded text held here.
struct KeyRef {
  std::string_view view;
  std::string owned;
  bool uses_owned = false;

  std::string_view text() const { return uses_owned ? std::string_view(owned) : view; }
  void set_view(std::string_view v) {
    view = v;
    uses_owned = false;
  }
  void set_owned(std::string v) {
    owned = std::move(v);
    uses_owned = true;
  }
};

}  // namespace detail

namespace {

namespace asio = boost::asio;
using detail::KeyRef;

// Resets the caller identity when the request's run ends, on every path.
class IdentityReset {
 public:
  IdentityReset(const ApiKeyAccessGuard::IdentityVar& var, core::ContextToken token)
      : var_(var), token_(std::move(token)) {}
  IdentityReset(const IdentityReset&) = delete;
  IdentityReset& operator=(const IdentityReset&) = delete;
  ~IdentityReset() { reset(); }
  void reset() {
    if (active_) {
      active_ = false;
      var_.reset(std::move(token_));
    }
  }

 private:
  const ApiKeyAccessGuard::IdentityVar& var_;
  core::ContextToken token_;
  bool active_ = true;
};

std::shared_ptr<spdlog::logger> _logger() {
  static const std::shared_ptr<spdlog::logger> logger = core::log::get("quorix.mcp");
  return logger;
}

bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

// One pass over the text (find_first_of searches the set once per character).
bool header_safe(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

using core::digest::constant_time_equal;

using core::text::decode_utf8_replace;
using core::text::form_decode;

// The first seven bytes of `s` (at least that long) as one number, first byte lowest.
constexpr std::uint64_t first_seven(std::string_view s) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
  }
  return word;
}

bool starts_with_bearer(std::string_view value) {
  // Setting bit 5 lowers an ASCII letter and maps no other byte onto a lower-case letter;
  // the closing blank is compared as it is.
  static constexpr std::uint64_t kFold = 0x0000202020202020ull;
  static constexpr std::uint64_t kBearer = first_seven("bearer ");
  if (value.size() < 7) return false;
  std::uint64_t word;
  if (std::endian::native == std::endian::little && value.size() >= 8) {
    // One load; the eighth byte is masked off.
    std::memcpy(&word, value.data(), 8);
    word &= 0x00ffffffffffffffull;
  } else {
    word = first_seven(value);
  }
  return (word | kFold) == kBearer;
}

bool ascii_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  // Names normally arrive lower-cased already.
  if (a == lower) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// UTF-8 validity with a fast pass over plain ASCII, which is what keys and headers are.
bool valid_utf8(std::string_view s) {
  std::uint64_t high = 0;
  const auto word_at = [&s](std::size_t i) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    return word;
  };
  if (s.size() >= 8) {
    for (std::size_t i = 0; i + 8 <= s.size(); i += 8) high |= word_at(i);
    // The last word overlaps the one before it.
    high |= word_at(s.size() - 8);
  } else {
    for (char c : s) high |= static_cast<unsigned char>(c);
  }
  return (high & 0x8080808080808080ull) == 0 || core::text::is_valid_utf8(s);
}

// The rest of a bearer value with white space removed at both ends. Unicode white space is
// left to the full trim; ASCII ends need no copy.
void take_bearer_rest(std::string_view rest, KeyRef& out) {
  while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_ascii_space(rest.back())) rest.remove_suffix(1);
  if (!rest.empty() && (static_cast<unsigned char>(rest.front()) >= 0x80 ||
                        static_cast<unsigned char>(rest.back()) >= 0x80)) {
    out.set_owned(core::text::trim(rest));
  } else {
    out.set_view(rest);
  }
}

// The bearer value of the first header of that name that has one.
bool bearer_from(const asgi::HeaderList& headers, std::string_view name, KeyRef& out) {
  for (const auto& [raw_name, raw_value] : headers) {
    if (!ascii_iequals(raw_name, name)) continue;
    if (valid_utf8(raw_value)) {
      if (starts_with_bearer(raw_value)) {
        take_bearer_rest(std::string_view(raw_value).substr(7), out);
        return true;
      }
      continue;
    }
    std::string value = decode_utf8_replace(raw_value);
    if (starts_with_bearer(value)) {
      take_bearer_rest(std::string_view(value).substr(7), out);
      if (!out.uses_owned) out.set_owned(std::string(out.view));
      return true;
    }
  }
  return false;
}

bool needs_unquote(std::string_view s) { return s.find_first_of("+%") != std::string_view::npos; }

// The key of a request; false when it presents none. Throws asgi::BadRequest when the
// query string is not UTF-8.
bool extract_key(const asgi::Scope& scope, KeyRef& out) {
  const std::string& qs = scope.query_string;
  if (!valid_utf8(qs)) {
    throw asgi::BadRequest("query_string 不是有效的 UTF-8");
  }
  std::string_view rest(qs);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view field = rest.substr(0, amp);
    std::size_t eq = field.find('=');
    if (!field.empty() && eq != std::string_view::npos && eq + 1 < field.size()) {
      std::string_view name = field.substr(0, eq);
      bool named = needs_unquote(name) ? form_decode(name) == "api_key" : name == "api_key";
      if (named) {
        std::string_view value = field.substr(eq + 1);
        if (needs_unquote(value)) {
          out.set_owned(form_decode(value));
        } else {
          out.set_view(value);
        }
        return true;
      }
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  if (bearer_from(scope.headers, "authorization", out)) return true;
  if (bearer_from(scope.headers, "x-mcp-proxy-auth", out)) return true;
  return false;
}

bool is_dot_text(std::string_view s) { return s == "." || s == ".."; }

// True when `path`, split at "/" and at each backslash (which many servers and file systems
// also take as a separator), has a segment that reads as "." or "..", as is or after up to
// `rounds` more rounds of percent decoding (a path whose escapes were themselves escaped).
// Every segment is examined, however long. Decoding never lengthens a text and the pieces of a
// decoded segment are examined apart, so each round reads at most the whole path: the work is
// at most rounds + 1 times its length (and the request line's length is capped).
bool has_dot_segment_within(std::string_view path, int rounds) {
  while (true) {
    const std::size_t cut = path.find_first_of("/\\");
    const std::string_view segment = path.substr(0, cut);
    if (is_dot_text(segment)) return true;
    if (rounds > 0 && segment.find('%') != std::string_view::npos) {
      const std::string decoded = core::text::percent_decode_bytes(segment);
      if (decoded != segment && has_dot_segment_within(decoded, rounds - 1)) return true;
    }
    if (cut == std::string_view::npos) return false;
    path.remove_prefix(cut + 1);
  }
}

std::string percent_encode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// Failure texts may quote the request address, which carries the key: cut it out.
std::string redact(std::string text, const std::string& key) {
  if (key.empty()) return text;
  for (const std::string& form : {key, percent_encode(key)}) {
    std::size_t pos = 0;
    while ((pos = text.find(form, pos)) != std::string::npos) {
      text.replace(pos, form.size(), "***");
      pos += 3;
    }
  }
  return text;
}

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Kept out of coroutine bodies: g++ 12 cannot take string literals into a coroutine frame
// in some expressions.
void log_verify_failure(const std::string& text) {
  _logger()->warn("远程校验 API Key 失败: {}", text);
}

void log_disconnect(const std::string& path) { _logger()->debug("客户端断开连接: {}", path); }

void log_messages_disconnect() { _logger()->debug("客户端在 POST /messages/ 时断开连接，已忽略"); }

[[noreturn]] void throw_not_object() { throw ValueError("校验接口返回的不是 JSON 对象"); }

bool is_protocol_state_error(const std::runtime_error& e) {
  return std::string_view(e.what()).find("Expected ASGI message") != std::string_view::npos;
}

asio::awaitable<core::async_http::Response> verification_request(const std::string& url,
                                                                 const std::string& key) {
  core::async_http::QueryParams query{{"api_key", key}};
  core::async_http::Headers headers{{"X-MCP-API-Key", key}};
  return core::async_http::get(url, std::move(query), std::move(headers),
                               std::chrono::seconds(detail::VERIFY_REQUEST_TIMEOUT_SECONDS));
}

std::string body_401(const std::string& reason) {
  return R"({"error":"Unauthorized","message":"Invalid or missing API Key","reason":")" + reason +
         R"("})";
}

asgi::Message start_401() {
  return asgi::response_start(401, {{"content-type", "application/json"},
                                    {"www-authenticate", "Bearer realm=\"quorix-mcp\""}});
}

struct ResponseProgress {
  bool response_started = false;
  bool response_complete = false;
};

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Equal texts; the length is compared first, so the bytes are compared inline with a
// constant length.
inline bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0;
}

constexpr std::string_view kHttp = "http";
constexpr std::string_view kResponseStart = "http.response.start";
constexpr std::string_view kResponseBody = "http.response.body";

}  // namespace

struct ApiKeyAccessGuard::Verified {
  Json answer;
  // The caller identity the answer makes, ready to be set for each request the answer
  // admits. It has an allocation of its own: the ready snapshot holds the identity, and
  // holding this object instead would make a cycle.
  std::shared_ptr<const context::McpCallerIdentity> identity;
  IdentityVar::Ready ready;
};

// One verification request in progress; requests for the same key wait for its outcome.
struct ApiKeyAccessGuard::Flight {
  bool done = false;
  // The request was cancelled before it had an outcome: waiters try again themselves.
  bool abandoned = false;
  Answer answer;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

namespace {

// Ends a flight when its leader's frame goes, however it goes.
class FlightCloser {
 public:
  FlightCloser(
      std::mutex& mutex, std::string key,
      std::map<std::string, std::shared_ptr<ApiKeyAccessGuard::Flight>, std::less<>>& table,
      std::shared_ptr<ApiKeyAccessGuard::Flight> flight)
      : mutex_(mutex), key_(std::move(key)), table_(table), flight_(std::move(flight)) {}
  FlightCloser(const FlightCloser&) = delete;
  FlightCloser& operator=(const FlightCloser&) = delete;
  ~FlightCloser() {
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = table_.find(key_);
      if (it != table_.end() && it->second == flight_) table_.erase(it);
      flight_->done = true;
      flight_->abandoned = !settled_;
      flight_->answer = answer_;
      waiters.swap(flight_->waiters);
    }
    for (auto& timer : waiters) {
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }
  const std::string& key() const { return key_; }
  void settle(ApiKeyAccessGuard::Answer answer) {
    answer_ = std::move(answer);
    settled_ = true;
  }

 private:
  std::mutex& mutex_;
  std::string key_;
  std::map<std::string, std::shared_ptr<ApiKeyAccessGuard::Flight>, std::less<>>& table_;
  std::shared_ptr<ApiKeyAccessGuard::Flight> flight_;
  ApiKeyAccessGuard::Answer answer_;
  bool settled_ = false;
};

// The accepted answer of one verification request, or null. Failures are logged (without
// the key) and give null; a cancellation propagates.
asio::awaitable<ApiKeyAccessGuard::Answer> fetch_answer(const std::string& url,
                                                        const std::string& key) {
  std::exception_ptr failure;
  try {
    // A fresh client per verification; it is gone when the call returns.
    core::async_http::Response response = co_await verification_request(url, key);
    if (response.status != 200) co_return nullptr;
    auto verified = std::make_shared<ApiKeyAccessGuard::Verified>();
    Json& answer = verified->answer;
    answer = core::json::parse(response.body);
    if (!answer.is_object()) {
      throw_not_object();
    }
    // Only an unambiguous JSON true admits: "false", 1 or any other truthy value does not.
    auto valid = answer.find("valid");
    if (valid == answer.end() || !valid->is_boolean() || !valid->get<bool>()) {
      co_return nullptr;
    }
    // Made once here; every request the answer admits shares it.
    auto identity = std::make_shared<context::McpCallerIdentity>();
    identity->api_key = key;
    if (auto user_id = answer.find("user_id"); user_id != answer.end()) {
      identity->user_id = *user_id;
    }
    if (auto email = answer.find("email"); email != answer.end()) {
      identity->email = *email;
    }
    verified->ready = context::mcp_request_ctx().make_ready(identity);
    verified->identity = std::move(identity);
    co_return verified;
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled request task is no verification failure: it propagates.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (is_cancellation(failure) || state.cancelled() != asio::cancellation_type::none) {
    std::rethrow_exception(failure);
  }
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  log_verify_failure(redact(text, key));
  co_return nullptr;
}

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

namespace detail {
bool is_client_disconnect(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const asgi::ClientDisconnect&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool has_dot_segment(std::string_view path) { return has_dot_segment_within(path, 3); }
}  // namespace detail

ApiKeyAccessGuard::ApiKeyAccessGuard(asgi::App app, const GuardOptions& options)
    : app_(std::move(app)), _api_key(options.api_key), _auth_verify_url(options.auth_verify_url) {
  remote_mode_ = is_set(_auth_verify_url);
  fixed_mode_ = !remote_mode_ && is_set(_api_key);
  if (fixed_mode_) {
    auto identity = std::make_shared<context::McpCallerIdentity>();
    identity->api_key = *_api_key;
    fixed_ready_ = context::mcp_request_ctx().make_ready(std::move(identity));
  }
  if (remote_mode_) {
    _logger()->info("MCP Server 运行在远程校验模式，校验地址: {}", *_auth_verify_url);
  } else if (fixed_mode_) {
    _logger()->info("MCP Server 运行在固定 API Key 模式");
  } else {
    _logger()->warn("MCP Server 未配置任何 API Key 鉴权！");
  }
}

ApiKeyAccessGuard::~ApiKeyAccessGuard() = default;

asgi::App ApiKeyAccessGuard::as_app() {
  // The wrapper takes the server's functions by reference: they are moved once, into the call.
  return [this](asgi::Scope& scope, asgi::Receive&& receive, asgi::Send&& send) {
    return handle(scope, std::move(receive), std::move(send));
  };
}

std::optional<std::string> ApiKeyAccessGuard::_extract_token(const asgi::Scope& scope) const {
  KeyRef key;
  if (!extract_key(scope, key)) return std::nullopt;
  return std::string(key.text());
}

ApiKeyAccessGuard::Answer ApiKeyAccessGuard::cached_answer(std::string_view key, double now,
                                                           bool* refused) {
  *refused = false;
  auto it = _verify_cache.find(key);
  if (it != _verify_cache.end() && it->second.first > now) return it->second.second;
  auto failed = _failed_cache.find(key);
  if (failed != _failed_cache.end() && failed->second > now) *refused = true;
  return nullptr;
}

void ApiKeyAccessGuard::prune_locked(double now) {
  // Expired entries go; dropping them changes no answer.
  for (auto it = _verify_cache.begin(); it != _verify_cache.end();) {
    it = it->second.first <= now ? _verify_cache.erase(it) : std::next(it);
  }
  for (auto it = _failed_cache.begin(); it != _failed_cache.end();) {
    it = it->second <= now ? _failed_cache.erase(it) : std::next(it);
  }
}

void ApiKeyAccessGuard::remember(std::string_view key, double now, const Answer& answer) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  // Pruned whenever the tables have doubled since the last pruning: linear in all.
  if (_verify_cache.size() + _failed_cache.size() >= prune_at_) {
    prune_locked(now);
    prune_at_ = std::max<std::size_t>(1024, 2 * (_verify_cache.size() + _failed_cache.size()));
  }
  if (answer) {
    if (auto failed = _failed_cache.find(key); failed != _failed_cache.end()) {
      _failed_cache.erase(failed);
    }
    auto it = _verify_cache.find(key);
    if (it == _verify_cache.end()) {
      _verify_cache.emplace(std::string(key),
                            std::pair{now + detail::VERIFY_CACHE_TTL_SECONDS, answer});
    } else {
      it->second = {now + detail::VERIFY_CACHE_TTL_SECONDS, answer};
    }
    return;
  }
  auto it = _failed_cache.find(key);
  if (it != _failed_cache.end()) {
    it->second = now + detail::FAILED_VERIFY_CACHE_SECONDS;
  } else if (_failed_cache.size() < detail::FAILED_VERIFY_CACHE_MAX &&
             key.size() <= detail::FAILED_VERIFY_KEY_MAX) {
    _failed_cache.emplace(std::string(key), now + detail::FAILED_VERIFY_CACHE_SECONDS);
  }
}

asio::awaitable<ApiKeyAccessGuard::Answer> ApiKeyAccessGuard::verify_key(std::string_view key) {
  if (key.empty() || !remote_mode_) co_return nullptr;
  // The key travels in a header line: one that holds a line break or NUL could add header
  // lines or a whole request of its own. No real key looks like that; it is refused unsent.
  if (!header_safe(key)) co_return nullptr;
  while (true) {
    const double now = core::timefmt::unix_now();
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard<std::mutex> lock(cache_mutex_);
      bool refused = false;
      Answer cached = cached_answer(key, now, &refused);
      if (cached || refused) co_return cached;
      auto it = in_flight_.find(key);
      if (it != in_flight_.end()) {
        flight = it->second;
      } else {
        flight = std::make_shared<Flight>();
        in_flight_.emplace(std::string(key), flight);
        leader = true;
      }
    }

    if (leader) {
      FlightCloser closer(cache_mutex_, std::string(key), in_flight_, flight);
      Answer answer = co_await fetch_answer(*_auth_verify_url, closer.key());
      remember(key, now, answer);
      closer.settle(answer);
      co_return answer;
    }

    // Another request verifies this key now: wait for its outcome, at most as long as a
    // verification may take.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    timer->expires_after(std::chrono::seconds(detail::VERIFY_REQUEST_TIMEOUT_SECONDS + 2));
    bool wait = false;
    {
      std::lock_guard<std::mutex> lock(cache_mutex_);
      wait = !flight->done;
      if (wait) flight->waiters.push_back(timer);
    }
    if (wait) co_await timer->async_wait(as_tuple_awaitable);
    bool done = false;
    bool abandoned = false;
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(cache_mutex_);
      done = flight->done;
      abandoned = flight->abandoned;
      answer = flight->answer;
      if (!done) std::erase(flight->waiters, timer);
    }
    if (done && !abandoned) co_return answer;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
    if (!done) co_return nullptr;
    // The verifying request was cancelled: try again.
  }
}

asio::awaitable<std::optional<Json>> ApiKeyAccessGuard::_verify_remote(
    std::optional<std::string> api_key) {
  if (!api_key) co_return std::nullopt;
  Answer answer = co_await verify_key(*api_key);
  if (!answer) co_return std::nullopt;
  co_return answer->answer;
}

asio::awaitable<void> ApiKeyAccessGuard::_send_401(const asgi::Scope& /*_scope*/, asgi::Send send,
                                                   std::string reason) {
  // Written by hand: the members keep their order and the text has no white space.
  std::string body = body_401(reason);
  co_await send(start_401());
  co_await send(asgi::response_body(std::move(body)));
}

namespace {
asio::awaitable<void> rethrow(std::exception_ptr error) {
  std::rethrow_exception(error);
  co_return;
}
}  // namespace

asio::awaitable<void> ApiKeyAccessGuard::operator()(asgi::Scope& scope, asgi::Receive receive,
                                                    asgi::Send send) {
  return handle(scope, std::move(receive), std::move(send));
}

// Not a coroutine itself: the key is looked at and, where no request has to be made, the
// decision taken before any frame is made; an admitted request then runs in one frame.
asio::awaitable<void> ApiKeyAccessGuard::handle(asgi::Scope& scope, asgi::Receive&& receive,
                                                asgi::Send&& send) {
  if (!same_text(scope.type, kHttp)) return app_(scope, std::move(receive), std::move(send));
  // A path that climbs out of "/messages/" again is examined like any other.
  if (scope.path.starts_with("/messages/") && !detail::has_dot_segment(scope.path) &&
      !detail::has_dot_segment(scope.raw_path)) {
    return pass_messages(scope, std::move(receive), std::move(send));
  }
  // The key stays a view into the request until it is stored.
  KeyRef key;
  bool present = false;
  try {
    present = extract_key(scope, key);
  } catch (...) {
    return rethrow(std::current_exception());
  }
  const std::string_view text = key.text();
  if (remote_mode_) {
    // Only keys that could be sent are ever cached, so a cached one needs no second look.
    if (present && !text.empty()) {
      bool refused = false;
      Answer answer;
      const double now = core::timefmt::unix_now();
      {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        answer = cached_answer(text, now, &refused);
      }
      if (answer) {
        return admit(scope, std::move(receive), std::move(send), text, std::move(answer));
      }
      if (!refused && header_safe(text)) {
        return verify_then_run(scope, std::move(receive), std::move(send), std::string(text));
      }
    }
  } else if (fixed_mode_ && present && constant_time_equal(text, *_api_key)) {
    return admit(scope, std::move(receive), std::move(send), text, nullptr);
  }
  return _send_401(scope, std::move(send), "invalid_api_key");
}

asio::awaitable<void> ApiKeyAccessGuard::pass_messages(asgi::Scope& scope, asgi::Receive receive,
                                                       asgi::Send send) {
  std::exception_ptr failure;
  try {
    co_await app_(scope, std::move(receive), std::move(send));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!detail::is_client_disconnect(failure)) std::rethrow_exception(failure);
    log_messages_disconnect();
  }
}

asio::awaitable<void> ApiKeyAccessGuard::verify_then_run(asgi::Scope& scope, asgi::Receive receive,
                                                         asgi::Send send, std::string key) {
  Answer answer = co_await verify_key(key);
  if (!answer) {
    co_await _send_401(scope, std::move(send), "invalid_api_key");
    co_return;
  }
  co_await admit(scope, std::move(receive), std::move(send), key, std::move(answer));
}

namespace {

// Sets one scope entry, replacing an older one of that name in its place. emplace takes
// the value only when it adds the entry.
void set_entry(Json::object_t& entries, std::string_view name, Json value) {
  auto [it, added] = entries.emplace(name, std::move(value));
  if (!added) it->second = std::move(value);
}

// Sets the scope entries of an admitted request.
void mark_admitted(asgi::Scope& scope, std::string_view key,
                   const context::McpCallerIdentity* identity, bool remote) {
  if (scope.entries.is_null()) scope.entries = Json::object();
  auto& entries = scope.entries.get_ref<Json::object_t&>();
  entries.reserve(entries.size() + (remote ? 3 : 1));
  set_entry(entries, "mcp_api_key", Json(key));
  if (remote) {
    set_entry(entries, "mcp_user_id", identity->user_id);
    set_entry(entries, "mcp_user_email", identity->email);
  }
}

}  // namespace

asio::awaitable<void> ApiKeyAccessGuard::admit(asgi::Scope& scope, asgi::Receive&& receive,
                                               asgi::Send&& send, std::string_view key,
                                               Answer answer) {
  const bool remote = answer != nullptr;
  mark_admitted(scope, key, remote ? answer->identity.get() : nullptr, remote);
  const IdentityVar::Ready& ready = remote ? answer->ready : fixed_ready_;
  return run_admitted(scope, std::move(receive), std::move(send), std::move(answer), ready);
}

namespace {

// The closing empty body of a response the app left open; its failure is of no interest.
asio::awaitable<void> close_response(const asgi::Send& send) {
  try {
    co_await send(asgi::response_body("", false));
  } catch (...) {
    // The response is being abandoned anyway.
  }
}

}  // namespace

// The frame of an admitted request lives as long as the app's call: it holds little (the
// answer only for what it keeps alive). The caller identity is set when the run starts, so
// a run dropped unstarted leaves nothing to undo.
asio::awaitable<void> ApiKeyAccessGuard::run_admitted(asgi::Scope& scope, asgi::Receive receive,
                                                      asgi::Send send,
                                                      [[maybe_unused]] Answer answer,
                                                      const IdentityVar::Ready& ready) {
  const auto& var = context::mcp_request_ctx();
  IdentityReset identity(var, var.set_ready(ready));
  // Lives in this frame: the app's call ends before it does.
  ResponseProgress progress;
  const asgi::Send* server_send = &send;
  asgi::Send tracked = [p = &progress, server_send](asgi::Message&& message) {
    // The flags change first: a message whose sending fails still counts as sent.
    const std::string_view type = message.type;
    if (same_text(type, kResponseStart)) {
      p->response_started = true;
    } else if (same_text(type, kResponseBody) && !message.more_body.value_or(false)) {
      p->response_complete = true;
    }
    return (*server_send)(std::move(message));
  };

  std::exception_ptr held;
  try {
    co_await app_(scope, std::move(receive), std::move(tracked));
  } catch (const asgi::ClientDisconnect&) {
    log_disconnect(scope.path);
  } catch (const std::runtime_error& e) {
    if (!is_protocol_state_error(e)) {
      held = std::current_exception();
    }
  } catch (...) {
    held = std::current_exception();
  }

  identity.reset();
  if (progress.response_started && !progress.response_complete) co_await close_response(send);
  if (held) std::rethrow_exception(held);
}

asio::awaitable<std::optional<access_token::AccessToken>> FixedApiKeyAuthProvider::verify_token(
    std::string token) const {
  if (!constant_time_equal(token, _api_key)) co_return std::nullopt;
  co_return access_token::AccessToken{token, "default", {"quorix:mcp"}};
}

}  // namespace quorix::mcp::access_guard
