/*
 * Tests the device sign-in client against a local stub backend that records requests and plays
 * scripted poll answers, with sleeps captured instead of performed. The cases cover the request
 * shape and shared headers, device-code answers, poll_once() error maps, transport and TLS
 * failures, and session saving. They also cover error-message extraction, the pacing of poll() and
 * an end-to-end sign-in into a vault.
 */
#include "quorix/auth/core/device_grant.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quorix/auth/exceptions.h"
#include "quorix/core/files.h"
#include "quorix/testing/backend_stub.h"

namespace quorix::auth::core::device_grant {
namespace {

namespace fs = std::filesystem;
namespace http = quorix::core::http_client;
namespace stub = quorix::testing::backend_stub;
using quorix::auth::exceptions::DeviceGrantDeniedError;
using quorix::auth::exceptions::DeviceGrantExpiredError;
using quorix::auth::storage::secret_vault::SecretVault;
using namespace std::chrono_literals;

class DeviceGrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each sleep's length is recorded and the call returns at once, so poll() runs without delay
    // and its pacing can be checked.
    detail::set_sleep_for_testing([this](std::chrono::seconds s) { sleeps_.push_back(s.count()); });
  }
  // Restores the real sleep, so the hook, which captures this fixture's pointer, does not outlive
  // the fixture.
  void TearDown() override { detail::set_sleep_for_testing(nullptr); }

  std::shared_ptr<SecretVault> vault() {
    // Each test gets a fresh credentials file in its own temporary directory.
    return std::make_shared<SecretVault>(dir_.path() / "creds");
  }

  stub::BackendStub backend_;
  quorix::core::files::TempDir dir_;
  std::vector<long> sleeps_;
};

// Binding port 0 makes the system pick a free loopback port, which is then closed, so a connection
// there is refused unless something else takes the port meanwhile.
std::string closed_port_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

TEST_F(DeviceGrantTest, DeviceCodeRequestAndHeaders) {
  auto headers = std::make_shared<Headers>(Headers{{"X-MCP-API-Key", "key-1"}});
  // The three trailing slashes must vanish for url() to equal the stub's base URL.
  DeviceGrant g(backend_.base_url() + "///", nullptr, headers);
  EXPECT_EQ(g.url(), backend_.base_url());
  Json code = g.request_device_code();
  EXPECT_EQ(code["device_code"], "dev-code-1");
  EXPECT_EQ(code["user_code"], "ABCD-1234");
  headers->push_back({"X-Later", "yes"});  // the caller's map is shared
  g.poll_once("dev-code-1");
  auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/cli/device/code");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].header("X-MCP-API-Key"), "key-1");
  // The header added after the first request is absent there but present in the poll that follows.
  EXPECT_EQ(reqs[0].header("X-Later"), "");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path, "/v1/cli/device/poll");
  EXPECT_EQ(reqs[1].query_param("device_code"), "dev-code-1");
  EXPECT_EQ(reqs[1].header("X-Later"), "yes");
  // No map, or an empty one: no extra headers.
  DeviceGrant(backend_.base_url(), nullptr, std::make_shared<Headers>()).request_device_code();
  // A grant given an empty map sends none of the other grant's headers.
  EXPECT_EQ(backend_.requests().back().header("X-MCP-API-Key"), "");
}

TEST_F(DeviceGrantTest, DeviceCodeAnswers) {
  DeviceGrant g(backend_.base_url());
  // http_error scripts any status and body; here it is a 200 with a JSON null, which comes back as
  // null.
  backend_.set_device_code_answer(stub::http_error(200, "null"));
  EXPECT_TRUE(g.request_device_code().is_null());
  // 201 passes because request_device_code() accepts any 2xx status.
  backend_.set_device_code_answer(stub::http_error(201, "{\"device_code\": \"x\"}"));
  EXPECT_EQ(g.request_device_code()["device_code"], "x");
  // An array is valid JSON but not an object, hence TypeError rather than a decode error.
  backend_.set_device_code_answer(stub::http_error(200, "[1]"));
  EXPECT_THROW(g.request_device_code(), quorix::TypeError);
  backend_.set_device_code_answer(stub::http_error(200, "<html>"));
  EXPECT_THROW(g.request_device_code(), quorix::JsonDecodeError);
  // A 302 fails like 404 and 500, because the redirect is not followed.
  for (int status : {302, 404, 500}) {
    backend_.set_device_code_answer(stub::http_error(status, "{}"));
    try {
      g.request_device_code();
      ADD_FAILURE() << status;
    } catch (const http::HttpStatusError& e) {
      EXPECT_EQ(e.status(), status);
    }
  }
  // Nothing listens on the closed port, so the connect error propagates uncaught.
  EXPECT_THROW(DeviceGrant(closed_port_url()).request_device_code(), http::ConnectError);
}

