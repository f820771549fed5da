/*
 * Exercises the API-key access guard in two ways: behind a real HTTP host on a loopback port, and
 * by awaiting it directly with recorded send callbacks. The HTTP tests wrap echo_app, which
 * reports the scope entries and the request identity as seen before and after suspensions and from
 * the blocking pool. A reply therefore shows what the guard attached to each request.
 * Remote-verification tests point the guard at a KeyVerifyStub, count verification requests per
 * key, and age entries in the guard's success and failure caches. LogCapture hooks the
 * "quorix.mcp" logger so tests can assert on mode lines and warnings, and on keys never appearing
 * in the log.
 */
#include "quorix/mcp/access_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "quorix/core/async.h"
#include "quorix/core/log.h"
#include "quorix/mcp/context.h"
#include "quorix/mcp/http_host.h"
#include "quorix/testing/key_verify_stub.h"

namespace quorix::mcp::access_guard {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asgi::HeaderList;
using asgi::Message;
using asgi::Scope;
using ::testing::HasSubstr;
using ::testing::Not;

// Expected 401 body. Its byte length is 90: 24 for the opening brace, error field and comma, 39
// for the message field and comma, and 27 for the reason field and closing brace. Other tests
// check that size.
constexpr char kBody401[] =
    R"({"error":"Unauthorized","message":"Invalid or missing API Key","reason":"invalid_api_key"})";

// ---- a small blocking HTTP client -------------------------------------------------------

struct Reply {
  // Zero until a response has been read.
  int status = 0;
  // Header fields in the order received, so tests can check which headers appear and in what
  // order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Case-insensitive lookup returning the first match, or an empty string when the header is
  // absent, so an absent header and an empty value read alike.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, name)) return v;
    }
    return "";
  }
};

// Keeps one TCP connection open across requests, so a test can send several requests over one
// keep-alive connection and check that nothing carries over between them.
class Client {
 public:
  // Connects in the constructor; a refused connection throws here, before anything is sent.
  explicit Client(std::uint16_t port) : stream_(ioc_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    stream_.connect(ep);
  }
  Reply request(const std::string& target, const HeaderList& headers = {},
                const std::string& method = "GET") {
    // Version 11 means HTTP/1.1, so the connection stays open for the next request unless the
    // server closes it.
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    // insert rather than set keeps repeated names, which the tests need to send two Authorization
    // headers.
    for (const auto& [n, v] : headers) req.insert(n, v);
    // Sets Content-Length (zero for these bodiless requests) so the server knows where the request
    // ends.
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    // buffer_ is a member because a read may pull in bytes past this response; those bytes must
    // stay available for the next read on the same connection.
    http::read(stream_, buffer_, res);
    Reply out;
    out.status = res.result_int();
    // Copies every header, including framing headers the server adds such as content-length.
    for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
    out.body = res.body();
    return out;
  }

 private:
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// Opens a fresh connection per call, so consecutive get calls never share connection state.
Reply get(std::uint16_t port, const std::string& target, const HeaderList& headers = {}) {
  return Client(port).request(target, headers);
}

// ---- captured log lines ------------------------------------------------------------------

class LogCapture {
 public:
  // The old level is saved so the destructor can restore it.
  LogCapture() : logger_(core::log::get("quorix.mcp")), old_level_(logger_->level()) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // Level name then message, for example "info MCP Server ...". The tests match on that shape.
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    // Debug is needed because disconnect notices are logged at debug level.
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // Removes only this capture's sink and leaves any others attached.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  std::string text() {
    // Flushes first so lines written by other threads reach the stream before it is read.
    logger_->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// ---- an application that reports what it sees -------------------------------------------

std::string identity_text() {
  // "none" stands for no identity, so the result can travel as a plain string through
  // run_blocking.
  auto identity = context::mcp_request_ctx().get();
  return identity ? identity->to_json().dump() : "none";
}

// Inverse of identity_text: "none" becomes a null Json, and anything else is parsed back into the
// identity object.
Json as_identity(const std::string& text) { return text == "none" ? Json() : Json::parse(text); }

// Kept out of coroutine bodies: g++ 12 cannot take some string literals into a frame.
std::string echo_body(const Scope& scope, const std::string& before, const std::string& after,
                      const std::string& pool) {
  // Builds the reply that the HTTP tests parse.
  Json out = Json::object();
  out["entries"] = scope.entries;
  // If the identity read at the start differs from the one read after both waits and the pool hop,
  // the reply says so instead of showing either. A leak between interleaved requests therefore
  // shows up as a mismatch.
  out["identity"] = before == after ? as_identity(before) : Json("changed during the request");
  out["pool"] = as_identity(pool);
  return out.dump();
}

Message json_start() { return asgi::response_start(200, {{"content-type", "application/json"}}); }

std::chrono::milliseconds small_delay() {
  // One generator per thread, so threads never share its state; the delay is 0 to 4 ms.
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::chrono::milliseconds(rng() % 5);
}

// Answers 200 with {"entries": scope entries, "identity": identity seen by the request,
// "pool": identity seen on the blocking pool}, after short waits that let requests
// interleave on the loop.
asio::awaitable<void> echo_app(Scope& scope, asgi::Receive receive, asgi::Send send) {
  // Consumes the request message before answering.
  co_await receive();
  // This first read happens before any suspension.
  std::string before = identity_text();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(small_delay());
  co_await timer.async_wait(asio::use_awaitable);
  // Repeats the read on the blocking pool to check that the identity travels there too.
  std::string pool = co_await core::async::run_blocking([] { return identity_text(); });
  timer.expires_after(small_delay());
  co_await timer.async_wait(asio::use_awaitable);
  std::string after = identity_text();
  // A start followed by a single body without more_body makes a complete response.
  co_await send(json_start());
  co_await send(asgi::response_body(echo_body(scope, before, after, pool)));
}

// Each test starts its own guard and host and so gets its own port.
class GuardOverHttp : public ::testing::Test {
 protected:
  void start(const GuardOptions& options) {
    // The host serves the guard's app, so every request passes the guard before reaching echo_app.
    guard_ = std::make_unique<ApiKeyAccessGuard>(echo_app, options);
    host_ = std::make_unique<http_host::HttpHost>(guard_->as_app());
  }
  void TearDown() override {
    // The host is destroyed first so no request is still being served by a guard that is already
    // gone.
    host_.reset();
    guard_.reset();
  }
  // Valid only after start.
  std::uint16_t port() const { return host_->port(); }

