/*
 * Tests JwtKeeper against a local backend stub whose request log and answers each test controls.
 * The KeeperTest fixture points HOME at a temporary folder and builds a vault and a roster holding
 * the one system "zem" in another temporary folder; tests sign in, seed token entries and inspect
 * what was sent and stored. Concurrency is tested with threads of one process and with child
 * processes spawned from this binary; the KeeperHelper tests skip themselves unless the parent
 * sets their environment variable. LimitsGuard shortens the time limits for one scope. Settings
 * are tested in child processes because each process reads them only once.
 */
#include "quorix/auth/core/jwt_keeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "quorix/auth/core/device_grant.h"
#include "quorix/auth/exceptions.h"
#include "quorix/core/files.h"
#include "quorix/core/timefmt.h"
#include "quorix/mcp/context.h"
#include "quorix/testing/backend_stub.h"
#include "quorix/testing/processes.h"


namespace quorix::auth::core::jwt_keeper {
namespace {

namespace fs = std::filesystem;
namespace files = quorix::core::files;
namespace stub = quorix::testing::backend_stub;
namespace timefmt = quorix::core::timefmt;
using quorix::auth::core::system_roster::SystemRoster;
using quorix::auth::exceptions::NotAuthenticatedError;
using quorix::auth::exceptions::SystemNotFoundError;
using quorix::auth::exceptions::TokenFetchError;
using quorix::auth::storage::secret_vault::SecretVault;
using quorix::testing::spawn_self;
using quorix::testing::wait_exit;
using namespace std::chrono_literals;

// Far enough ahead that sessions and expiries built from it never lapse during a run.
constexpr const char* kFarFuture = "2099-01-01T00:00:00+00:00";

// ISO text of now + `seconds` (UTC, "+00:00").
std::string in_seconds(double seconds) {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(timefmt::Clock::now());
  // Fractional seconds are kept to the microsecond, so cases such as 90.5 s can sit between
  // whole-second boundaries.
  return timefmt::utc_iso(now + std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
}

double seconds_left(const Json& expires_at) {
  auto t = timefmt::parse_iso8601(expires_at.get<std::string>());
  EXPECT_TRUE(t.has_value());
  // Seconds from now to a stored expiry, as a double so that EXPECT_NEAR can allow for the time a
  // test takes.
  return std::chrono::duration<double>(t->utc.time_since_epoch()).count() - timefmt::unix_now();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Permission bits only; lstat does not follow a symbolic link.
  return st.st_mode & 07777;
}

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    vault_ = std::make_shared<SecretVault>(dir_.path());
    // The url carries the "/zem" prefix, so token requests for this system arrive at
    // "/zem/api/auth/cli-token".
    roster_ = std::make_shared<SystemRoster>(
        dir_.path(), std::vector<Json>{Json{{"alias", "zem"},
                                            {"system_key", "zem"},
                                            {"url", backend_.base_url() + "/zem"},
                                            {"token_endpoint", "/api/auth/cli-token"}}});
    keeper_ = std::make_unique<JwtKeeper>(vault_, roster_);
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  void sign_in(const std::string& expires_at = kFarFuture) {
    vault_->save_session("sess-1", "u@example.com", expires_at);
  }
  void put_token(const std::string& key, const std::string& jwt, double seconds) {
    Json doc = vault_->load().value_or(Json::object());
    // Replaces any earlier entry for `key` while keeping the rest of the document.
    doc["tokens"][key] = Json{{"jwt", jwt}, {"expires_at", in_seconds(seconds)}, {"saved_at", 0}};
    vault_->_save(doc);
  }
  // Assumes the vault already holds a document.
  Json entry(const std::string& key) { return (*vault_->load())["tokens"][key]; }

  stub::BackendStub backend_;
  files::TempDir home_, dir_;
  std::optional<std::string> old_home_;
  std::shared_ptr<SecretVault> vault_;
  std::shared_ptr<SystemRoster> roster_;
  std::unique_ptr<JwtKeeper> keeper_;
};

TEST_F(KeeperTest, HandsOutCachedTokenUntilItNearsExpiry) {
  sign_in();
  // 301 s is above the 300 s default threshold, so the cached JWT is served without a request and
  // without creating the lock file.
  put_token("zem", "cached", 301);
  EXPECT_EQ(keeper_->get_token("zem"), "cached");
  EXPECT_EQ(backend_.token_requests(), 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / ".lock_zem"));

