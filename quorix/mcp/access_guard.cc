#include "quorix/mcp/access_guard.h"

#include <openssl/crypto.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "quorix/core/async_http.h"
#include "quorix/core/errors.h"
#include "quorix/core/log.h"
#include "quorix/core/text.h"
#include "quorix/core/timefmt.h"
#include "quorix/mcp/context.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's awaitable frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorix::mcp::access_guard {
namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> _logger() {
  static const std::shared_ptr<spdlog::logger> logger = core::log::get("quorix.mcp");
  return logger;
}

bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

bool header_safe(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Decodes bytes as UTF-8, each invalid sequence (its maximal valid prefix) becoming U+FFFD.
std::string decode_utf8_replace(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      append_replacement(out);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      unsigned char d = static_cast<unsigned char>(in[j]);
      unsigned char l = got == 0 ? lo : 0x80;
      unsigned char h = got == 0 ? hi : 0xBF;
      if (d < l || d > h) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      append_replacement(out);
    }
    i = j;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one name or value: "+" is a blank, then percent escapes as UTF-8.
std::string unquote_plus(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      raw.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      raw.push_back(c);
    }
  }
  return decode_utf8_replace(raw);
}

bool starts_with_bearer(std::string_view value) {
  static constexpr std::string_view kBearer = "bearer ";
  if (value.size() < kBearer.size()) return false;
  for (std::size_t i = 0; i < kBearer.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBearer[i]) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The bearer value of the first header of that name that has one.
std::optional<std::string> bearer_from(const asgi::HeaderList& headers, std::string_view name) {
  for (const auto& [raw_name, raw_value] : headers) {
    if (ascii_lower(raw_name) != name) continue;
    std::string value = decode_utf8_replace(raw_value);
    if (starts_with_bearer(value)) return core::text::trim(std::string_view(value).substr(7));
  }
  return std::nullopt;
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

asio::awaitable<void> tracking_send(std::shared_ptr<ResponseProgress> progress, asgi::Send send,
                                    asgi::Message message) {
  // The flags change first: a message whose sending fails still counts as sent.
  if (message.type == "http.response.start") {
    progress->response_started = true;
  } else if (message.type == "http.response.body" && !message.more_body.value_or(false)) {
    progress->response_complete = true;
  }
  co_await send(std::move(message));
}

// Resets the caller identity when the request ends, on every path.
class IdentityScope {
 public:
  explicit IdentityScope(context::McpCallerIdentity identity)
      : token_(context::mcp_request_ctx().set(std::move(identity))) {}
  IdentityScope(const IdentityScope&) = delete;
  IdentityScope& operator=(const IdentityScope&) = delete;
  ~IdentityScope() { reset(); }
  void reset() {
    if (active_) {
      active_ = false;
      context::mcp_request_ctx().reset(token_);
    }
  }

 private:
  core::ContextToken token_;
  bool active_ = true;
};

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
}  // namespace detail

ApiKeyAccessGuard::ApiKeyAccessGuard(asgi::App app, const GuardOptions& options)
    : app_(std::move(app)), _api_key(options.api_key), _auth_verify_url(options.auth_verify_url) {
  if (is_set(_auth_verify_url)) {
    _logger()->info("MCP Server 运行在远程校验模式，校验地址: {}", *_auth_verify_url);
  } else if (is_set(_api_key)) {
    _logger()->info("MCP Server 运行在固定 API Key 模式");
  } else {
    _logger()->warn("MCP Server 未配置任何 API Key 鉴权！");
  }
}

asgi::App ApiKeyAccessGuard::as_app() {
  return [this](asgi::Scope& scope, asgi::Receive receive, asgi::Send send) {
    return (*this)(scope, std::move(receive), std::move(send));
  };
}

std::optional<std::string> ApiKeyAccessGuard::_extract_token(const asgi::Scope& scope) const {
  const std::string& qs = scope.query_string;
  if (!core::text::is_valid_utf8(qs)) {
    throw ValueError("query_string 不是有效的 UTF-8");
  }
  if (!qs.empty()) {
    std::string_view rest(qs);
    while (true) {
      std::size_t amp = rest.find('&');
      std::string_view field = rest.substr(0, amp);
      std::size_t eq = field.find('=');
      if (!field.empty() && eq != std::string_view::npos && eq + 1 < field.size()) {
        if (unquote_plus(field.substr(0, eq)) == "api_key") {
          return unquote_plus(field.substr(eq + 1));
        }
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  if (auto key = bearer_from(scope.headers, "authorization")) return key;
  if (auto key = bearer_from(scope.headers, "x-mcp-proxy-auth")) return key;
  return std::nullopt;
}

asio::awaitable<std::optional<Json>> ApiKeyAccessGuard::_verify_remote(
    std::optional<std::string> api_key) {
  if (!api_key || api_key->empty() || !is_set(_auth_verify_url)) co_return std::nullopt;
  const std::string key = *api_key;
  // The key travels in a header line: one that holds a line break or NUL could add header
  // lines or a whole request of its own. No real key looks like that; it is refused unsent.
  if (!header_safe(key)) co_return std::nullopt;
  const double now = core::timefmt::unix_now();
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = _verify_cache.find(key);
    if (it != _verify_cache.end() && it->second.first > now) co_return it->second.second;
  }

  std::exception_ptr failure;
  try {
    // A fresh client per verification; it is gone when the call returns.
    core::async_http::Response response = co_await verification_request(*_auth_verify_url, key);
    if (response.status != 200) co_return std::nullopt;
    Json answer = core::json::parse(response.body);
    if (!answer.is_object()) {
      throw_not_object();
    }
    // Only an unambiguous JSON true admits: "false", 1 or any other truthy value does not.
    auto valid = answer.find("valid");
    if (valid == answer.end() || !valid->is_boolean() || !valid->get<bool>()) {
      co_return std::nullopt;
    }
    {
      std::lock_guard<std::mutex> lock(cache_mutex_);
      // Expired entries of other keys go too; dropping them changes no answer.
      for (auto it = _verify_cache.begin(); it != _verify_cache.end();) {
        it = it->second.first <= now ? _verify_cache.erase(it) : std::next(it);
      }
      _verify_cache[key] = {now + detail::VERIFY_CACHE_TTL_SECONDS, answer};
    }
    co_return answer;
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
  co_return std::nullopt;
}

asio::awaitable<void> ApiKeyAccessGuard::_send_401(const asgi::Scope& /*_scope*/, asgi::Send send,
                                                   std::string reason) {
  // Written by hand: the members keep their order and the text has no white space.
  std::string body = body_401(reason);
  co_await send(start_401());
  co_await send(asgi::response_body(std::move(body)));
}

asio::awaitable<void> ApiKeyAccessGuard::operator()(asgi::Scope& scope, asgi::Receive receive,
                                                    asgi::Send send) {
  if (scope.type != "http") {
    co_await app_(scope, std::move(receive), std::move(send));
    co_return;
  }

  if (scope.path.starts_with("/messages/")) {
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
    co_return;
  }

  std::optional<std::string> key = _extract_token(scope);

  if (is_set(_auth_verify_url)) {
    std::optional<Json> answer = co_await _verify_remote(key);
    if (!answer) {
      co_await _send_401(scope, send, "invalid_api_key");
      co_return;
    }
    scope.entries["mcp_api_key"] = *key;
    scope.entries["mcp_user_id"] = answer->value("user_id", Json());
    scope.entries["mcp_user_email"] = answer->value("email", Json());
  } else {
    bool ok = is_set(_api_key) && key && constant_time_equal(*key, *_api_key);
    if (!ok) {
      co_await _send_401(scope, send, "invalid_api_key");
      co_return;
    }
    scope.entries["mcp_api_key"] = *key;
  }

  context::McpCallerIdentity identity{*key, scope.entries.value("mcp_user_id", Json()),
                                      scope.entries.value("mcp_user_email", Json())};
  IdentityScope ctx_token(std::move(identity));

  auto progress = std::make_shared<ResponseProgress>();
  asgi::Send tracked = [progress, send](asgi::Message message) {
    return tracking_send(progress, send, std::move(message));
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

  ctx_token.reset();
  if (progress->response_started && !progress->response_complete) {
    try {
      co_await send(asgi::response_body("", false));
    } catch (...) {
      // The response is being abandoned anyway.
    }
  }
  if (held) std::rethrow_exception(held);
}

asio::awaitable<std::optional<access_token::AccessToken>> FixedApiKeyAuthProvider::verify_token(
    std::string token) const {
  if (!constant_time_equal(token, _api_key)) co_return std::nullopt;
  co_return access_token::AccessToken{token, "default", {"quorix:mcp"}};
}

}  // namespace quorix::mcp::access_guard
