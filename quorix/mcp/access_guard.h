// ApiKeyAccessGuard: the admission layer in front of the MCP server's HTTP routes.
//
// Every HTTP request must carry a valid MCP API key (query "api_key", an "authorization"
// bearer value, or an "x-mcp-proxy-auth" bearer value, in that order of precedence) or it
// is answered with a fixed 401. Keys are checked either by the backend's key-verification
// address (remote mode: positive answers cached for 60 s, refusals and failed requests for
// 5 s, concurrent first requests with one key sharing one verification) or against one
// fixed key. Non-HTTP events and the message posts under "/messages/" (a path without "."
// or ".." segments, a backslash counting as a separator) pass through unexamined. An
// admitted request runs with the caller's identity in mcp::context::mcp_request_ctx, which
// is reset when the request ends, however it ends. A request is decided on its head alone:
// the guard never reads a body, so a rejected request's body is never taken in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorix/core/json.h"
#include "quorix/mcp/access_token.h"
#include "quorix/mcp/asgi.h"
#include "quorix/mcp/context.h"

namespace quorix::mcp::access_guard {

namespace detail {
// Lifetime of a positive verification answer in the cache.
inline constexpr int VERIFY_CACHE_TTL_SECONDS = 60;
// Time limit of one verification request.
inline constexpr int VERIFY_REQUEST_TIMEOUT_SECONDS = 3;
// Lifetime of a refused or failed verification: the same key is not sent again before.
inline constexpr int FAILED_VERIFY_CACHE_SECONDS = 5;
// At most this many refused keys are remembered; past it, refusals are not remembered.
inline constexpr std::size_t FAILED_VERIFY_CACHE_MAX = 100000;
// Refusals of longer keys are not remembered (bounds the table's memory; real keys are far
// shorter).
inline constexpr std::size_t FAILED_VERIFY_KEY_MAX = 256;
// True for the server's client-disconnect error kind (asgi::ClientDisconnect).
bool is_client_disconnect(const std::exception_ptr& error);
// True when a path holds a "." or ".." segment, plain or percent-encoded; a backslash
// separates segments as "/" does.
bool has_dot_segment(std::string_view path);
// The key a request presents, as a view into the request where it needed no decoding.
struct KeyRef;
}  // namespace detail

// Settings of the guard; an empty text counts as not set.
struct GuardOptions {
  // Fixed-key mode: the one key every caller presents.
  std::optional<std::string> api_key = std::nullopt;
  // Remote mode (wins over api_key): GET address that verifies a key.
  std::optional<std::string> auth_verify_url = std::nullopt;
};

class ApiKeyAccessGuard {
 public:
  // Settles the mode and logs it once on "quorix.mcp" (the key itself never).
  explicit ApiKeyAccessGuard(asgi::App app, const GuardOptions& options = {});
  ApiKeyAccessGuard(const ApiKeyAccessGuard&) = delete;
  ApiKeyAccessGuard& operator=(const ApiKeyAccessGuard&) = delete;
  ~ApiKeyAccessGuard();

  // Handles one request; what the HTTP server calls. A path under "/messages/" passes
  // unexamined only when it holds no dot segment. A query string that is not UTF-8 fails
  // with asgi::BadRequest before anything is sent.
  boost::asio::awaitable<void> operator()(asgi::Scope& scope, asgi::Receive receive,
                                          asgi::Send send);

  // An application that forwards to this guard; the guard must outlive it.
  asgi::App as_app();

  // The key a request presents, or nullopt. Throws asgi::BadRequest (a ValueError) when
  // the query string is not valid UTF-8.
  std::optional<std::string> _extract_token(const asgi::Scope& scope) const;

  // The backend's answer for a key it accepts (an object whose "valid" is JSON true),
  // else nullopt. Concurrent calls for one key share one request; a refusal or failure is
  // remembered for FAILED_VERIFY_CACHE_SECONDS. Failed requests are logged without the key.
  // A key holding a line break or NUL is refused without a request.
  boost::asio::awaitable<std::optional<Json>> _verify_remote(std::optional<std::string> api_key);

  // Writes the 401 answer through `send`.
  static boost::asio::awaitable<void> _send_401(const asgi::Scope& _scope, asgi::Send send,
                                                std::string reason = "invalid_api_key");

  const asgi::App& app() const { return app_; }

  // An accepted verification: the backend's object and the caller identity it makes.
  struct Verified;
  using Answer = std::shared_ptr<const Verified>;
  using IdentityVar = core::ContextVar<context::McpCallerIdentity>;
  // One verification request in progress (internal).
  struct Flight;
  // Raw key -> (expiry in seconds since the epoch, accepted answer). Only accepted keys
  // have entries; open for tests that age an entry.
  std::map<std::string, std::pair<double, Answer>, std::less<>> _verify_cache;
  // Raw key -> expiry of its last refusal or failed verification; open for tests.
  std::map<std::string, double, std::less<>> _failed_cache;

 private:
  // operator(), with the server's functions taken by reference: they are moved once, into
  // the run that keeps them.
  boost::asio::awaitable<void> handle(asgi::Scope& scope, asgi::Receive&& receive,
                                      asgi::Send&& send);
  boost::asio::awaitable<void> pass_messages(asgi::Scope& scope, asgi::Receive receive,
                                             asgi::Send send);
  boost::asio::awaitable<void> verify_then_run(asgi::Scope& scope, asgi::Receive receive,
                                               asgi::Send send, std::string key);
  // Marks the scope and returns the request's run, which sets the caller identity (shared,
  // not copied) while the app runs: the one of the remote `answer`, which also gives the
  // scope the user's id and e-mail address, or the fixed-key one where `answer` is null.
  boost::asio::awaitable<void> admit(asgi::Scope& scope, asgi::Receive&& receive, asgi::Send&& send,
                                     std::string_view key, Answer answer);
  // `answer` (null in fixed-key mode) keeps `ready` alive for the run.
  boost::asio::awaitable<void> run_admitted(asgi::Scope& scope, asgi::Receive receive,
                                            asgi::Send send, Answer answer,
                                            const IdentityVar::Ready& ready);
  // The accepted answer for `key` (shared, not copied), or null.
  boost::asio::awaitable<Answer> verify_key(std::string_view key);
  Answer cached_answer(std::string_view key, double now, bool* refused);
  void remember(std::string_view key, double now, const Answer& answer);
  void prune_locked(double now);

  asgi::App app_;
  std::optional<std::string> _api_key;
  std::optional<std::string> _auth_verify_url;
  bool remote_mode_ = false;
  bool fixed_mode_ = false;
  // The identity of every caller in fixed-key mode (they all present the one key), made
  // ready to be set.
  IdentityVar::Ready fixed_ready_;
  std::mutex cache_mutex_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> in_flight_;
  std::size_t prune_at_ = 1024;
};

// Deprecated shared-key verifier with the shape of the MCP framework's token-verifier
// hook; nothing in this system uses it for admission.
class FixedApiKeyAuthProvider {
 public:
  explicit FixedApiKeyAuthProvider(std::string api_key) : _api_key(std::move(api_key)) {}

  // {token, "default", ["quorix:mcp"]} when `token` equals the key (constant time).
  boost::asio::awaitable<std::optional<access_token::AccessToken>> verify_token(
      std::string token) const;

 private:
  std::string _api_key;
};

}  // namespace quorix::mcp::access_guard