  std::unique_ptr<ApiKeyAccessGuard> guard_;
  std::unique_ptr<http_host::HttpHost> host_;
};

// Checks the whole 401 answer: status, both headers and the exact body. `what` labels any failure.
void expect_401(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.status, 401) << what;
  EXPECT_EQ(r.header("content-type"), "application/json") << what;
  EXPECT_EQ(r.header("www-authenticate"), "Bearer realm=\"quorix-mcp\"") << what;
  EXPECT_EQ(r.body, kBody401) << what;
}

// ---- fixed-key mode ----------------------------------------------------------------------

TEST_F(GuardOverHttp, FixedKeyFromEverySourceAndTheExact401) {
  // Created before start so the mode line logged while the guard is built is captured.
  LogCapture log;
  const std::string key = "quorix-mcp-FixedKey0123456789abcdefghijklmnopqr";
  start({.api_key = key});
  EXPECT_THAT(log.text(), HasSubstr("info MCP Server 运行在固定 API Key 模式"));

  // Each admitted case presents the key where the guard looks. That is the query api_key (a later
  // duplicate is ignored), or an Authorization header using the Bearer word in any letter case
  // with surrounding blanks trimmed. Failing that, it is X-MCP-Proxy-Auth when Authorization holds
  // no bearer token.
  struct Case {
    std::string target;
    HeaderList headers;
  } admitted[] = {
      {"/sse?api_key=" + key, {}},
      {"/sse?x=1&api_key=" + key + "&api_key=other", {}},
      {"/sse", {{"Authorization", "Bearer " + key}}},
      {"/sse", {{"authorization", "bEaReR   " + key + "  "}}},
      {"/sse", {{"Authorization", "Basic dXNlcjpwdw=="}, {"Authorization", "Bearer " + key}}},
      {"/sse", {{"X-MCP-Proxy-Auth", "Bearer " + key}}},
      {"/sse", {{"X-MCP-Proxy-Auth", "Bearer " + key}, {"Authorization", "Basic x"}}},
  };
  // Each admitted request reaches the app with the key in the scope entries and the identity set
  // on both the loop and the pool. User id and email are null because fixed mode has no user data.
  for (const Case& c : admitted) {
    Reply r = get(port(), c.target, c.headers);
    ASSERT_EQ(r.status, 200) << c.target;
    Json body = Json::parse(r.body);
    EXPECT_EQ(body["entries"], Json({{"mcp_api_key", key}}));
    Json identity = {{"api_key", key}, {"user_id", nullptr}, {"email", nullptr}};
    EXPECT_EQ(body["identity"], identity);
    EXPECT_EQ(body["pool"], identity);
  }

  // Refused cases are: no key; a wrong query key, which wins over a correct header; an empty query
  // key; a key with one extra byte; a header without the Bearer word; the word with no token; and
  // paths that only resemble the pass-through prefix, lacking the slash or differing in letter
  // case.
  Case rejected[] = {
      {"/sse", {}},
      {"/sse?api_key=wrong", {{"Authorization", "Bearer " + key}}},
      {"/sse?api_key=", {}},
      {"/sse", {{"Authorization", "Bearer " + key + "x"}}},
      {"/sse", {{"Authorization", key}}},
      {"/sse", {{"Authorization", "Bearer"}}},
      {"/messages", {}},
      {"/Messages/x", {}},
  };
  for (const Case& c : rejected) expect_401(get(port(), c.target, c.headers), c.target);

  // The guard's own answer carries exactly its two headers plus the server's framing.
  Reply r = get(port(), "/sse");
  // The same 90 bytes as kBody401.
  EXPECT_EQ(r.body.size(), 90u);
  std::vector<std::string> names;
  for (const auto& [n, v] : r.headers)
    names.push_back(beast::iequals(n, "content-length") ? "" : n);
  names.erase(std::remove(names.begin(), names.end(), ""), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "www-authenticate"}));
  // No log line may contain the key, whether the request was admitted or refused.
  EXPECT_THAT(log.text(), Not(HasSubstr(key)));
}

TEST_F(GuardOverHttp, MessagePostsPassThroughWithoutIdentity) {
  // Paths under "/messages/" skip the key check: with no key sent, each still reaches the app with
  // empty entries and no identity on the loop or the pool.
  start({.api_key = "k"});
  for (const char* target : {"/messages/", "/messages/?session_id=1", "/messages/abc"}) {
    Reply r = get(port(), target);
    ASSERT_EQ(r.status, 200) << target;
    Json body = Json::parse(r.body);
    EXPECT_EQ(body["entries"], Json::object());
    EXPECT_TRUE(body["identity"].is_null());
    EXPECT_TRUE(body["pool"].is_null());
  }
}

TEST_F(GuardOverHttp, NoModeRejectsEverything) {
  // Default options and explicit empty strings both mean no mode is configured.
  for (GuardOptions options :
       {GuardOptions{}, GuardOptions{.api_key = "", .auth_verify_url = ""}}) {
    LogCapture log;
    start(options);
    // The warning is logged when the guard is constructed.
    EXPECT_THAT(log.text(), HasSubstr("warning MCP Server 未配置任何 API Key 鉴权！"));
    // Without a mode, even a supplied key is refused.
    expect_401(get(port(), "/sse?api_key=anything"), "no mode");
    expect_401(get(port(), "/sse"), "no mode");
    // The next start replaces guard_, so the host that uses the old guard is stopped first.
    host_.reset();
  }
}

