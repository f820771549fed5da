// Asynchronous HTTP/1.1 client on C++20 coroutines, for http and https URLs.
//
// https always verifies the server: the system's CA store, SNI and a host-name check; there
// is no switch to turn that off. Each request has a connect limit (name look-up, TCP
// connect and TLS handshake) and a limit for sending the request and reading the answer.
// Any status code is a response, not an error; transport failures raise HttpError.
//
//   auto response = co_await quorix::core::async_http::get(
//       "https://host/api", {{"q", "lamp"}}, {{"Accept", "application/json"}}, 10s);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/core/errors.h"

namespace quorix::core::async_http {

using Headers = std::vector<std::pair<std::string, std::string>>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30000};

struct Request {
  std::string method = "GET";
  // Absolute http:// or https:// URL; it may carry a query of its own.
  std::string url;
  // Appended to the URL's query, percent-encoded.
  QueryParams query;
  Headers headers;
  std::string body;
  // Limit for look-up, connect and TLS handshake together.
  std::chrono::milliseconds connect_timeout = DEFAULT_TIMEOUT;
  // Limit for sending the request and reading the whole answer.
  std::chrono::milliseconds read_timeout = DEFAULT_TIMEOUT;
  // Larger answer bodies fail with HttpError.
  std::size_t max_body_bytes = 64u * 1024u * 1024u;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;

  // First header of that name (case-insensitive), or "" when there is none.
  std::string header(std::string_view name) const;
};

// A request that did not produce a response: bad URL, look-up, connect, TLS (certificate
// verification included), time limit, broken or malformed answer.
class HttpError : public Error {
 public:
  enum class Kind { kUrl, kConnect, kTls, kTimeout, kProtocol };
  HttpError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }
  bool timed_out() const { return kind_ == Kind::kTimeout; }

 private:
  Kind kind_;
};

// Sends one request without cookies. Must be awaited on an io_context executor.
boost::asio::awaitable<Response> fetch(Request request);

// GET `url` with query parameters and headers, both limits set to `timeout`.
boost::asio::awaitable<Response> get(std::string url, QueryParams query = {}, Headers headers = {},
                                     std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// A client whose requests share a cookie jar: cookies set by an answer (Set-Cookie) are sent
// with later requests to the same host (Domain, Path, Secure and Max-Age honoured).
// Requests of one session may run at the same time; each uses its own connection.
class Session {
 public:
  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  boost::asio::awaitable<Response> send(Request request);

  // "name=value" pairs that would be sent to `url` now; for tests and diagnostics of the
  // session's own caller, never for logs.
  std::string cookie_header_for(std::string_view url) const;
  // Forgets every cookie.
  void clear_cookies();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorix::core::async_http