  // Exactly 300 s left is no longer "valid", so this call fetches.
  put_token("zem", "cached", 300);
  EXPECT_EQ(keeper_->get_token("zem"), "jwt-1");
  EXPECT_EQ(backend_.token_requests(), 1u);
  auto req = backend_.token_request_log()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/zem/api/auth/cli-token");
  EXPECT_EQ(quorix::core::json::parse(req.body), (Json{{"session_id", "sess-1"}}));
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("X-MCP-API-Key"), "");
  EXPECT_EQ(entry("zem")["jwt"], "jwt-1");
  // Expects the lifetime of the stub's default answer, with a few seconds' slack.
  EXPECT_NEAR(seconds_left(entry("zem")["expires_at"]), 3600, 3);
  EXPECT_TRUE(fs::exists(dir_.path() / ".lock_zem"));
  // The lock file appears only with the first fetch, with owner-only permissions.
  EXPECT_EQ(mode_of(dir_.path() / ".lock_zem"), 0600);
  // Now cached.
  EXPECT_EQ(keeper_->get_token("zem"), "jwt-1");
  EXPECT_EQ(backend_.token_requests(), 1u);
}

TEST_F(KeeperTest, TokenStatusAndCheck) {
  struct Case {
    Json entry;
    std::string status;
    Json check;
  };
  const std::string plus400 = in_seconds(400);
  std::string east = in_seconds(400 + 8 * 3600);  // the same instant written at +08:00
  // Swaps the trailing "+00:00" for "+08:00": a wall time 8 hours later at +08:00 is the same
  // instant.
  east.replace(east.size() - 6, 6, "+08:00");
  // Drops the offset, which must then be read as UTC; the next line writes the same instant with
  // "Z".
  std::string no_offset = plus400.substr(0, plus400.size() - 6);
  std::string zulu = no_offset + "Z";
  // The statuses follow the 300 s threshold; check_token truncates the remainder, so 0.5 s reports
  // invalid, 90.5 s reports 90 and 400 s reports 399.
  for (const Case& c : std::vector<Case>{
           {{{"jwt", "j"}, {"expires_at", in_seconds(0.5)}},
            "needs_refresh",
            {{"valid", false}, {"expires_in", 0}}},
           {{{"jwt", "j"}, {"expires_at", in_seconds(90.5)}},
            "needs_refresh",
            {{"valid", true}, {"expires_in", 90}}},
           {{{"jwt", "j"}, {"expires_at", plus400}},
            "valid",
            {{"valid", true}, {"expires_in", 399}}},
           {{{"jwt", "j"}, {"expires_at", east}}, "valid", {{"valid", true}, {"expires_in", 399}}},
           {{{"jwt", "j"}, {"expires_at", no_offset}},
            "valid",
            {{"valid", true}, {"expires_in", 399}}},
           {{{"jwt", "j"}, {"expires_at", zulu}}, "valid", {{"valid", true}, {"expires_in", 399}}},
           {{{"jwt", "j"}, {"expires_at", in_seconds(-10)}},
            "expired",
            {{"valid", false}, {"expires_in", 0}}},
           {{{"jwt", "j"}}, "expired", {{"valid", false}, {"expires_in", 0}}},
           {{{"jwt", "j"}, {"expires_at", "soon"}},
            "expired",
            {{"valid", false}, {"expires_in", 0}}},
       }) {
    SCOPED_TRACE(c.entry.dump());
    EXPECT_EQ(JwtKeeper::token_status(c.entry), c.status);
    EXPECT_EQ(JwtKeeper::_is_valid(c.entry), c.status == "valid");
    // Each case overwrites the whole document, so no earlier case's entry remains.
    vault_->_save(Json{{"tokens", {{"zem", c.entry}}}});
    EXPECT_EQ(keeper_->check_token("zem"), c.check);
  }
  vault_->clear();
  EXPECT_EQ(keeper_->check_token("zem"), (Json{{"valid", false}, {"expires_in", 0}}));
  EXPECT_EQ(backend_.token_requests(), 0u);
}

