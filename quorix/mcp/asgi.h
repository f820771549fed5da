// The MCP server's asynchronous application interface: an application is called with the
// request's scope, a `receive` that yields the request's messages and a `send` that takes
// the response's messages one at a time; it finishes when the request is done. Middleware
// such as ApiKeyAccessGuard is itself an application that wraps another.
//
// Messages of an HTTP request:
//   received: {"http.request", body, more_body}, then {"http.disconnect"} once the
//             response is over or the client is gone;
//   sent:     {"http.response.start", status, headers}, then one or more
//             {"http.response.body", body, more_body}; the response ends with the first
//             body message whose more_body is absent or false.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/core/json.h"

namespace quorix::mcp::asgi {

// Raw bytes, as they travel on the wire.
using Bytes = std::string;
// (name, value) pairs in their order; request header names are lower case.
using HeaderList = std::vector<std::pair<Bytes, Bytes>>;

// One request's map. An absent entry reads as empty.
struct Scope {
  // "http" for HTTP requests; "websocket", "lifespan" for other events.
  std::string type = "http";
  std::string http_version = "1.1";
  std::string method;
  std::string scheme = "http";
  // Percent-decoded path.
  std::string path;
  // Path as sent.
  Bytes raw_path;
  // The raw query, without "?".
  Bytes query_string;
  HeaderList headers;
  // (host, port) of the peer and of this server.
  std::pair<std::string, int> client;
  std::pair<std::string, int> server;
  // Entries added by middleware for the application ("mcp_api_key", ...), in the order
  // they were added.
  Json entries = Json::object();
};

struct Message {
  std::string type;
  // "http.response.start"
  int status = 0;
  HeaderList headers;
  // "http.request", "http.response.body"
  Bytes body;
  // Absent reads as false: the last message of its kind.
  std::optional<bool> more_body;
};

// {"http.response.start", status, headers}
Message response_start(int status, HeaderList headers = {});
// {"http.response.body", body, more_body}
Message response_body(Bytes body, std::optional<bool> more_body = std::nullopt);

using Receive = std::function<boost::asio::awaitable<Message>()>;
// Takes each message as an rvalue: a layer that passes it on moves it once more, and none
// copies it.
using Send = std::function<boost::asio::awaitable<void>(Message&&)>;
// The scope, `receive` and `send` live until the application's call has finished.
using App = std::function<boost::asio::awaitable<void>(Scope&, Receive, Send)>;

// The client went away: raised by the server's `send` when the answer cannot be written.
class ClientDisconnect : public Error {
 public:
  using Error::Error;
};

// A message the server did not expect in the response's current state ("Expected ASGI
// message 'http.response.start', but got 'http.response.body'.").
class ProtocolError : public Error {
 public:
  using Error::Error;
};

// The request cannot be served as sent (a query string that is not UTF-8, ...): raised by
// an application before it starts a response; the server answers 400.
class BadRequest : public ValueError {
 public:
  using ValueError::ValueError;
};

}  // namespace quorix::mcp::asgi
