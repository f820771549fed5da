/*
 * Starts real HttpHost instances on loopback ports and talks to them in raw HTTP bytes. It checks
 * the Scope the application sees, streaming, messages sent out of order, and each limit in
 * HostOptions. The shared app routes by path to drive the response state machine. CountingApp
 * counts calls and body reads, so tests can show when the host answers without calling the
 * application or reading the body. RawClient reads under a 20 s deadline, so a missing close fails
 * a test instead of hanging it, and the descriptor test reruns itself in a child process.
 */
#include "quorix/mcp/http_host.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "quorix/core/task_context.h"
#include "quorix/testing/processes.h"


namespace quorix::mcp::http_host {
namespace {

namespace asio = boost::asio;
using asgi::Message;
using asgi::Scope;

// Sends raw request bytes and returns everything the server wrote until it closed.
std::string exchange(std::uint16_t port, const std::string& raw) {
  // A blocking client on its own io_context; the synchronous calls need no run.
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(raw));
  std::string out;
  boost::system::error_code ec;
  // Reads until the server closes; the end-of-file error is expected and dropped, so the result is
  // everything the server wrote.
  asio::read(socket, asio::dynamic_buffer(out), ec);
  return out;
}

// A request-scoped value the app sets, used to show that a value set in one request is absent in
// the next.
const core::ContextVar<std::string>& marker() {
  static const core::ContextVar<std::string> var("test_marker");
  return var;
}

asio::awaitable<void> app(Scope& scope, asgi::Receive receive, asgi::Send send);

// Echoes the Scope fields and the body as JSON, so tests can assert on exactly what the host
// built.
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

// g++ 12 takes asio's recycled coroutine frames for a mismatched new/delete here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> app(Scope& scope, asgi::Receive receive, asgi::Send send) {
  // Every route reads first, so the body is consumed and the connection can stay alive.
  Message request = co_await receive();
  // A value set by one request must not be seen by the next one on the connection.
  bool leaked = marker().get().has_value();
  // Set after the check, so the next request on the connection would see it if its task shared
  // this one's context.
  marker().set(scope.path);
  if (scope.path == "/stream") {
    co_await send(start_plain());
    co_await send(asgi::response_body("one,", true));
    // An empty middle message must produce no chunk on the wire.
    co_await send(asgi::response_body("", true));
    co_await send(asgi::response_body("two", false));
    // The response is complete, so this yields http.disconnect at once instead of waiting.
    Message after = co_await receive();
    // A body message after the end throws ProtocolError, which ends the app. The response was
    // already written, so the client sees nothing of it.
    co_await send(asgi::response_body(after.type));  // after completion: refused
  } else if (scope.path == "/nothing") {
    // Returns without any response, so the host answers 500.
    co_return;
  } else if (scope.path == "/body-first") {
    // A body before the start throws ProtocolError, uncaught here; nothing was sent, so the host
    // answers 500.
    co_await send(asgi::response_body("x"));
  } else {
    co_await send(start_plain());
    co_await send(asgi::response_body(describe(scope, request.body, leaked).dump()));
  }
}
#pragma GCC diagnostic pop

TEST(HttpHost, ScopeBodyKeepAliveAndNoLeakBetweenRequests) {
  HttpHost host(app);
  // Two pipelined requests in one write. The second head already sits in the buffer after the
  // first body, and its Connection: close makes the server close after answering it.
  std::string raw =
      "POST /a%20b/c?x=1&y=%41 HTTP/1.1\r\nHost: h\r\nX-Thing: V\r\nContent-Length: 3\r\n\r\nabc"
      "GET /second HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  std::string out = exchange(host.port(), raw);
  // Searching from offset 1 skips the first status line and finds the second response.
  std::size_t second = out.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << out;
  std::string first_body = out.substr(out.find("\r\n\r\n") + 4, second - out.find("\r\n\r\n") - 4);
  Json first = Json::parse(first_body);
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/a b/c");
  EXPECT_EQ(first["raw_path"], "/a%20b/c");
  EXPECT_EQ(first["query"], "x=1&y=%41");
  EXPECT_EQ(first["body"], "abc");
  // Index 1 because Host comes first; the name is lowered while the value keeps its case.
  EXPECT_EQ(first["headers"][1], Json({"x-thing", "V"}));
  Json next = Json::parse(out.substr(out.find("\r\n\r\n", second) + 4));
  EXPECT_EQ(next["path"], "/second");
  // The second request runs in a fresh task, so it cannot see the marker the first one set.
  EXPECT_FALSE(next["leaked"].get<bool>());
}

