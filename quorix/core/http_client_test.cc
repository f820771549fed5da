/*
 * Exercises the client against local stub servers that record each request and answer with a
 * scripted status, body, delay or dropped connection. Each test starts its own server and calls
 * get, post_json or request. It then checks the Response, the recorded requests, or which
 * HttpError subclass was thrown. Time-outs are shown by answers held back longer than the limit,
 * and the last test runs is_secure_or_loopback over a table of URLs.
 */
#include "quorix/core/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "quorix/testing/backend_stub.h"
#include "quorix/testing/http_stub.h"

namespace quorix::core::http_client {
namespace {

using namespace std::chrono_literals;
using quorix::testing::HttpRequest;
using quorix::testing::HttpResponse;
using quorix::testing::HttpStubServer;

// Builds a stub answer with no extra headers and no delay.
HttpResponse answer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, GetSendsEncodedParamsAndHeaders) {
  HttpStubServer server([](const HttpRequest&) { return answer(200, "{\"ok\": true}"); });
  auto r =
      get(server.base_url() + "/v1/x?a=1", {{"device_code", "a b&c=d/é"}}, {{"X-Extra", "yes"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.json()["ok"], true);
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/x");
  EXPECT_EQ(reqs[0].query_param("a"), "1");
  EXPECT_EQ(reqs[0].query_param("device_code"), "a b&c=d/é");
  // Lookups here use a different letter case than the request was sent with.
  EXPECT_EQ(reqs[0].header("x-extra"), "yes");
}

// The second request is a POST with neither body nor json; it still goes out as POST with an empty
// body.
TEST(HttpClient, PostsJsonAndEmptyBodies) {
  HttpStubServer server([](const HttpRequest&) { return answer(201, "{}"); });
  auto r = post_json(server.base_url() + "/t", Json{{"session_id", "s-1"}}, {{"A", "b"}});
  EXPECT_EQ(r.status, 201);
  Request empty;
  empty.method = "POST";
  empty.url = server.base_url() + "/code";
  request(empty);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(quorix::core::json::parse(reqs[0].body), (Json{{"session_id", "s-1"}}));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("A"), "b");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "");
}

TEST(HttpClient, StatusErrorsAreTypedAndCarryTheResponse) {
  // 301 is included to show that a 3xx comes back as an answer rather than being followed, and
  // still fails raise_for_status.
  for (int status : {301, 404, 429, 500}) {
    HttpStubServer server([status](const HttpRequest&) {
      HttpResponse r = answer(status, "{\"message\": \"no\"}");
      if (status == 301) r.headers.push_back({"Location", "/elsewhere"});
      return r;
    });
    auto r = get(server.base_url() + "/x");
    EXPECT_EQ(r.status, status);
    try {
      r.raise_for_status();
      // Reached only when raise_for_status did not throw.
      ADD_FAILURE() << status;
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(e.response().body, "{\"message\": \"no\"}");
    }
    EXPECT_EQ(server.request_count(), 1u) << "redirects are not followed by default";
  }
}

// The same Request is sent twice; only with follow_redirects does the answer, and Response::url,
// come from "/to".
TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
  HttpStubServer server([](const HttpRequest& q) {
    if (q.path == "/from") {
      HttpResponse r = answer(302, "");
      r.headers.push_back({"Location", "/to"});
      return r;
    }
    return answer(200, "arrived");
  });
  Request req;
  req.url = server.base_url() + "/from";
  EXPECT_EQ(request(req).status, 302);
  req.follow_redirects = true;
  auto r = request(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "arrived");
  EXPECT_EQ(r.url, server.base_url() + "/to");
}

// The stub holds its answer for 3 s; with a 500 ms limit the idle clock in on_progress ends the
// wait long before it arrives.
TEST(HttpClient, SlowAnswerTimesOutPerPhase) {
  HttpStubServer server([](const HttpRequest&) {
    HttpResponse r = answer(200, "late");
    r.delay = 3s;
    return r;
  });
  // Without the limit the late answer would arrive; with it the wait ends in a time-out.
  EXPECT_THROW(get(server.base_url() + "/slow", {}, {}, 500ms), HttpTimeoutError);
}

// The per-phase limit is a generous 10 s, so only the 300 ms total limit against a 2 s delay can
// end this wait.
TEST(HttpClient, TotalLimitBoundsTheWholeExchange) {
  HttpStubServer server([](const HttpRequest&) {
    HttpResponse r = answer(200, "late");
    r.delay = 2s;
    return r;
  });
  Request req;
  req.url = server.base_url() + "/slow";
  req.timeout = 10s;
  req.total_timeout = 300ms;
  EXPECT_THROW(request(req), HttpTimeoutError);
}