TEST_F(DeviceGrantTest, PollErrorStatusesBecomeMaps) {
  DeviceGrant g(backend_.base_url());
  struct Case {
    int status;
    bool retryable;
  };
  // Only 429 and 5xx are retryable; 201 and 302 become error maps here, unlike in
  // request_device_code().
  for (const Case& c : std::vector<Case>{{429, true},
                                         {500, true},
                                         {503, true},
                                         {400, false},
                                         {401, false},
                                         {404, false},
                                         {499, false},
                                         {201, false},
                                         {302, false}}) {
    SCOPED_TRACE(c.status);
    backend_.script_poll({stub::http_error(c.status, "{\"message\": \"busy\"}")});
    Json r = g.poll_once("d");
    EXPECT_EQ(r, (Json{{"status", "error"},
                       {"error", "busy"},
                       {"http_status", c.status},
                       {"retryable", c.retryable}}));
  }
}

TEST_F(DeviceGrantTest, PollTransportFailures) {
  Json r = DeviceGrant(closed_port_url()).poll_once("d");
  EXPECT_EQ(r["status"], "error");
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("无法连接后端服务: "));
  EXPECT_FALSE(r.contains("http_status"));
  EXPECT_EQ(r["retryable"], false);

  // A time-out below 1 s is raised to 1 s: a 3 s answer times out before it arrives (were the
  // time-out not applied, the pending answer would come back instead of the time-out map).
  backend_.script_poll({stub::slow(3s, stub::pending())});
  r = DeviceGrant(backend_.base_url()).poll_once("d", 0);
  EXPECT_EQ(r, (Json{{"status", "error"}, {"error", "请求超时，请稍后重试"}, {"retryable", true}}));

  // A dropped connection is neither a time-out nor a connect failure, so poll_once() lets the HTTP
  // error through.
  quorix::testing::HttpResponse drop;
  drop.drop_connection = true;
  backend_.script_poll({drop});
  EXPECT_THROW(DeviceGrant(backend_.base_url()).poll_once("d"), http::HttpError);
}

// Every way of not getting a connection gives the connection map, also a failed TLS
// handshake; a stalled handshake is a time-out.
TEST_F(DeviceGrantTest, PollTlsFailures) {
  stub::UntrustedTlsServer untrusted;
  Json r = DeviceGrant(untrusted.base_url()).poll_once("d", 5);
  EXPECT_EQ(r["status"], "error");
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("无法连接后端服务: ")) << r["error"];
  EXPECT_FALSE(r.contains("http_status"));
  EXPECT_EQ(r["retryable"], false);
  // At least one connection must reach the server, which shows that the failure came from the
  // handshake and not from a refused connect.
  EXPECT_GE(untrusted.connections(), 1u);

  stub::TricklingServer silent("", 5s);
  // Replacing the leading "http" of the base URL with "https" makes the client start a handshake
  // that the silent server never answers, so the 1 s time-out fires.
  r = DeviceGrant("https" + silent.base_url().substr(4)).poll_once("d", 1);
  EXPECT_EQ(r, (Json{{"status", "error"}, {"error", "请求超时，请稍后重试"}, {"retryable", true}}));

  // poll() keeps going through them until the wait is used up.
  EXPECT_THROW(DeviceGrant(untrusted.base_url()).poll("d", 1, 3), DeviceGrantExpiredError);
  // Interval 1 and max_wait 3 give three sleeps, each followed by a poll that yields a connection
  // map.
  EXPECT_EQ(sleeps_.size(), 3u);
}