TEST_F(KeeperTest, EntryWithoutUsableExpiryIsFetchedAnew) {
  sign_in();
  // Neither entry has a usable expiry, so each counts as expired and is fetched anew.
  for (const Json& e : {Json{{"jwt", "old"}}, Json{{"jwt", "old"}, {"expires_at", "x"}}}) {
    Json doc = *vault_->load();
    doc["tokens"]["zem"] = e;
    vault_->_save(doc);
    EXPECT_NE(keeper_->get_token("zem"), "old");
  }
  EXPECT_EQ(backend_.token_requests(), 2u);
}

TEST_F(KeeperTest, SessionChecks) {
  struct Case {
    std::function<void()> setup;
    std::string message;
  };
  // The first three cases leave no usable session id; the last three have an id whose expiry is
  // past, empty or unreadable.
  for (const Case& c : std::vector<Case>{
           {[] {}, "未登录，请运行: quorix auth login"},
           {[&] {
              vault_->_save(Json{{"session_id", nullptr}});
            },
            "未登录，请运行: quorix auth login"},
           {[&] {
              vault_->_save(Json{{"session_id", ""}, {"session_expires_at", kFarFuture}});
            },
            "未登录，请运行: quorix auth login"},
           {[&] { sign_in(in_seconds(-1)); }, "登录已过期，请重新运行: quorix auth login"},
           {[&] { sign_in(""); }, "登录已过期，请重新运行: quorix auth login"},
           {[&] { sign_in("not a date"); }, "登录已过期，请重新运行: quorix auth login"},
       }) {
    vault_->clear();
    c.setup();
    SCOPED_TRACE(c.message);
    // Unary plus turns the capture-less lambdas into function pointers, so they share one type in
    // the initializer list.
    for (auto op :
         {+[](JwtKeeper& k) { k.get_token("zem"); }, +[](JwtKeeper& k) { k.refresh_token("zem"); },
          +[](JwtKeeper& k) { k.get_session_id(); }}) {
      try {
        op(*keeper_);
        ADD_FAILURE() << "no error";
      } catch (const NotAuthenticatedError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  // No failing session produced a request.
  EXPECT_EQ(backend_.token_requests(), 0u);
  sign_in(in_seconds(5));
  EXPECT_EQ(keeper_->get_session_id(), "sess-1");
  // A cached valid JWT is handed out even when the session has expired.
  sign_in(in_seconds(-100));
  // The cache is checked before the session, so a valid cached JWT is served after the session
  // ends.
  put_token("zem", "still-cached", 1000);
  EXPECT_EQ(keeper_->get_token("zem"), "still-cached");
}

TEST_F(KeeperTest, TokenAnswers) {
  struct Case {
    std::string body;
    int status;
    std::optional<double> stored_lifetime;  // nullopt: the exchange fails
    std::string message;
  };
  // Covers the default lifetime, clamping to 86400, truncation of 3600.9, a 201 status, infinite
  // and far-negative lifetimes, wrong types, a missing jwt, non-object or non-JSON bodies and
  // refused statuses.
  for (const Case& c : std::vector<Case>{
           {R"({"jwt": "a"})", 200, 7200, ""},
           {R"({"jwt": "a", "expires_in": 100000})", 200, 86400, ""},
           {R"({"jwt": "a", "expires_in": 3600.9})", 200, 3600, ""},
           {R"({"jwt": "a", "expires_in": 60})", 201, 60, ""},
           {R"({"jwt": "a", "expires_in": Infinity})", 200, 86400, ""},
           {R"({"jwt": "a", "expires_in": -Infinity})", 200, std::nullopt, "获取 zem JWT 异常: "},
           {R"({"jwt": "a", "expires_in": -1e300})", 200, std::nullopt, "获取 zem JWT 异常: "},
           {R"({"jwt": "a", "expires_in": null})", 200, std::nullopt, "获取 zem JWT 异常: "},
           {R"({"jwt": "a", "expires_in": "60"})", 200, std::nullopt, "获取 zem JWT 异常: "},
           {R"({"expires_in": 60})", 200, std::nullopt, "获取 zem JWT 异常: "},
           {R"({"jwt": 5})", 200, std::nullopt, "获取 zem JWT 异常: "},
           {R"(["a"])", 200, std::nullopt, "获取 zem JWT 异常: "},
           {"<html>", 200, std::nullopt, "获取 zem JWT 异常: "},
           {R"({"jwt": "a"})", 401, std::nullopt, "获取 zem JWT 失败: 401"},
           {R"({"jwt": "a"})", 302, std::nullopt, "获取 zem JWT 失败: 302"},
       }) {
    SCOPED_TRACE(c.body + " " + std::to_string(c.status));
    vault_->clear();
    sign_in();
    // Ten seconds is below the threshold, so every case fetches; on failure the entry must still
    // hold "previous".
    put_token("zem", "previous", 10);
    backend_.set_token_answer(stub::http_error(c.status, c.body));
    if (c.stored_lifetime) {
      EXPECT_EQ(keeper_->get_token("zem"), "a");
      EXPECT_NEAR(seconds_left(entry("zem")["expires_at"]), *c.stored_lifetime, 2);
    } else {
      try {
        keeper_->get_token("zem");
        ADD_FAILURE() << "no error";
      } catch (const TokenFetchError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
        if (c.status == 401) {
          // For 401 the message must be exactly the prefix and status, with nothing appended.
          EXPECT_EQ(std::string(e.what()), c.message);
        }
      }
      EXPECT_EQ(entry("zem")["jwt"], "previous");
    }
  }
}

TEST_F(KeeperTest, TransportFailureIsATokenFetchError) {
  sign_in();
  quorix::testing::HttpResponse drop;
  drop.drop_connection = true;
  backend_.set_token_answer(drop);
  EXPECT_THROW(keeper_->get_token("zem"), TokenFetchError);
  // A loopback address where nothing is expected to listen, so the connection itself fails.
  roster_->add_local("gone", "gone", "http://127.0.0.1:1", "/t");
  try {
    keeper_->get_token("gone");
    FAIL();
  } catch (const TokenFetchError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("获取 gone JWT 异常: ")) << e.what();
  }
}

TEST_F(KeeperTest, CallerKeyGoesInTheHeaderDuringAnMcpRequest) {
  sign_in();
  const auto& ctx = quorix::mcp::context::mcp_request_ctx();
  // `set` returns a token that `reset` uses to restore the earlier context; the four requests run
  // with a key, again with a key, with an empty key and with no request context.
  auto token = ctx.set({"caller-key", "u1", "e@x"});
  keeper_->refresh_token("zem");
  keeper_->get_token_by_session("other-session", "zem");
  ctx.reset(token);
  token = ctx.set({"", nullptr, nullptr});
  keeper_->refresh_token("zem");
  ctx.reset(token);
  keeper_->refresh_token("zem");
  auto log = backend_.token_request_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].header("X-MCP-API-Key"), "caller-key");
  EXPECT_EQ(log[1].header("X-MCP-API-Key"), "caller-key");
  EXPECT_EQ(quorix::core::json::parse(log[1].body)["session_id"], "other-session");
  EXPECT_EQ(log[2].header("X-MCP-API-Key"), "");
  EXPECT_EQ(log[3].header("X-MCP-API-Key"), "");
}

