#include "quorix/mcp/http_host.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "quorix/core/task_context.h"

namespace quorix::mcp::http_host {
namespace {

namespace asio = boost::asio;
using asgi::Message;
using asgi::Scope;

// Sends raw request bytes and returns everything the server wrote until it closed.
std::string exchange(std::uint16_t port, const std::string& raw) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(raw));
  std::string out;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(out), ec);
  return out;
}

const core::ContextVar<std::string>& marker() {
  static const core::ContextVar<std::string> var("test_marker");
  return var;
}

asio::awaitable<void> app(Scope& scope, asgi::Receive receive, asgi::Send send);

Json describe(const Scope& scope, const std::string& body, bool leaked) {
  Json headers = Json::array();
  for (const auto& [n, v] : scope.headers) headers.push_back({n, v});
  return {{"method", scope.method},
          {"path", scope.path},
          {"raw_path", scope.raw_path},
          {"query", scope.query_string},
          {"headers", headers},
          {"body", body},
          {"leaked", leaked}};
}

Message start_plain() { return asgi::response_start(200, {{"content-type", "text/plain"}}); }

asio::awaitable<void> app(Scope& scope, asgi::Receive receive, asgi::Send send) {
  Message request = co_await receive();
  // A value set by one request must not be seen by the next one on the connection.
  bool leaked = marker().get().has_value();
  marker().set(scope.path);
  if (scope.path == "/stream") {
    co_await send(start_plain());
    co_await send(asgi::response_body("one,", true));
    co_await send(asgi::response_body("", true));
    co_await send(asgi::response_body("two", false));
    Message after = co_await receive();
    co_await send(asgi::response_body(after.type));  // after completion: refused
  } else if (scope.path == "/nothing") {
    co_return;
  } else if (scope.path == "/body-first") {
    co_await send(asgi::response_body("x"));
  } else {
    co_await send(start_plain());
    co_await send(asgi::response_body(describe(scope, request.body, leaked).dump()));
  }
}

TEST(HttpHost, ScopeBodyKeepAliveAndNoLeakBetweenRequests) {
  HttpHost host(app);
  std::string raw =
      "POST /a%20b/c?x=1&y=%41 HTTP/1.1\r\nHost: h\r\nX-Thing: V\r\nContent-Length: 3\r\n\r\nabc"
      "GET /second HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  std::string out = exchange(host.port(), raw);
  std::size_t second = out.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << out;
  std::string first_body = out.substr(out.find("\r\n\r\n") + 4, second - out.find("\r\n\r\n") - 4);
  Json first = Json::parse(first_body);
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/a b/c");
  EXPECT_EQ(first["raw_path"], "/a%20b/c");
  EXPECT_EQ(first["query"], "x=1&y=%41");
  EXPECT_EQ(first["body"], "abc");
  EXPECT_EQ(first["headers"][1], Json({"x-thing", "V"}));
  Json next = Json::parse(out.substr(out.find("\r\n\r\n", second) + 4));
  EXPECT_EQ(next["path"], "/second");
  EXPECT_FALSE(next["leaked"].get<bool>());
}

TEST(HttpHost, StreamsChunkedAndRefusesMessagesOutOfOrder) {
  HttpHost host(app);
  std::string out =
      exchange(host.port(), "GET /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("Transfer-Encoding: chunked"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\n4\r\none,\r\n3\r\ntwo\r\n0\r\n\r\n"), std::string::npos) << out;
  // The refused message ended the request after its response was complete: nothing more.
  EXPECT_EQ(out.find("http.disconnect"), std::string::npos);
}

TEST(HttpHost, AnAppThatAnswersNothingOrOutOfOrderGets500) {
  HttpHost host(app);
  for (const char* path : {"/nothing", "/body-first"}) {
    std::string out = exchange(host.port(), std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << out;
  }
}

TEST(HttpHost, ProtocolErrorsNameTheExpectedMessage) {
  std::string seen;
  HttpHost host([&seen](Scope&, asgi::Receive, asgi::Send send) -> asio::awaitable<void> {
    try {
      co_await send(asgi::response_body("x"));
    } catch (const asgi::ProtocolError& e) {
      seen = e.what();
    }
    co_await send(asgi::response_start(204));
    co_await send(asgi::response_body(""));
  });
  std::string out = exchange(host.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 204", 0), 0u) << out;
  EXPECT_EQ(seen, "Expected ASGI message 'http.response.start', but got 'http.response.body'.");
}

}  // namespace
}  // namespace quorix::mcp::http_host