TEST_F(DeviceGrantTest, PollAnswers) {
  DeviceGrant g(backend_.base_url());
  // Pending, wrong-case, status-less and store-less authorized answers all come back unchanged;
  // with no store, no session_id is needed.
  for (const Json& answer :
       {Json{{"status", "pending"}, {"interval", 5}}, Json{{"status", "AUTHORIZED"}},
        Json{{"other", 1}}, Json{{"status", "authorized"}, {"email", "no-store@x"}}}) {
    backend_.script_poll({stub::json_answer(answer)});
    EXPECT_EQ(g.poll_once("d"), answer);
  }
  backend_.script_poll({stub::expired()});
  try {
    g.poll_once("d");
    FAIL();
  } catch (const DeviceGrantExpiredError& e) {
    EXPECT_STREQ(e.what(), "设备码已超时，请重新运行: quorix auth login");
  }
  backend_.script_poll({stub::denied()});
  try {
    g.poll_once("d");
    FAIL();
  } catch (const DeviceGrantDeniedError& e) {
    EXPECT_STREQ(e.what(), "用户拒绝授权");
  }
  // Status 200 lets the body reach JSON parsing, where non-JSON raises a decode error and an array
  // raises TypeError.
  backend_.script_poll({stub::http_error(200, "not json")});
  EXPECT_THROW(g.poll_once("d"), quorix::JsonDecodeError);
  backend_.script_poll({stub::http_error(200, "[]")});
  EXPECT_THROW(g.poll_once("d"), quorix::TypeError);
}

TEST_F(DeviceGrantTest, AuthorizedAnswerSavesTheSession) {
  auto store = vault();
  DeviceGrant g(backend_.base_url(), store);
  // The answer holds only session_id, so the missing email and expiry are saved as empty text.
  backend_.script_poll({stub::json_answer(Json{{"status", "authorized"}, {"session_id", "s1"}})});
  EXPECT_EQ(g.poll_once("dev-9")["session_id"], "s1");
  Json doc = *store->load();
  EXPECT_EQ(doc["session_id"], "s1");
  EXPECT_EQ(doc["email"], "");
  EXPECT_EQ(doc["session_expires_at"], "");
  EXPECT_EQ(doc["device_code"], "dev-9");

  store->clear();
  backend_.script_poll({stub::json_answer(Json{{"status", "authorized"}, {"email", "e"}})});
  // An authorized answer without session_id raises before the vault is written, as the empty load
  // below shows.
  EXPECT_THROW(g.poll_once("d"), quorix::KeyError);
  EXPECT_EQ(store->load(), std::nullopt);
}

TEST_F(DeviceGrantTest, ErrorMessageOfAFailedAnswer) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::string s499(499, 'x'), s500(500, 'x');
  // Keys are tried in the order message, error, msg, and empty ones are skipped. When none
  // qualifies, as with null, 0 and [], the trimmed body is used if it is shorter than 500
  // characters, so 500 x's and blank bodies fall back to the status.
  for (const Case& c : std::vector<Case>{
           {R"({"message": "bad code"})", "bad code"},
           {R"({"message": "", "error": "err text"})", "err text"},
           {R"({"msg": "msg text"})", "msg text"},
           {R"({"message": 42})", "42"},
           {R"({"message": null, "error": 0, "msg": []})",
            R"({"message": null, "error": 0, "msg": []})"},
           {"[1, 2]", "[1, 2]"},
           {"  plain failure \n", "plain failure"},
           {s499, s499},
           {s500, "HTTP 502"},
           {std::string(499, 'x') + "  ", s499},
           {"会", "会"},
           {"", "HTTP 502"},
           {" \n\t ", "HTTP 502"},
       }) {
    http::Response resp;
    resp.status = 502;
    resp.body = c.body;
    EXPECT_EQ(DeviceGrant::_extract_error_message(resp), c.expected) << c.body.substr(0, 40);
  }
  // 499 characters (not bytes) still fit.
  http::Response wide;
  wide.status = 400;
  // Each of these characters takes three UTF-8 bytes, so the body is 1497 bytes but 499
  // characters.
  for (int i = 0; i < 499; ++i) wide.body += "会";
  EXPECT_EQ(DeviceGrant::_extract_error_message(wide), wide.body);
}

