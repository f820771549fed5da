// Blocking HTTP client (libcurl) for http and https URLs.
//
// - https always verifies the server certificate and host name; there is no switch to turn
//   that off. Only the http and https schemes are spoken, also after a redirect.
// - Redirects are not followed unless `follow_redirects` is set; a 3xx is an answer.
// - `timeout` bounds each phase on its own: connecting (look-up, TCP, TLS), and every
//   stretch of sending or receiving without progress. `total_timeout`, when set, bounds the
//   whole exchange.
// - Any status is a response; raise_for_status() turns a non-2xx one into HttpStatusError.
//   Transport failures raise ConnectError (no connection came about: look-up, TCP, TLS),
//   HttpTimeoutError (a limit ran out, in any phase) or HttpError (anything else, such as a
//   connection dropped while the answer was read).
//
//   auto r = http_client::post_json("https://host/api/x", Json{{"a", 1}}, {}, 10s);
//   r.raise_for_status();
//   Json answer = r.json();
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/core/json.h"

namespace quorix::core::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{10000};

struct Request {
  std::string method = "GET";
  // Absolute http:// or https:// URL; it may carry a query of its own.
  std::string url;
  // Appended to the URL's query, percent-encoded.
  QueryParams params;
  Headers headers;
  // Sent as the body when set (an empty text sends an empty body).
  std::optional<std::string> body;
  // Sent as the body, with "Content-Type: application/json", when set (wins over `body`).
  std::optional<Json> json;
  // Limit of each phase: connecting, and each stretch of sending/receiving without progress.
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
  // Limit of the whole exchange; none when unset.
  std::optional<std::chrono::milliseconds> total_timeout;
  bool follow_redirects = false;
  long max_redirects = 10;
  // Largest body (after content decoding) accepted; a larger one fails with HttpError
  // ("response body larger than N bytes") as soon as it is seen. None: no limit.
  std::optional<std::size_t> max_body_bytes;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The URL that answered (differs from the request's after a followed redirect).
  std::string url;

  bool ok() const { return status >= 200 && status < 300; }
  // First header of that name (case-insensitive), or "" when there is none.
  std::string header(std::string_view name) const;
  // The body parsed as JSON (JsonDecodeError when it is not JSON).
  Json json() const;
  // Throws HttpStatusError unless the status is 2xx.
  void raise_for_status() const;
};

// A request that did not produce a response.
class HttpError : public Error {
 public:
  using Error::Error;
};

// The connection could not be established: the look-up failed, the TCP connect was refused
// or found no route, or the TLS handshake failed (the server's certificate not trusted or
// not for that host included).
class ConnectError : public HttpError {
 public:
  using HttpError::HttpError;
};

// A time limit ran out, in any phase.
class HttpTimeoutError : public HttpError {
 public:
  using HttpError::HttpError;
};

// A response whose status is not 2xx; carries the status code and the response.
class HttpStatusError : public HttpError {
 public:
  explicit HttpStatusError(Response response);
  int status() const { return response_.status; }
  const Response& response() const { return response_; }

 private:
  Response response_;
};

// Sends one request without cookies on a new connection.
Response request(const Request& request);

Response get(const std::string& url, const QueryParams& params = {}, const Headers& headers = {},
             std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
Response post_json(const std::string& url, const Json& body, const Headers& headers = {},
                   std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// True when `url` is https, or http to a loopback host (127.0.0.0/8, ::1, "localhost").
// Secrets (session ids, API keys) are only sent to such URLs.
bool is_secure_or_loopback(std::string_view url);

}  // namespace quorix::core::http_client