// A path that climbs back out of "/messages/" is examined like any other, however its dots
// are written; names that merely contain dots still pass.
TEST_F(GuardOverHttp, DotSegmentsNeverPassUnexamined) {
  // Each climbing path must be treated as a guarded path: refused without a key, and admitted with
  // the key in its entries when one is given.
  start({.api_key = "K"});
  const char* climbing[] = {
      "/messages/../sse",
      "/messages/%2e%2e/sse",
      "/messages/%2E%2e/sse",
      "/messages/.%2e/sse",
      "/messages/./sse",
      "/messages/a/../../sse",
      "/messages/%252e%252e/sse",
      "/messages/..",
      "/messages/x/%2e",
      "/messages/..%2fsse",
      "/messages/..\\sse",
      "/messages/..%5Csse",
      "/messages/a\\..\\..\\sse",
      "/messages/..%255csse",
      "/messages/%2e%2e%252fsse",
      // Long segments are decoded too.
      "/messages/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN%252f..%252f..%252fsse",
      "/messages/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN%255c..%255c..%255csse",
  };
  for (const char* target : climbing) {
    expect_401(get(port(), target), target);
    // Entries holding the key show the request went through the check rather than the
    // pass-through.
    Reply r = get(port(), std::string(target) + "?api_key=K");
    ASSERT_EQ(r.status, 200) << target;
    EXPECT_EQ(Json::parse(r.body)["entries"], Json({{"mcp_api_key", "K"}})) << target;
  }
  // Dotted or backslashed names that do not form a "." or ".." segment after decoding stay
  // pass-through: admitted without a key, with empty entries.
  for (const char* target :
       {"/messages/a..b", "/messages/...", "/messages/.x", "/messages/x.", "/messages/a\\b",
        "/messages/x", "/messages/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN%252fx"}) {
    Reply r = get(port(), target);
    ASSERT_EQ(r.status, 200) << target;
    EXPECT_EQ(Json::parse(r.body)["entries"], Json::object()) << target;
  }
  // A single dot counts as a dot segment even when encoded in upper case.
  EXPECT_TRUE(detail::has_dot_segment("/a/%2E"));
  // Three dots form an ordinary name, not a dot segment.
  EXPECT_FALSE(detail::has_dot_segment("/messages/%2e%2e%2e"));
}

// Sends raw bytes and returns the status line of the answer.
std::string raw_status(std::uint16_t port, const std::string& raw) {
  // A raw socket sends the request bytes exactly as written, with no client-side formatting.
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(raw));
  std::string out;
  boost::system::error_code ec;
  // Reads until the server closes. The end-of-file error lands in ec instead of being thrown, so
  // this returns only after the server has closed the connection.
  asio::read(socket, asio::dynamic_buffer(out), ec);
  // Keeps only the status line.
  return out.substr(0, out.find("\r\n"));
}

TEST_F(GuardOverHttp, AQueryThatIsNotUtf8IsABadRequest) {
  start({.api_key = "K"});
  // The raw 0xFF byte in the query gives 400 whether or not a valid Authorization header is
  // present, so a valid header cannot rescue the request.
  for (const std::string& headers : {std::string(), std::string("Authorization: Bearer K\r\n")}) {
    EXPECT_EQ(raw_status(port(), "GET /sse?api_key=K&x=\xFF HTTP/1.1\r\nHost: h\r\n" + headers +
                                     "Connection: close\r\n\r\n"),
              "HTTP/1.1 400 Bad Request")
        << headers;
  }
}

// The guard answers on the head: a refused request's body is never waited for.
TEST_F(GuardOverHttp, ARefusedRequestIsAnsweredBeforeItsBody) {
  start({.api_key = "K"});
  // The million-byte body is never sent. A 401 status line, followed by the server closing the
  // connection, shows the guard answered from the head alone.
  EXPECT_EQ(raw_status(port(), "POST /sse HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n"),
            "HTTP/1.1 401 Unauthorized");
}

// ---- remote-verification mode -------------------------------------------------------------

testing::HttpResponse answer(int status, std::string body,
                             std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// Many requests presenting one unknown key at once cause one verification, whatever its
// outcome; a refusal is then remembered, so an immediate retry asks nobody.
TEST_F(GuardOverHttp, ConcurrentFirstRequestsOfOneKeyShareOneVerification) {
  // The stub answers after 300 ms, so all twelve clients arrive while the first verification is
  // still pending.
  testing::KeyVerifyStub stub;
  stub.set_answer("slow-good",
                  answer(200, R"({"valid": true, "user_id": 1})", std::chrono::milliseconds(300)));
  stub.set_answer("slow-bad", answer(200, R"({"valid": false})", std::chrono::milliseconds(300)));
  // A 500 from the verification address is expected to be refused like an explicit no.
  stub.set_answer("slow-broken", answer(500, "", std::chrono::milliseconds(300)));
  start({.auth_verify_url = stub.url()});
  struct Case {
    std::string key;
    int status;
  } cases[] = {{"slow-good", 200}, {"slow-bad", 401}, {"slow-broken", 401}};
  for (const Case& c : cases) {
    constexpr int kClients = 12;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        // Each thread opens its own connection; mismatches are counted atomically because the
        // threads run concurrently.
        if (get(port(), "/sse?api_key=" + c.key).status != c.status) ++wrong;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0) << c.key;
    // A follow-up request after the concurrent ones must give the same result, and the count below
    // shows it caused no new verification.
    EXPECT_EQ(get(port(), "/sse?api_key=" + c.key).status, c.status) << c.key;
    // Twelve concurrent requests plus the follow-up reached the stub exactly once, for a yes, a no
    // and a server error alike.
    EXPECT_EQ(stub.requests_for(c.key), 1u) << c.key;
  }
}