TEST(HttpHost, StreamsChunkedAndRefusesMessagesOutOfOrder) {
  HttpHost host(app);
  std::string out =
      exchange(host.port(), "GET /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("Transfer-Encoding: chunked"), std::string::npos) << out;
  // Chunk sizes are hex lengths: 4 for "one," and 3 for "two", then the zero chunk, with nothing
  // for the empty middle message.
  EXPECT_NE(out.find("\r\n\r\n4\r\none,\r\n3\r\ntwo\r\n0\r\n\r\n"), std::string::npos) << out;
  // The refused message ended the request after its response was complete: nothing more.
  EXPECT_EQ(out.find("http.disconnect"), std::string::npos);
}

TEST(HttpHost, AnAppThatAnswersNothingOrOutOfOrderGets500) {
  HttpHost host(app);
  for (const char* path : {"/nothing", "/body-first"}) {
    // No Connection: close is needed, because the host closes after any answer of its own.
    std::string out = exchange(host.port(), std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << out;
  }
}

TEST(HttpHost, ProtocolErrorsNameTheExpectedMessage) {
  std::string seen;
  // The refused message leaves the phase at kIdle, so the app can still start a proper response
  // afterwards.
  HttpHost host([&seen](Scope&, asgi::Receive, asgi::Send send) -> asio::awaitable<void> {
    try {
      co_await send(asgi::response_body("x"));
    } catch (const asgi::ProtocolError& e) {
      seen = e.what();
    }
    // A 204 with an empty last body is written as one whole response.
    co_await send(asgi::response_start(204));
    co_await send(asgi::response_body(""));
  });
  std::string out = exchange(host.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 204", 0), 0u) << out;
  EXPECT_EQ(seen, "Expected ASGI message 'http.response.start', but got 'http.response.body'.");
}


// ---- limits ------------------------------------------------------------------------------

// A plain client socket whose reads give up after 20 s, so a server that never answers or
// never closes fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    // SO_RCVTIMEO makes a blocked recv return -1 after 20 s.
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect closes the socket, so ok() reports the failure.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(); }

  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void write(const std::string& data) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Everything until the server closes; `closed` is false when the read deadline ran out.
  std::string read_all(bool* closed) {
    std::string out;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      *closed = n == 0 || errno == ECONNRESET;
      return out;
    }
  }
  // Reads until `marker` has arrived (or the server closed, or the deadline ran out).
  std::string read_until(const std::string& marker) {
    std::string out;
    char c;
    while (out.find(marker) == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out.push_back(c);
    return out;
  }
  // True when nothing has arrived yet and the connection is still open.
  bool nothing_yet() {
    char c;
    // A non-blocking peek: EAGAIN means open and empty, while data gives 1 and a close gives 0,
    // both false.
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
};

Message start_with(int status) {
  return asgi::response_start(status, {{"content-type", "text/plain"}});
}

// Answers 200 with the type of the first message it received (or "-" when it read none).
struct CountingApp {
  // The counters sit behind shared_ptr, so the lambda's copies held by the host and the test read
  // the same values.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> receives = std::make_shared<std::atomic<int>>(0);
  bool read_body = true;
  int status = 200;

  asgi::App app() const {
    return [calls = calls, receives = receives, read = read_body, code = status](
               Scope&, asgi::Receive receive, asgi::Send send) -> asio::awaitable<void> {
      ++*calls;
      std::string got = "-";
      if (read) {
        ++*receives;
        Message m = co_await receive();
        // For example "http.request:abc", or "http.disconnect:" when the body read failed.
        got = m.type + ":" + m.body;
      }
      co_await send(start_with(code));
      co_await send(asgi::response_body(got));
    };
  }
};

// Polls every 10 ms for up to 2000 rounds, about 20 s, then reports the condition one last time.
bool wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(HttpHostLimits, SilentHalfSentAndIdleClientsAreCutOff) {
  using namespace std::chrono_literals;
  CountingApp counting;
  // Short header and idle timeouts, so every case closes well within RawClient's 20 s deadline.
  HttpHost host(counting.app(), {.header_timeout = 300ms, .idle_timeout = 300ms});
  struct Case {
    std::string name;
    std::string sent;
    bool answered;
  } cases[] = {
      {"silent", "", false},
      {"half a head", "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: 1", false},
      {"kept alive, then idle", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"kept alive, then half a head",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /second HTTP/1.1\r\nHost:", true},
  };
  // Each case gets its own connection, and each must end with the server closing and at most one
  // 200.
  for (const Case& c : cases) {
    RawClient client(host.port());
    ASSERT_TRUE(client.ok());
    if (!c.sent.empty()) client.write(c.sent);
    bool closed = false;
    std::string out = client.read_all(&closed);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0) == 0, c.answered) << c.name << ": " << out;
    EXPECT_EQ(out.find("HTTP/1.1 200", 1), std::string::npos) << c.name;
  }
  // Only the two kept-alive cases delivered a complete head, so only they reached the application.
  EXPECT_EQ(counting.calls->load(), 2);
  // The count drops on the loop thread after the client has seen the close, so it is polled.
  EXPECT_TRUE(wait_for([&] { return host.stats().open_connections == 0; }));
}

TEST(HttpHostLimits, ABodyThatStopsComingEndsTheRequest) {
  using namespace std::chrono_literals;
  CountingApp counting;
  HttpHost host(counting.app(), {.body_timeout = 300ms});
  RawClient client(host.port());
  // The request promises 10 bytes but sends 3, so the body read times out after 300 ms.
  client.write("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  bool closed = false;
  std::string out = client.read_all(&closed);
  EXPECT_TRUE(closed);
  // The failed read marks the exchange broken, so the app's send throws ClientDisconnect and the
  // host closes without writing anything.
  EXPECT_EQ(out, "");
  EXPECT_EQ(counting.receives->load(), 1);
}

TEST(HttpHostLimits, TheHeadDecidesBeforeAnyBodyIsRead) {
  // Answers 401 without ever calling receive.
  CountingApp refusing{.read_body = false, .status = 401};
  CountingApp reading;
  // A small body limit for the 413 case, and a 2048-byte head limit that the 4096-byte header
  // overruns.
  HttpHost refuse(refusing.app(), {.body_limit = 1000, .header_limit = 2048});
  HttpHost accept(reading.app());
  struct Case {
    std::string name;
    HttpHost& host;
    std::string sent;
    std::string want_start;
    std::string want_body;
  } cases[] = {
      // Answered on its head alone; the promised body never comes and is never waited for.
      {"refused before its body", refuse,
       "POST /sse HTTP/1.1\r\nHost: h\r\nContent-Length: 900\r\n\r\n", "HTTP/1.1 401", "-"},
      {"body over the limit", refuse,
       "POST /sse HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 413", ""},
      {"head over the limit", refuse,
       "GET /sse HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431", ""},
      {"malformed", refuse, "GET /sse HTTP/1.1\r\nHost h\r\n\r\n", "HTTP/1.1 400", ""},
      {"body read on demand", accept,
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       "HTTP/1.1 200", "http.request:abc"},
      // Larger than the head buffer: the body streams through it.
      {"large body", accept,
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" +
           std::string(100000, 'b'),
       "HTTP/1.1 200", "http.request:" + std::string(100000, 'b')},
  };
  for (const Case& c : cases) {
    RawClient client(c.host.port());
    client.write(c.sent);
    bool closed = false;
    std::string out = client.read_all(&closed);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(out.rfind(c.want_start, 0), 0u) << c.name << ": " << out;
    if (!c.want_body.empty()) {
      EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), c.want_body) << c.name;
    }
  }
  // Only the first case reached the application; the 413, 431 and 400 answers came from the host
  // at the head.
  EXPECT_EQ(refusing.calls->load(), 1);
  // The 401 went out with the 900 promised bytes never read, and the unread body then closed the
  // connection.
  EXPECT_EQ(refusing.receives->load(), 0);
}