TEST_F(KeeperTest, SessionAndKeyAreSentOnlyOverHttpsOrLoopback) {
  sign_in();
  // The scheme check comes before any connection, so this host is never looked up.
  roster_->add_local("plain", "plain", "http://zem.example.invalid", "/api/auth/cli-token");
  for (auto op : {+[](JwtKeeper& k) { k.get_token("plain"); },
                  +[](JwtKeeper& k) { k.refresh_token("plain"); },
                  +[](JwtKeeper& k) { k.get_token_by_session("s", "plain"); }}) {
    try {
      op(*keeper_);
      ADD_FAILURE() << "sent";
    } catch (const TokenFetchError& e) {
      EXPECT_EQ(std::string(e.what()),
                "获取 plain JWT 异常: 令牌地址必须使用 HTTPS（本机回环地址除外）");
    }
  }
}

TEST_F(KeeperTest, UrlAndEndpointAreJoinedAsTheyStand) {
  sign_in();
  // The trailing slash of the url and the leading slash of the endpoint are kept, giving a double
  // slash.
  roster_->add_local("slashy", "slashy", backend_.base_url() + "/base/", "/api/x");
  keeper_->get_token("slashy");
  EXPECT_EQ(backend_.token_request_log()[0].path, "/base//api/x");
}