// The identity follows each request, not the thread: many requests with different keys
// interleave on the one loop thread (and hop to the blocking pool), and each sees its own.
// A thread-local identity would show other requests' keys here.
TEST_F(GuardOverHttp, ConcurrentRequestsEachSeeTheirOwnIdentity) {
  testing::KeyVerifyStub stub;
  constexpr int kUsers = 24;
  // Gives each of the 24 keys its own user id and address, so any identity mix-up is visible in
  // the reply.
  for (int i = 0; i < kUsers; ++i) {
    stub.add_key("key-" + std::to_string(i), "u_" + std::to_string(i),
                 "user" + std::to_string(i) + "@example.com");
  }
  start({.auth_verify_url = stub.url()});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kUsers; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "key-" + std::to_string(t);
      Json want = {{"api_key", key},
                   {"user_id", "u_" + std::to_string(t)},
                   {"email", "user" + std::to_string(t) + "@example.com"}};
      // One keep-alive connection per user, shared by the guarded and the pass-through requests.
      Client client(port());
      for (int i = 0; i < 15; ++i) {
        // Odd iterations also put the key in the query; both forms must yield the same identity.
        Reply r = client.request(i % 2 ? "/sse?api_key=" + key : "/sse",
                                 {{"Authorization", "Bearer " + key}});
        Json body = Json::parse(r.body);
        // A wrong status, or an identity other than this user's on the loop or the pool, counts as
        // one failure.
        if (r.status != 200 || body["identity"] != want || body["pool"] != want) ++failures;
        // The same connection, a pass-through request: nothing of the last one is left.
        Reply p = client.request("/messages/x");
        // The identity of the previous guarded request on this connection must not appear in the
        // pass-through request.
        if (!Json::parse(p.body)["identity"].is_null()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Positive answers are cached: one verification per key.
  for (int i = 0; i < kUsers; ++i) {
    EXPECT_LE(stub.requests_for("key-" + std::to_string(i)), 2u) << i;
  }
}

// Builds a stub answer; the delay defaults to zero.
testing::HttpResponse answer(int status, std::string body, std::chrono::milliseconds delay) {
  testing::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

TEST_F(GuardOverHttp, RemoteVerificationAnswersAndCache) {
  LogCapture log;
  testing::KeyVerifyStub stub;
  // "good" is answered as valid, with numeric user id 7 and an email.
  stub.add_key("good", 7, "a@example.com");
  // A valid answer with a string user id and no email, so the identity's email stays null.
  stub.set_answer("no-email", answer(200, R"({"valid": true, "user_id": "u_2"})"));
  // The address may carry a query of its own; the key is added to it.
  const std::string url = stub.url() + "?tenant=t1";
  // With both a fixed key and a verification address set, remote mode is chosen, and the fixed key
  // alone is refused, as checked at the end.
  start({.api_key = "good-fixed", .auth_verify_url = url});
  EXPECT_THAT(log.text(), HasSubstr("info MCP Server 运行在远程校验模式，校验地址: " + url));

  Reply r = get(port(), "/sse", {{"Authorization", "Bearer good"}});
  ASSERT_EQ(r.status, 200);
  Json body = Json::parse(r.body);
  // Comparing dumped strings pins the entry names, the values and their order.
  EXPECT_EQ(body["entries"].dump(),
            R"({"mcp_api_key":"good","mcp_user_id":7,"mcp_user_email":"a@example.com"})");
  EXPECT_EQ(body["identity"].dump(), R"({"api_key":"good","user_id":7,"email":"a@example.com"})");

  r = get(port(), "/sse?api_key=no-email");
  ASSERT_EQ(r.status, 200);
  // user_id keeps the type it had in the answer: a string here, a number above.
  EXPECT_EQ(Json::parse(r.body)["identity"].dump(),
            R"({"api_key":"no-email","user_id":"u_2","email":null})");

  // Within the cache lifetime: no second request. The request carried the key both ways.
  EXPECT_EQ(get(port(), "/sse?api_key=good").status, 200);
  // The third request for "good" was served from the cache.
  EXPECT_EQ(stub.requests_for("good"), 1u);
  auto sent = stub.server().requests();
  // The verification request carried the key both as the X-MCP-API-Key header and as the api_key
  // query parameter, kept the address's own tenant parameter, and used GET.
  EXPECT_EQ(sent[0].header("X-MCP-API-Key"), "good");
  EXPECT_EQ(sent[0].query_param("api_key"), "good");
  EXPECT_EQ(sent[0].query_param("tenant"), "t1");
  EXPECT_EQ(sent[0].method, "GET");

  // An aged entry is not used: the next request asks again.
  guard_->_verify_cache.at("good").first = 0;
  EXPECT_EQ(get(port(), "/sse?api_key=good").status, 200);
  EXPECT_EQ(stub.requests_for("good"), 2u);

  // The fixed key alone does not pass in this mode.
  expect_401(get(port(), "/sse?api_key=good-fixed"), "fixed key in remote mode");
  // None of these outcomes logs a warning.
  EXPECT_THAT(log.text(), Not(HasSubstr("warning")));
}

TEST_F(GuardOverHttp, RemoteVerificationRejectsAnythingButAnUnambiguousYes) {
  LogCapture log;
  testing::KeyVerifyStub stub;
  struct Case {
    std::string key;
    testing::HttpResponse response;
    // warns marks answers that cannot be read as a JSON object (an array, or HTML); these are
    // logged. The other refusals log nothing.
    bool warns;
  } cases[] = {
      {"k-false", answer(200, R"({"valid": false, "user_id": 1})"), false},
      {"k-absent", answer(200, R"({"user_id": 1})"), false},
      {"k-text-false", answer(200, R"({"valid": "false"})"), false},
      {"k-one", answer(200, R"({"valid": 1, "user_id": 7})"), false},
      {"k-201", answer(201, R"({"valid": true})"), false},
      {"k-500", answer(500, R"({"valid": true})"), false},
      {"k-array", answer(200, R"([{"valid": true}])"), true},
      {"k-html", answer(200, "<html>ok</html>"), true},
  };
  // Only an HTTP 200 whose JSON object sets valid to the boolean true admits. False, an absent
  // field, the string "false", the number 1, status 201 and status 500 are all refused.
  for (const Case& c : cases) stub.set_answer(c.key, c.response);
  start({.auth_verify_url = stub.url()});
  for (const Case& c : cases) {
    std::string before = log.text();
    expect_401(get(port(), "/sse?api_key=" + c.key), c.key);
    // Only log lines written during this key's request are examined.
    std::string added = log.text().substr(before.size());
    if (c.warns) {
      EXPECT_THAT(added, HasSubstr("warning 远程校验 API Key 失败: ")) << c.key;
    } else {
      EXPECT_EQ(added, "") << c.key;
    }
    // A refusal or failure is remembered for a few seconds: no second request meanwhile.
    expect_401(get(port(), "/sse?api_key=" + c.key), c.key);
    // The repeat was answered from the failure cache.
    EXPECT_EQ(stub.requests_for(c.key), 1u) << c.key;
    // Once it has aged, the next request asks again.
    ASSERT_TRUE(guard_->_failed_cache.count(c.key)) << c.key;
    // Setting the failure entry to zero ages it, so the next request asks the stub again.
    guard_->_failed_cache.at(c.key) = 0;
    expect_401(get(port(), "/sse?api_key=" + c.key), c.key);
    EXPECT_EQ(stub.requests_for(c.key), 2u) << c.key;
    // A refusal never creates a success cache entry.
    EXPECT_FALSE(guard_->_verify_cache.count(c.key));
  }
  // Refusals of very long keys are not remembered (the table's memory stays bounded).
  const std::string long_key(detail::FAILED_VERIFY_KEY_MAX + 1, 'k');
  for (int i = 0; i < 2; ++i) expect_401(get(port(), "/sse?api_key=" + long_key), "long key");
  EXPECT_EQ(stub.requests_for(long_key), 2u);
  EXPECT_FALSE(guard_->_failed_cache.count(long_key));
  // An empty or missing key never reaches the verification address.
  expect_401(get(port(), "/sse"), "no key");
  expect_401(get(port(), "/sse", {{"Authorization", "Bearer "}}), "empty key");
  // Neither a missing key nor an empty bearer token produced a verification request.
  EXPECT_EQ(stub.requests_for(""), 0u);
}

// A key is outside input: line breaks in it must not reach the verification request as
// extra header lines or a second request.
TEST_F(GuardOverHttp, KeyWithLineBreaksNeverReachesTheVerificationAddress) {
  testing::KeyVerifyStub stub;
  // "good" is a valid key, so only the appended control characters can cause the refusals below.
  stub.add_key("good", "u_1");
  start({.auth_verify_url = stub.url()});
  // A percent-encoded CR LF with a header, a blank line with a second request line, and a NUL
  // byte, each appended to the key.
  for (const char* target :
       {"/sse?api_key=good%0D%0AX-Injected:%201",
        "/sse?api_key=good%0D%0A%0D%0AGET%20/admin%20HTTP/1.1", "/sse?api_key=good%00"}) {
    expect_401(get(port(), target), target);
  }
  // Any request that did reach the stub must carry no injected header and use only the
  // verification path.
  for (const auto& request : stub.server().requests()) {
    EXPECT_EQ(request.header("X-Injected"), "");
    EXPECT_EQ(request.path, "/v1/mcp/verify-key");
  }
  // The stub received no request at all: such keys are refused before verification, and nothing is
  // cached for them.
  EXPECT_EQ(stub.server().request_count(), 0u);
  EXPECT_TRUE(guard_->_verify_cache.empty());
}

TEST_F(GuardOverHttp, SlowOrDownVerificationFailsClosedAndKeepsTheKeyOutOfTheLog) {
  LogCapture log;
  const std::string key = "quorix-mcp-secretSECRET";
  {
    testing::KeyVerifyStub slow;
    // The stub would answer yes only after 4.5 s.
    slow.set_answer(key, answer(200, R"({"valid": true})", std::chrono::milliseconds(4500)));
    start({.auth_verify_url = slow.url()});
    auto t0 = std::chrono::steady_clock::now();
    expect_401(get(port(), "/sse?api_key=" + key), "slow");
    auto took = std::chrono::steady_clock::now() - t0;
    // The guard refuses in under 4.4 s, before the stub's yes arrives, but no earlier than 2.9 s,
    // which bounds how long it waits.
    EXPECT_LT(took, std::chrono::milliseconds(4400));
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    // Stops the host before start replaces the guard.
    host_.reset();
  }
  std::string url;
  {
    // The stub is destroyed at the end of this block, so url points at a port nobody listens on.
    testing::KeyVerifyStub gone;
    url = gone.url();
  }
  start({.auth_verify_url = url});
  // An unreachable verification address also refuses.
  expect_401(get(port(), "/sse", {{"Authorization", "Bearer " + key}}), "down");
  std::string text = log.text();
  std::size_t warnings = 0;
  // Counts warning lines: one for the timeout and one for the unreachable address.
  for (std::size_t pos = 0;
       (pos = text.find("warning 远程校验 API Key 失败: ", pos)) != std::string::npos; ++pos) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u);
  // Neither the key nor a part of it appears in any log line.
  EXPECT_THAT(text, Not(HasSubstr(key)));
  EXPECT_THAT(text, Not(HasSubstr("secretSECRET")));
}

// ---- the guard called directly -----------------------------------------------------------

struct Recorder {
  // Every message passed to send, in order, including one whose send then fails.
  std::vector<Message> sent;
  bool fail_sends = false;
  asgi::Send send() {
    return [this](Message m) -> asio::awaitable<void> {
      sent.push_back(m);
      // Throws after recording, so a test sees which message was being written when the client
      // went away.
      if (fail_sends) throw asgi::ClientDisconnect("gone");
      co_return;
    };
  }
};

asgi::Receive no_receive() {
  // Each receive yields an http.request message with default fields.
  return []() -> asio::awaitable<Message> {
    Message m;
    m.type = "http.request";
    co_return m;
  };
}

// Minimal HTTP scope; type keeps Scope's default.
Scope http_scope(std::string path, std::string query = "", HeaderList headers = {}) {
  Scope s;
  s.path = std::move(path);
  s.query_string = std::move(query);
  s.headers = std::move(headers);
  return s;
}

TEST(GuardDirect, ExtractToken) {
  // Default options suffice because only token extraction is called.
  ApiKeyAccessGuard guard(
      [](Scope&, asgi::Receive, asgi::Send) -> asio::awaitable<void> { co_return; });
  // The query api_key wins over headers, and the first non-empty value is used; an empty value or
  // a bare name is skipped, and only the first "=" splits. Plus becomes a space, and
  // percent-escapes decode, in the parameter name too, though the name itself is case-sensitive.
  // An invalid byte, escaped in the query or raw in a header, is replaced rather than rejected.
  // The first Authorization carrying the Bearer word beats X-MCP-Proxy-Auth. A blank-only token
  // gives an empty string instead of falling through.
  struct Case {
    std::string query;
    HeaderList headers;
    std::optional<std::string> want;
  } cases[] = {
      {"", {}, std::nullopt},
      {"api_key=&api_key=K", {}, "K"},
      {"api_key=a+b", {}, "a b"},
      {"api_key=%41", {}, "A"},
      {"api_key=%E4%BD%A0", {}, "你"},
      {"api_key=%FF", {}, "\xEF\xBF\xBD"},
      {"a=1&&api_key&api_key=x=y", {}, "x=y"},
      {"api%5Fkey=K", {}, "K"},
      {"Api_Key=K", {}, std::nullopt},
      {"api_key=Q", {{"authorization", "Bearer H"}}, "Q"},
      {"", {{"authorization", "Basic abc"}, {"authorization", "Bearer K"}}, "K"},
      {"", {{"authorization", "BEARER   K  "}}, "K"},
      {"", {{"authorization", "Bearer"}}, std::nullopt},
      {"", {{"authorization", "Bearer \t "}, {"x-mcp-proxy-auth", "Bearer P"}}, ""},
      {"", {{"x-mcp-proxy-auth", "Bearer P"}, {"authorization", "Bearer A"}}, "A"},
      {"", {{"X-Mcp-Proxy-Auth", "bearer P"}}, "P"},
      {"", {{"authorization", "Bearer \xFFK"}}, "\xEF\xBF\xBDK"},
      // Only the blank may follow the word, and only letters fold.
      {"", {{"authorization", "bearer\tK"}}, std::nullopt},
      {"", {{"authorization", std::string("Bearer\0K", 8)}}, std::nullopt},
      {"", {{"authorization", "Bearer\x80K"}}, std::nullopt},
      {"", {{"authorization", "bEARER K"}}, "K"},
      {"", {{"authorization", "Beare\x12 K"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard._extract_token(http_scope("/sse", c.query, c.headers)), c.want) << c.query;
  }
  // A raw non-UTF-8 byte in the query string, by contrast, throws ValueError.
  EXPECT_THROW(guard._extract_token(http_scope("/sse", "api_key=\xFF")), ValueError);
}

struct AppScript {
  // What the app does after recording the key.
  std::function<asio::awaitable<void>(asgi::Send)> body;
  // The api key from the request context when the app started, or nullopt if none was set.
  std::optional<std::string> seen_key;
};

// Runs a fixed-key guard around an app that follows `script`; returns what the server saw.
std::exception_ptr run_guard(Recorder& server, AppScript& script, Scope scope) {
  // Fixed key "K". The app records the current key before running the script, so each case shows
  // whether the key was set while the app ran.
  ApiKeyAccessGuard guard(
      [&script](Scope&, asgi::Receive, asgi::Send send) -> asio::awaitable<void> {
        script.seen_key = context::get_current_api_key();
        co_await script.body(send);
      },
      {.api_key = "K"});
  try {
    // Exceptions from the guard are returned rather than thrown, so each case can compare the
    // error text.
    core::async::run_sync([&]() -> asio::awaitable<void> {
      co_await guard(scope, no_receive(), server.send());
      // Gone when the request is over, on every path.
      EXPECT_EQ(context::get_current_api_key(), std::nullopt);
    });
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(GuardDirect, CleanUpAfterTheApp) {
  // Sends only a response start, leaving the response open.
  auto start_only = [](asgi::Send send) -> asio::awaitable<void> {
    co_await send(asgi::response_start(200));
  };
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(asgi::Send)> body;
    bool send_fails;
    std::vector<std::string> want;  // type/more_body of each message the server saw
    std::string error;              // text of the error that propagates, "" for none
  };
  // After the app ends, a started response must be closed with one body message whose more_body is
  // false, whether the app threw or left its stream open. A complete response, or an app that
  // failed before starting, gets nothing added.
  std::vector<Case> cases = {
      {"start then ordinary error",
       [start_only](asgi::Send send) -> asio::awaitable<void> {
         co_await start_only(send);
         // The guard closes the started response, then lets this error propagate.
         throw ValueError("boom");
       },
       false,
       {"start", "body:false"},
       "boom"},
      {"streamed body left open",
       [start_only](asgi::Send send) -> asio::awaitable<void> {
         co_await start_only(send);
         // more_body true leaves the stream open, so the guard must close it.
         co_await send(asgi::response_body("x", true));
       },
       false,
       {"start", "body:true", "body:false"},
       ""},
      {"complete response",
       [start_only](asgi::Send send) -> asio::awaitable<void> {
         co_await start_only(send);
         // Already complete, so the guard adds nothing.
         co_await send(asgi::response_body("x"));
       },
       false,
       {"start", "body:absent"},
       ""},
      {"client disconnect",
       [start_only](asgi::Send send) -> asio::awaitable<void> { co_await start_only(send); },
       true,
       {"start", "body:false"},
       ""},
      {"protocol state error",
       [](asgi::Send) -> asio::awaitable<void> {
         // A ProtocolError raised before any start is swallowed: nothing is sent and nothing
         // propagates.
         throw asgi::ProtocolError("Expected ASGI message 'http.response.start', but got 'x'.");
         co_return;
       },
       false,
       {},
       ""},
      {"other runtime error",
       [](asgi::Send) -> asio::awaitable<void> {
         // Any other exception raised before the start propagates unchanged, and nothing is sent.
         throw std::runtime_error("Unexpected message");
         co_return;
       },
       false,
       {},
       "Unexpected message"},
  };
  for (Case& c : cases) {
    LogCapture log;
    Recorder server;
    // With fail_sends the start send throws ClientDisconnect. The guard still tries to close the
    // response, which is why both messages are recorded, then swallows the disconnect with a debug
    // line.
    server.fail_sends = c.send_fails;
    AppScript script{c.body, std::nullopt};
    std::exception_ptr error = run_guard(server, script, http_scope("/sse", "api_key=K"));
    // The key was set while the app ran, in every case.
    EXPECT_EQ(script.seen_key, "K") << c.name;
    std::vector<std::string> got;
    for (const Message& m : server.sent) {
      if (m.type == "http.response.start") {
        got.push_back("start");
      } else {
        got.push_back(std::string("body:") +
                      (m.more_body ? (*m.more_body ? "true" : "false") : "absent"));
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
    std::string text;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        text = e.what();
      }
    }
    EXPECT_EQ(text, c.error) << c.name;
    if (c.send_fails) {
      // Disconnects are logged at debug level, with the path.
      EXPECT_THAT(log.text(), HasSubstr("debug 客户端断开连接: /sse"));
    } else {
      // Only the mode line at construction; the app's failures add none.
      EXPECT_THAT(log.text(), Not(HasSubstr("debug"))) << c.name;
      EXPECT_THAT(log.text(), Not(HasSubstr("warning"))) << c.name;
    }
  }
}

TEST(GuardDirect, NonHttpEventsAndMessagePostsReachTheAppUntouched) {
  LogCapture log;
  // Non-HTTP scopes and pass-through posts must each reach the app exactly once.
  int calls = 0;
  std::vector<std::string> keys_seen;
  ApiKeyAccessGuard guard(
      [&](Scope& scope, asgi::Receive, asgi::Send send) -> asio::awaitable<void> {
        ++calls;
        keys_seen.push_back(context::get_current_api_key().value_or("none"));
        // None of these scopes gets entries from the guard.
        EXPECT_EQ(scope.entries, Json::object());
        co_await send(asgi::response_start(204));
        // A disconnect raised by the app during a pass-through post.
        if (scope.path == "/messages/gone") throw asgi::ClientDisconnect("gone");
      },
      {.api_key = "K"});
  Recorder server;
  core::async::run_sync([&]() -> asio::awaitable<void> {
    Scope ws = http_scope("/sse");
    ws.type = "websocket";
    Scope life;
    life.type = "lifespan";
    Scope post = http_scope("/messages/");
    Scope gone = http_scope("/messages/gone");
    // All four calls complete, so the guard swallowed the disconnect from the last one.
    for (Scope* s : {&ws, &life, &post, &gone}) co_await guard(*s, no_receive(), server.send());
  });
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(keys_seen, std::vector<std::string>(4, "none"));
  // The server's own send: no closing body is added by the guard.
  EXPECT_EQ(server.sent.size(), 4u);
  EXPECT_THAT(log.text(), HasSubstr("debug 客户端在 POST /messages/ 时断开连接，已忽略"));
}

TEST(GuardDirect, AQueryThatIsNotUtf8ReachesTheServerAsAFailure) {
  ApiKeyAccessGuard guard(
      [](Scope&, asgi::Receive, asgi::Send) -> asio::awaitable<void> {
        ADD_FAILURE() << "app called";
        co_return;
      },
      {.api_key = "K"});
  Recorder server;
  // The raw 0xFF byte makes extraction throw before the app runs or anything is sent.
  Scope s = http_scope("/sse", "api_key=K&x=\xFF");
  EXPECT_THROW(core::async::run_sync([&]() -> asio::awaitable<void> {
                 co_await guard(s, no_receive(), server.send());
               }),
               ValueError);
  // The error reaches the caller with nothing sent; over HTTP the host answers 400, as tested
  // above.
  EXPECT_TRUE(server.sent.empty());
}

TEST(GuardDirect, The401AnswerIsTwoExactMessages) {
  Recorder server;
  core::async::run_sync([&]() -> asio::awaitable<void> {
    // Static, so no guard instance is needed.
    co_await ApiKeyAccessGuard::_send_401(http_scope("/sse"), server.send());
  });
  ASSERT_EQ(server.sent.size(), 2u);
  EXPECT_EQ(server.sent[0].type, "http.response.start");
  EXPECT_EQ(server.sent[0].status, 401);
  // 25 is the length of the www-authenticate value: 6 for the word Bearer, 1 blank, 7 for realm="
  // , 10 for quorix-mcp and 1 for the closing quote.
  EXPECT_EQ(server.sent[0].headers[1].second.size(), 25u);
  EXPECT_EQ(server.sent[1].type, "http.response.body");
  EXPECT_EQ(server.sent[1].body, kBody401);
  EXPECT_EQ(server.sent[1].body.size(), 90u);
  // The body goes in one message, with more_body left unset rather than false.
  EXPECT_EQ(server.sent[1].more_body, std::nullopt);
}

TEST(GuardDirect, A401WriteFailurePropagates) {
  // Default options configure no mode, so every request is refused.
  ApiKeyAccessGuard guard([](Scope&, asgi::Receive, asgi::Send) -> asio::awaitable<void> {
    ADD_FAILURE() << "app called";
    co_return;
  });
  Recorder server;
  server.fail_sends = true;
  Scope s = http_scope("/sse");
  // The failed start write is not swallowed: ClientDisconnect reaches the caller.
  EXPECT_THROW(core::async::run_sync([&]() -> asio::awaitable<void> {
                 co_await guard(s, no_receive(), server.send());
               }),
               asgi::ClientDisconnect);
  // Once the start fails, the body is not attempted.
  ASSERT_EQ(server.sent.size(), 1u);
  EXPECT_EQ(server.sent[0].status, 401);
  EXPECT_EQ(server.sent[0].headers,
            (HeaderList{{"content-type", "application/json"},
                        {"www-authenticate", "Bearer realm=\"quorix-mcp\""}}));
}

struct VerifyOutcome {
  // Set when _verify_remote returned.
  std::optional<Json> answer;
  // Set when it ended with operation_aborted.
  bool cancelled = false;
  // Set by the spawn completion handler, whatever the outcome.
  bool done = false;
};

asio::awaitable<void> verify_into(ApiKeyAccessGuard& guard, std::string key, VerifyOutcome* out) {
  try {
    // Any system_error is caught, and cancelled is set only for operation_aborted. Other
    // exceptions go to the completion handler, which ignores them and only marks done.
    out->answer = co_await guard._verify_remote(key);
  } catch (const boost::system::system_error& e) {
    out->cancelled = e.code() == asio::error::operation_aborted;
  }
}

// Suspends on a timer so other coroutines on the same executor can run meanwhile.
asio::awaitable<void> pause_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// The request that verifies a key is cancelled while another waits for its outcome: the
// cancellation reaches only the first; the waiting one verifies the key itself.
asio::awaitable<void> cancel_the_verifying_request(ApiKeyAccessGuard& guard,
                                                   const testing::KeyVerifyStub& stub,
                                                   VerifyOutcome* first, VerifyOutcome* second) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal signal;
  // Only the first coroutine is bound to the signal, so the cancellation can reach no other.
  asio::co_spawn(ex, verify_into(guard, "k", first),
                 asio::bind_cancellation_slot(signal.slot(),
                                              [first](std::exception_ptr) { first->done = true; }));
  while (stub.requests_for("k") == 0) co_await pause_ms(5);
  // Started once the stub has seen the first request, so the second finds a verification in flight
  // and waits on it.
  asio::co_spawn(ex, verify_into(guard, "k", second),
                 [second](std::exception_ptr) { second->done = true; });
  // Gives the second coroutine time to start waiting before the cancel.
  co_await pause_ms(50);
  signal.emit(asio::cancellation_type::terminal);
  while (!first->done || !second->done) co_await pause_ms(5);
}

TEST(GuardDirect, AWaiterVerifiesItselfWhenTheVerifyingRequestIsCancelled) {
  testing::KeyVerifyStub stub;
  // Delayed 500 ms, so the verification is still pending when the first request is cancelled about
  // 50 ms after the second starts.
  stub.set_answer("k",
                  answer(200, R"({"valid": true, "user_id": 3})", std::chrono::milliseconds(500)));
  ApiKeyAccessGuard guard(
      [](Scope&, asgi::Receive, asgi::Send) -> asio::awaitable<void> { co_return; },
      {.auth_verify_url = stub.url()});
  VerifyOutcome first;
  VerifyOutcome second;
  // run_sync drives the whole scenario to completion.
  core::async::run_sync([&] { return cancel_the_verifying_request(guard, stub, &first, &second); });
  EXPECT_TRUE(first.cancelled);
  ASSERT_TRUE(second.answer);
  EXPECT_EQ((*second.answer)["user_id"], 3);
  // Two requests: the cancelled one and the waiter's own.
  EXPECT_EQ(stub.requests_for("k"), 2u);
  // A cancelled verification is not recorded as a failure.
  EXPECT_FALSE(guard._failed_cache.count("k"));
}

TEST(FixedApiKeyAuthProvider, VerifiesTheOneKey) {
  FixedApiKeyAuthProvider provider("K");
  auto ok = core::async::run_sync([&] { return provider.verify_token("K"); });
  ASSERT_TRUE(ok);
  // A match yields an access token holding the key, "default" and the single scope "quorix:mcp".
  EXPECT_EQ(*ok, (access_token::AccessToken{"K", "default", {"quorix:mcp"}}));
  // An empty key, a different letter case, a trailing blank and a doubled key are all refused.
  for (const char* other : {"", "k", "K ", "KK"}) {
    EXPECT_EQ(core::async::run_sync([&] { return provider.verify_token(other); }), std::nullopt);
  }
}

// Keys are compared word by word: a difference anywhere (first word, a later word, the bytes
// past the last whole word) or a length off by one refuses.
TEST(FixedApiKeyAuthProvider, ADifferenceAnywhereInALongKeyRefuses) {
  const std::string key = "0123456789abcdefghijk";  // two whole words and five bytes
  FixedApiKeyAuthProvider provider(key);
  EXPECT_TRUE(core::async::run_sync([&] { return provider.verify_token(key); }));
  std::vector<std::string> others;
  // Positions 0 and 7 lie in the first 8-byte word, 8 and 15 in the second, 16 and 20 in the five
  // trailing bytes. Flipping the lowest bit changes one byte in each copy.
  for (std::size_t at : {0u, 7u, 8u, 15u, 16u, 20u}) {
    std::string other = key;
    other[at] = static_cast<char>(other[at] ^ 0x01);
    others.push_back(other);
  }
  // One byte short, then one byte long.
  others.push_back(key.substr(0, key.size() - 1));
  others.push_back(key + "k");
  // Same length, but every byte is zero.
  others.push_back(std::string(key.size(), '\0'));
  for (const std::string& other : others) {
    EXPECT_EQ(core::async::run_sync([&] { return provider.verify_token(other); }), std::nullopt)
        << other;
  }
}

}  // namespace
}  // namespace quorix::mcp::access_guard