TEST_F(DeviceGrantTest, PollSleepsBeforeEachRequestUntilTheWaitIsUsedUp) {
  DeviceGrant g(backend_.base_url());
  try {
    // Interval 3 and max_wait 10 give sleeps at elapsed 0, 3, 6 and 9; elapsed then reaches 12 and
    // the loop ends.
    g.poll("d", 3, 10);
    FAIL();
  } catch (const DeviceGrantExpiredError& e) {
    EXPECT_STREQ(e.what(), "等待超时，请重新运行: quorix auth login");
  }
  EXPECT_EQ(sleeps_, (std::vector<long>{3, 3, 3, 3}));
  EXPECT_EQ(backend_.poll_requests(), 4u);

  // With max_wait 0 or below the loop never runs, so no poll is sent, as the unchanged count
  // shows.
  for (int max_wait : {0, -5}) {
    EXPECT_THROW(g.poll("d", 3, max_wait), DeviceGrantExpiredError);
  }
  EXPECT_EQ(backend_.poll_requests(), 4u);
  // Polling without pause is refused before anything is sent.
  for (int interval : {0, -1}) {
    EXPECT_THROW(g.poll("d", interval, 300), quorix::ValueError);
  }
  EXPECT_EQ(backend_.poll_requests(), 4u);
}

TEST_F(DeviceGrantTest, PollKeepsGoingThroughErrorsAndStopsOnDecisions) {
  DeviceGrant g(backend_.base_url());
  // A 500, a 404, a pending answer and an unknown status all keep the loop going; the fifth answer
  // authorizes.
  backend_.script_poll({stub::http_error(500), stub::http_error(404, "gone"), stub::pending(),
                        stub::json_answer(Json{{"status", "weird"}}),
                        stub::authorized("s", "e", "x")});
  EXPECT_EQ(g.poll("d", 1, 300)["session_id"], "s");
  EXPECT_EQ(backend_.poll_requests(), 5u);

  backend_.script_poll({stub::pending(), stub::denied()});
  EXPECT_THROW(g.poll("d", 1, 300), DeviceGrantDeniedError);
  backend_.script_poll({stub::pending(), stub::expired()});
  EXPECT_THROW(g.poll("d", 1, 300), DeviceGrantExpiredError);
  quorix::testing::HttpResponse drop;
  drop.drop_connection = true;
  // A dropped connection escapes poll_once() as an exception and ends poll() at once.
  backend_.script_poll({stub::pending(), drop});
  EXPECT_THROW(g.poll("d", 1, 300), http::HttpError);
}

TEST_F(DeviceGrantTest, SignInEndToEndIntoAVault) {
  backend_.script_poll(
      {stub::pending(), stub::pending(),
       stub::authorized("sess-42", "user@example.com", "2099-01-01T00:00:00+00:00")});
  auto store = vault();
  DeviceGrant g(backend_.base_url(), store);
  Json code = g.request_device_code();
  // The interval comes from the device-code answer; because sleeps are captured, the three polls
  // take no time.
  Json answer = g.poll(code["device_code"].get<std::string>(), code["interval"].get<int>(), 60);
  EXPECT_EQ(answer["status"], "authorized");
  // A second vault on the same path reads the file back.
  Json doc = *SecretVault(dir_.path() / "creds").load();
  // Besides the answer's fields and the device code, the stored document holds an empty tokens
  // object that is not in the poll answer.
  EXPECT_EQ(doc, (Json{{"session_id", "sess-42"},
                       {"email", "user@example.com"},
                       {"session_expires_at", "2099-01-01T00:00:00+00:00"},
                       {"tokens", Json::object()},
                       {"device_code", "dev-code-1"}}));
}

}  // namespace
}  // namespace quorix::auth::core::device_grant