TEST(HttpHostLimits, ExpectContinueIsAnsweredWhenTheBodyIsWanted) {
  CountingApp reading;
  HttpHost host(reading.app());
  RawClient client(host.port());
  client.write(
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"
      "Connection: close\r\n\r\n");
  // The interim answer arrives only because the app called receive; reading only up to the blank
  // line leaves the real response unread.
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.write("hi");
  bool closed = false;
  std::string out = client.read_all(&closed);
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "http.request:hi");
}

TEST(HttpHostLimits, ConnectionCapHoldsFurtherClientsUntilOneCloses) {
  CountingApp counting{.read_body = false};
  HttpHost host(counting.app(), {.max_connections = 2});
  RawClient a(host.port());
  RawClient b(host.port());
  // a and b connect without sending anything and are counted once the loop accepts them.
  ASSERT_TRUE(wait_for([&] { return host.stats().open_connections == 2; }));
  RawClient c(host.port());
  ASSERT_TRUE(c.ok());  // waits in the listen queue
  c.write("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After 200 ms c still has no answer, because the accept loop is parked until a slot frees.
  EXPECT_TRUE(c.nothing_yet());
  EXPECT_EQ(host.stats().open_connections, 2u);
  // a's close ends its head read, which frees a slot and wakes the accept loop to take c.
  a.close();
  bool closed = false;
  std::string out = c.read_all(&closed);
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
}

// Runs in a child process (it lowers the descriptor limit): with every descriptor in use
// the accept loop backs off instead of spinning, and serves again once descriptors free up.
TEST(HttpHostLimits, DescriptorExhaustionBacksOffAndRecovers) {
  if (std::getenv("QUORIX_HOST_FD_CHILD") != nullptr) {
    CountingApp counting{.read_body = false};
    HttpHost host(counting.app());
    {
      // One whole exchange first, so that whatever the serving thread opens on its first
      // request is open before the descriptors are counted.
      RawClient warm(host.port());
      ASSERT_TRUE(warm.ok()) << std::strerror(errno);
      warm.write("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      bool closed = false;
      ASSERT_EQ(warm.read_all(&closed).rfind("HTTP/1.1 200", 0), 0u);
    }
    std::size_t open = 0;
    // Counts this process's open descriptors through /proc.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++open;
    }
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Leaves 32 descriptors of headroom, which the filler loop then uses up.
    limit.rlim_cur = open + 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> fillers;
    while (true) {
      // Opens /dev/null until the limit is hit; EMFILE confirms that the descriptor limit is what
      // stopped the loop.
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    RawClient client(host.port());  // takes the last descriptor; the server has none left
    ASSERT_TRUE(client.ok()) << std::strerror(errno);
    client.write("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // The connection waits in the listen queue while accept keeps failing with EMFILE.
    ASSERT_TRUE(wait_for([&] { return host.stats().accept_failures > 0; }));
    const std::uint64_t before = host.stats().accept_failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A spinning loop fails hundreds of thousands of times in half a second.
    EXPECT_LT(host.stats().accept_failures - before, 50u);
    // Freeing the fillers lets the next accept after a pause succeed, and the queued request is
    // then served.
    for (int fd : fillers) ::close(fd);
    bool closed = false;
    std::string out = client.read_all(&closed);
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    return;
  }
  // The parent only starts the child with the variable set and checks that it exits with 0.
  const pid_t child = quorix::testing::spawn_self(
      "HttpHostLimits.DescriptorExhaustionBacksOffAndRecovers", {{"QUORIX_HOST_FD_CHILD", "1"}});
  ASSERT_GT(child, 0);
  EXPECT_EQ(quorix::testing::wait_exit(child), 0);
}

}  // namespace
}  // namespace quorix::mcp::http_host
