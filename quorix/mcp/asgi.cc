/*
 * Builds the two response messages an application sends, setting the type string and moving the
 * headers or the body into the message.
 */
#include "quorix/mcp/asgi.h"

namespace quorix::mcp::asgi {

Message response_start(int status, HeaderList headers) {
  Message m;
  m.type = "http.response.start";
  m.status = status;
  m.headers = std::move(headers);
  return m;
}

Message response_body(Bytes body, std::optional<bool> more_body) {
  Message m;
  m.type = "http.response.body";
  m.body = std::move(body);
  m.more_body = more_body;
  return m;
}

}  // namespace quorix::mcp::asgi
