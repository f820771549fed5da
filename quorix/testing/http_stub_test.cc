/*
 * Exercises the stub server over raw loopback sockets, checking both the bytes sent back and the
 * requests it recorded.
 */
#include "quorix/testing/http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorix::testing {
namespace {

// Sends raw bytes and reads until the peer closes.
std::string roundtrip(std::uint16_t port, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  std::string out;
  char buf[4096];
  // Reading stops only at end of stream, so each request must make the server close: "Connection:
  // close", a dropped connection or the server's shutdown.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

TEST(HttpStubServer, RecordsRequestsAndAnswersWithTheHandler) {
  HttpStubServer server([](const HttpRequest& r) {
    return HttpResponse{.status = 201, .body = "got " + r.body, .content_type = "text/plain",
                        .headers = {{"X-Echo", r.header("x-token")}}};
  });
  // The handler looks up "x-token" while the request sends "X-Token", which exercises the
  // case-insensitive match.
  std::string res = roundtrip(server.port(),
                              "POST /v3/api/x?market=a%2Bb&q=c+d HTTP/1.1\r\nHost: h\r\n"
                              "X-Token: t1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_NE(res.find("HTTP/1.1 201"), std::string::npos);
  EXPECT_NE(res.find("X-Echo: t1"), std::string::npos);
  EXPECT_NE(res.find("got abc"), std::string::npos);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v3/api/x");
  // "%2B" decodes to "+", while the bare "+" in "c+d" becomes a space.
  EXPECT_EQ(reqs[0].query_param("market"), "a+b");
  EXPECT_EQ(reqs[0].query_param("q"), "c d");
  EXPECT_EQ(reqs[0].query_param("none"), "");
  EXPECT_EQ(reqs[0].body, "abc");
}

TEST(HttpStubServer, DropsTheConnectionOnDemandAndStopsDespiteASlowAnswer) {
  auto server = std::make_unique<HttpStubServer>([](const HttpRequest& r) {
    HttpResponse out;
    if (r.path == "/drop") out.drop_connection = true;
    if (r.path == "/slow") out.delay = std::chrono::hours(1);
    return out;
  });
  // A dropped connection is closed without a byte written, so the client reads nothing.
  EXPECT_EQ(roundtrip(server->port(), "GET /drop HTTP/1.1\r\nHost: h\r\n\r\n"), "");
  std::thread slow([port = server->port()] {
    roundtrip(port, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  });
  while (server->request_count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server.reset();  // must not wait for the hour
  // The slow client returns because the destructor shut its socket down.
  slow.join();
}

}  // namespace
}  // namespace quorix::testing