TEST_F(KeeperTest, ForcedRefreshes) {
  sign_in();
  put_token("zem", "cached", 5000);
  EXPECT_EQ(keeper_->refresh_token("zem"), "jwt-1");
  EXPECT_EQ(entry("zem")["jwt"], "jwt-1");

  roster_->add_local("bad", "bad", backend_.base_url() + "/bad", "/t");
  // The stub accepts this session for every system; the next call switches it to another session,
  // so both systems get 401.
  backend_.accept_session("sess-1");
  Json all = keeper_->refresh_all();
  EXPECT_EQ(all, (Json{{"zem", "ok"}, {"bad", "ok"}}));
  backend_.accept_session("someone-else");
  all = keeper_->refresh_all();
  EXPECT_EQ(all, (Json{{"zem", "失败: 获取 zem JWT 失败: 401"},
                       {"bad", "失败: 获取 bad JWT 失败: 401"}}));

  // With the vault cleared every record fails on the session check, before any request, so the
  // count stays the same.
  const std::size_t sent = backend_.token_requests();
  vault_->clear();
  all = keeper_->refresh_all();
  EXPECT_EQ(all, (Json{{"zem", "失败: 未登录，请运行: quorix auth login"},
                       {"bad", "失败: 未登录，请运行: quorix auth login"}}));
  EXPECT_EQ(backend_.token_requests(), sent);
  // A roster folder without systems gives an empty object.
  EXPECT_EQ(JwtKeeper(vault_, std::make_shared<SystemRoster>(home_.path() / "empty")).refresh_all(),
            Json::object());
}

TEST_F(KeeperTest, StatelessExchange) {
  // No sign_in: the stateless exchange does not read the vault's session.
  roster_->add_local("my-alias", "my-key", backend_.base_url() + "/m", "/t");
  EXPECT_EQ(keeper_->get_token_by_session("caller-session", "my-alias"), "jwt-1");
  EXPECT_EQ(quorix::core::json::parse(backend_.token_request_log()[0].body)["session_id"],
            "caller-session");
  // Neither the vault file nor a lock file is written by this exchange.
  EXPECT_FALSE(fs::exists(dir_.path() / "credentials.bin"));
  EXPECT_FALSE(fs::exists(dir_.path() / ".lock_my-key"));

  backend_.set_token_answer(stub::http_error(401, "{}"));
  try {
    keeper_->get_token_by_session("s", "my-alias");
    FAIL();
  } catch (const TokenFetchError& e) {
    EXPECT_STREQ(e.what(), "获取 my-alias JWT 失败: 401");
  }
  backend_.set_token_answer(stub::json_answer(Json{{"jwt", nullptr}}));
  EXPECT_EQ(keeper_->get_token_by_session("s", "my-alias"), std::nullopt);
  backend_.set_token_answer(stub::json_answer(Json{{"jwt", 1}}));
  EXPECT_THROW(keeper_->get_token_by_session("s", "my-alias"), TokenFetchError);
  backend_.set_token_answer(stub::json_answer(Json{{"expires_in", 60}}));
  try {
    keeper_->get_token_by_session("s", "my-alias");
    FAIL() << "a missing jwt was accepted";
  } catch (const TokenFetchError& e) {
    EXPECT_STREQ(e.what(), "获取 my-alias JWT 异常: 'jwt'");
  }
  // The roster lookup happens outside the wrapping try, so an unknown alias keeps its own
  // exception type.
  EXPECT_THROW(keeper_->get_token_by_session("s", "unknown"), SystemNotFoundError);
}

TEST_F(KeeperTest, UnknownAlias) {
  sign_in();
  EXPECT_THROW(keeper_->get_token("nope"), SystemNotFoundError);
  EXPECT_THROW(keeper_->check_token("nope"), SystemNotFoundError);
  EXPECT_THROW(keeper_->refresh_token("nope"), SystemNotFoundError);
}