TEST(HttpClient, RefusedConnectionIsAConnectError) {
  // A port that was just free: bind, read the port, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left at 0, so the kernel picks a free port, which getsockname reads back; after
  // close nothing listens there and the connect is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  EXPECT_THROW(get(url), ConnectError);
}

// The catch order matters: the subclasses are tried first, so only a plain HttpError passes.
TEST(HttpClient, DroppedConnectionIsNeitherConnectNorTimeout) {
  HttpStubServer server([](const HttpRequest&) {
    HttpResponse r;
    r.drop_connection = true;
    return r;
  });
  try {
    get(server.base_url() + "/drop");
    ADD_FAILURE() << "no error";
  } catch (const ConnectError&) {
    ADD_FAILURE() << "reported as connect error";
  } catch (const HttpTimeoutError&) {
    ADD_FAILURE() << "reported as time-out";
  } catch (const HttpError&) {
  }
}

// A TLS server whose certificate nobody trusts: the handshake fails, so no connection came
// about. A server that accepts and then says nothing stalls the handshake until the limit.
TEST(HttpClient, TlsFailuresAreConnectErrorsAndStallsTimeOut) {
  quorix::testing::backend_stub::UntrustedTlsServer untrusted;
  EXPECT_THROW(get(untrusted.base_url() + "/", {}, {}, 5s), ConnectError);
  EXPECT_GE(untrusted.connections(), 1u);

  quorix::testing::backend_stub::TricklingServer silent("", 1s);
  // substr(4) cuts the leading "http" so the URL becomes https, making the client start a TLS
  // handshake the server does not answer within 300 ms.
  const std::string url = "https" + silent.base_url().substr(4) + "/";
  EXPECT_THROW(get(url, {}, {}, 300ms), HttpTimeoutError);
  EXPECT_GE(silent.connections(), 1u);
}

TEST(HttpClient, OnlyHttpSchemesAreSpoken) {
  // Schemes other than http and https fail with HttpError.
  EXPECT_THROW(get("file:///etc/hostname"), HttpError);
  EXPECT_THROW(get("ftp://127.0.0.1/x"), HttpError);
}

TEST(HttpClient, BodyLimitStopsALargerAnswer) {
  HttpStubServer server([](const HttpRequest&) { return answer(200, std::string(5000, 'x')); });
  Request req;
  req.url = server.base_url() + "/big";
  req.max_body_bytes = 5000;
  // A body exactly at the limit is accepted; one byte under it must fail as HttpError carrying the
  // limit, not as a status error.
  EXPECT_EQ(request(req).body.size(), 5000u);
  req.max_body_bytes = 4999;
  try {
    request(req);
    FAIL() << "no error";
  } catch (const HttpStatusError&) {
    FAIL() << "reported as a status";
  } catch (const HttpError& e) {
    EXPECT_STREQ(e.what(), "response body larger than 4999 bytes");
  }
}

TEST(HttpClient, SecureOrLoopbackUrls) {
  struct Case {
    const char* url;
    bool expected;
  };
  // Where the host curl connects to differs from what the text seems to show, curl's parse
  // decides: a backslash before '@' stays in the user part, while '#' starts the fragment, leaving
  // the loopback address as host.
  for (const Case& c : std::initializer_list<Case>{
           {"https://zem.example.com/api", true},
           {"HTTPS://zem.example.com", true},
           {"http://127.0.0.1:8080/x", true},
           {"http://127.9.8.7/x", true},
           {"http://[::1]:99/x", true},
           {"http://localhost:3000", true},
           {"http://LocalHost./", true},
           {"http://zem.example.com/api", false},
           {"http://128.0.0.1/", false},
           {"http://localhost.evil.com/", false},
           {"http://127.0.0.1.evil.com/", false},
           {"http://127.0.0.1@evil.com/", false},
           {"http://127.0.0.1:80@evil.com/x", false},
           // curl reads a backslash as part of the user name here, not as a path start.
           {"http://127.0.0.1\\@evil.com/", false},
           {"http://127.0.0.1%2eevil.com/", false},
           {"http://evil.com\\@127.0.0.1/", true},
           {"http://127.0.0.1#@evil.com/", true},
           {"http://u:p@127.0.0.1/x", true},
           {"http://[::2]/", false},
           {"ftp://127.0.0.1/", false},
           {"file:///tmp/x", false},
           {"zem.example.com/api", false},
           {"", false},
       }) {
    EXPECT_EQ(is_secure_or_loopback(c.url), c.expected) << c.url;
  }
}

}  // namespace
}  // namespace quorix::core::http_client