TEST_F(KeeperTest, SystemKeyWithPathSeparatorNeverReachesTheFileSystem) {
  sign_in();
  // "../evil" would place the lock file outside the vault folder if it were joined into a path.
  roster_->add_local("evil", "../evil", backend_.base_url() + "/e", "/t");
  EXPECT_THROW(keeper_->get_token("evil"), quorix::ValueError);
  EXPECT_EQ(backend_.token_requests(), 0u);
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evil"));
  EXPECT_FALSE(fs::exists(dir_.path() / ".lock_.."));
  // The same key is still served from the cache, because the check applies only on the fetch path.
  put_token("../evil", "cached", 1000);
  EXPECT_EQ(keeper_->get_token("evil"), "cached");
}

TEST_F(KeeperTest, ThreadsOfOneProcessShareOneFetch) {
  sign_in();
  // The delay keeps the first fetch in flight while the other seven threads wait on the thread
  // lock and then find the stored token.
  backend_.set_token_delay(300ms);
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = keeper_->get_token("zem"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(backend_.token_requests(), 1u);
  for (const auto& g : got) EXPECT_EQ(g, "jwt-1");
}

// Run in a child process by ProcessesShareOneFetch.
TEST(KeeperHelper, FetchInChildProcess) {
  const char* dir = std::getenv("QUORIX_TEST_KEEPER_DIR");
  if (!dir) GTEST_SKIP() << "run by KeeperTest.ProcessesShareOneFetch";
  auto vault = std::make_shared<SecretVault>(fs::path(dir));
  auto roster = std::make_shared<SystemRoster>(fs::path(dir));
  const std::string jwt = JwtKeeper(vault, roster).get_token("shared");
  // Writes the JWT to a file named after this process id for the parent to read.
  std::ofstream(fs::path(dir) / ("out-" + std::to_string(::getpid()))) << jwt;
}

TEST_F(KeeperTest, ProcessesShareOneFetch) {
  sign_in();
  roster_->add_local("shared", "shared", backend_.base_url() + "/s", "/t");
  // The delay keeps both children's fetches overlapping, so only the file lock can collapse them
  // into one request.
  backend_.set_token_delay(500ms);
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    pids.push_back(spawn_self("KeeperHelper.FetchInChildProcess",
                              {{"QUORIX_TEST_KEEPER_DIR", dir_.path().string()}}));
  }
  for (pid_t pid : pids) EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(backend_.token_requests(), 1u);
  for (pid_t pid : pids) {
    EXPECT_EQ(files::read_file(dir_.path() / ("out-" + std::to_string(pid))), "jwt-1");
  }
}

// A backend that answers one byte at a time.
std::string trickled_token_answer() {
  return quorix::testing::backend_stub::raw_answer(
      stub::json_answer(Json{{"jwt", "late-jwt"}, {"expires_in", 3600}}));
}

// Restores the default time limits when a test ends.
struct LimitsGuard {
  explicit LimitsGuard(detail::TimeLimits limits) { detail::set_time_limits_for_testing(limits); }
  ~LimitsGuard() { detail::set_time_limits_for_testing(std::nullopt); }
};

TEST_F(KeeperTest, TricklingBackendEndsAtTheFetchLimit) {
  sign_in();
  // At one byte a second the answer would take minutes; only the fetch limit ends it.
  stub::TricklingServer trickle(trickled_token_answer(), 1s);
  roster_->add_local("slow", "slow", trickle.base_url() + "/s", "/t");
  // Only fetch_total matters here; the locks are free.
  LimitsGuard limits({.fetch_total = 1s, .lock_wait = 30s});
  try {
    keeper_->get_token("slow");
    FAIL() << "no error";
  } catch (const TokenFetchError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("获取 slow JWT 异常: ")) << e.what();
  }
  // A failed fetch stores nothing for the system.
  EXPECT_FALSE((*vault_->load())["tokens"].contains("slow"));
  // The forced refresh and the stateless exchange have the same limit.
  EXPECT_THROW(keeper_->refresh_token("slow"), TokenFetchError);
  EXPECT_THROW(keeper_->get_token_by_session("sess-1", "slow"), TokenFetchError);
  // Nothing of it stays: the next fetch goes out and succeeds.
  EXPECT_EQ(keeper_->get_token("zem"), "jwt-1");
}

TEST_F(KeeperTest, InProcessLockWaitEndsInATokenFetchError) {
  sign_in();
  std::promise<void> held, release;
  std::thread holder([&] {
    // Holds the same mutex that get_token uses for "zem" until the test releases it.
    std::lock_guard lock(_get_thread_lock("zem"));
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  {
    // 200 ms is not a whole number of seconds, so the message gives milliseconds.
    LimitsGuard limits({.fetch_total = 30s, .lock_wait = 200ms});
    try {
      keeper_->get_token("zem");
      ADD_FAILURE() << "no error";
    } catch (const TokenFetchError& e) {
      EXPECT_EQ(std::string(e.what()), "获取 zem JWT 异常: 等待令牌锁超时（200 毫秒）");
    }
  }
  release.set_value();
  holder.join();
  // Timing out on the lock sent no request.
  EXPECT_EQ(backend_.token_requests(), 0u);
  EXPECT_EQ(keeper_->get_token("zem"), "jwt-1");
}

// Run in a child process by LockWaitAcrossProcessesEndsInATokenFetchError: a fetch from a
// trickling backend that holds both locks until the backend goes away.
TEST(KeeperHelper, TrickledFetchInChildProcess) {
  const char* dir = std::getenv("QUORIX_TEST_KEEPER_DIR");
  if (!dir) GTEST_SKIP() << "run by KeeperTest.LockWaitAcrossProcessesEndsInATokenFetchError";
  auto vault = std::make_shared<SecretVault>(fs::path(dir));
  auto roster = std::make_shared<SystemRoster>(fs::path(dir));
  // Far longer than the parent needs: the parent ends the fetch by stopping the backend.
  LimitsGuard limits({.fetch_total = 600s, .lock_wait = 30s});
  EXPECT_THROW(JwtKeeper(vault, roster).get_token("slow"), TokenFetchError);
}

TEST_F(KeeperTest, LockWaitAcrossProcessesEndsInATokenFetchError) {
  sign_in();
  auto trickle = std::make_unique<stub::TricklingServer>(trickled_token_answer(), 1s);
  roster_->add_local("slow", "slow", trickle->base_url() + "/s", "/t");
  const pid_t child = spawn_self("KeeperHelper.TrickledFetchInChildProcess",
                                 {{"QUORIX_TEST_KEEPER_DIR", dir_.path().string()}});
  ASSERT_GT(child, 0);
  // The child sends its request only while it holds both locks, and keeps them until the
  // backend is stopped below, however slowly this process gets to its own attempt.
  for (int i = 0; i < 3000 && trickle->connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(trickle->connections(), 1u);
  {
    // This process's thread lock is free, so the 300 ms wait is spent on the child's file lock.
    LimitsGuard limits({.fetch_total = 30s, .lock_wait = 300ms});
    try {
      keeper_->get_token("slow");
      ADD_FAILURE() << "no error";
    } catch (const TokenFetchError& e) {
      EXPECT_EQ(std::string(e.what()), "获取 slow JWT 异常: 等待令牌锁超时（300 毫秒）");
    }
  }
  // The parent never connected, so it sent nothing while locked out.
  EXPECT_EQ(trickle->connections(), 1u);
  trickle.reset();  // the child's fetch fails now, and it lets go of the locks
  EXPECT_EQ(wait_exit(child), 0);
  // The child's failed fetch stored nothing.
  EXPECT_FALSE((*vault_->load())["tokens"].contains("slow"));
}

TEST(KeeperSettings, IntegerSettings) {
  const char* name = "QUORIX_TEST_KEEPER_SETTING";
  ::unsetenv(name);
  EXPECT_EQ(detail::read_int_setting(name, 300), 300);
  struct Case {
    const char* value;
    std::optional<std::int64_t> expected;
  };
  // Surrounding spaces are trimmed and one sign is allowed; empty, blank, decimal and alphabetic
  // values are refused.
  for (const Case& c : std::vector<Case>{{" 600 ", 600},
                                         {"+5", 5},
                                         {"-5", -5},
                                         {"0", 0},
                                         {"", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"1.5", std::nullopt},
                                         {"  ", std::nullopt}}) {
    ::setenv(name, c.value, 1);
    if (c.expected) {
      EXPECT_EQ(detail::read_int_setting(name, 1), *c.expected) << c.value;
    } else {
      EXPECT_THROW(detail::read_int_setting(name, 1), quorix::ValueError) << c.value;
    }
  }
  ::unsetenv(name);
}

// Run in a child process with the environment of KeeperSettings.ReadOncePerProcess.
TEST(KeeperHelper, SettingsInChildProcess) {
  const char* mode = std::getenv("QUORIX_TEST_KEEPER_SETTINGS");
  if (!mode) GTEST_SKIP() << "run by KeeperSettings.ReadOncePerProcess";
  // With a bad variable, settings(), token_status and the constructor all throw the settings'
  // ValueError.
  if (std::string(mode) == "bad") {
    EXPECT_THROW(settings(), quorix::ValueError);
    EXPECT_THROW(JwtKeeper::token_status(Json{{"expires_at", kFarFuture}}), quorix::ValueError);
    // Nothing of the module is usable, not even the stateless exchange.
    EXPECT_THROW(JwtKeeper(nullptr, nullptr), quorix::ValueError);
    return;
  }
  // " 600 " is read as 600 once trimmed.
  EXPECT_EQ(REFRESH_THRESHOLD(), 600);
  EXPECT_EQ(MAX_JWT_TTL(), 900);
  // With the threshold at 600, 550 s left needs refresh and 650 s is valid.
  EXPECT_EQ(JwtKeeper::token_status(Json{{"expires_at", in_seconds(550)}}), "needs_refresh");
  EXPECT_EQ(JwtKeeper::token_status(Json{{"expires_at", in_seconds(650)}}), "valid");
}

TEST(KeeperSettings, ReadOncePerProcess) {
  const std::string filter = "KeeperHelper.SettingsInChildProcess";
  // Each environment runs in a fresh child process, because a process reads the settings only
  // once; an empty value is refused like any non-integer.
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {{"QUORIX_TEST_KEEPER_SETTINGS", "bad"}, {"QUORIX_REFRESH_THRESHOLD", "abc"}},
           {{"QUORIX_TEST_KEEPER_SETTINGS", "bad"}, {"QUORIX_REFRESH_THRESHOLD", ""}},
           {{"QUORIX_TEST_KEEPER_SETTINGS", "bad"}, {"QUORIX_MAX_JWT_TTL", "x"}},
           // A negative threshold would hand out JWTs that have already expired.
           {{"QUORIX_TEST_KEEPER_SETTINGS", "bad"}, {"QUORIX_REFRESH_THRESHOLD", "-1"}},
           {{"QUORIX_TEST_KEEPER_SETTINGS", "good"},
            {"QUORIX_REFRESH_THRESHOLD", " 600 "},
            {"QUORIX_MAX_JWT_TTL", "900"}},
       }) {
    // Exit status 0 means the child's own expectations held.
    EXPECT_EQ(wait_exit(spawn_self(filter, env)), 0);
  }
}

TEST_F(KeeperTest, SignInThenFetchEndToEnd) {
  // The sleep is stubbed so that polling does not wait; the stub answers pending once, then
  // authorized with session "sess-e2e".
  quorix::auth::core::device_grant::detail::set_sleep_for_testing([](std::chrono::seconds) {});
  backend_.script_poll({stub::pending(), stub::authorized("sess-e2e", "e2e@x", kFarFuture)});
  backend_.accept_session("sess-e2e");
  quorix::auth::core::device_grant::DeviceGrant grant(backend_.base_url(), vault_);
  Json code = grant.request_device_code();
  grant.poll(code["device_code"].get<std::string>(), 1, 30);
  quorix::auth::core::device_grant::detail::set_sleep_for_testing(nullptr);
  // The session saved by the grant is the one the stub accepts for the token exchange.
  EXPECT_EQ(keeper_->get_token("zem"), "jwt-1");
  EXPECT_EQ(keeper_->check_token("zem")["valid"], true);
  // A second vault over the same folder reads the token the first one stored, so there is still
  // only one request.
  EXPECT_EQ(JwtKeeper(std::make_shared<SecretVault>(dir_.path()), roster_).get_token("zem"),
            "jwt-1");
  EXPECT_EQ(backend_.token_requests(), 1u);
}

}  // namespace
}  // namespace quorix::auth::core::jwt_keeper
