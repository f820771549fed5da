/*
 * Tests SellerSpriteApiClient against SellerSpriteStub, a local server that records each request
 * it receives and can be told to fail a path in set ways. The ClientTest fixture builds options
 * that point at the stub with a trailing slash. sign_in_and_post runs open, login, post_json and
 * close in one coroutine, and closes on every path before rethrowing. failing turns the expected
 * SellerSpriteApiError into a value. Each test checks both the result and what the stub received,
 * and that nothing written out holds a credential.
 */
#include "quorix/seller_sprite/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorix/core/async.h"
#include "quorix/core/text.h"
#include "quorix/seller_sprite/domain/exceptions.h"
#include "quorix/seller_sprite/export/columns.h"
#include "quorix/testing/seller_sprite_stub.h"

namespace quorix::seller_sprite::api::client {
namespace {

using namespace std::chrono_literals;
using core::async::run_sync;
using domain::exceptions::SellerSpriteApiError;
using quorix::testing::SellerSpriteStub;
using quorix::testing::StubFailure;
using ::testing::HasSubstr;
using ::testing::Not;

accounts::SellerSpriteAccount stub_account(
    std::string password = std::string(SellerSpriteStub::PASSWORD)) {
  return {"main", std::string(SellerSpriteStub::USERNAME), std::move(password)};
}

// Nothing a job file may receive holds a credential.
void expect_no_secret(const std::string& text) {
  // "wrong-password" is the password of the sign-in failure test; it is checked here so that it
  // cannot appear in error maps either.
  EXPECT_THAT(text, Not(HasSubstr(std::string(SellerSpriteStub::PASSWORD))));
  EXPECT_THAT(text, Not(HasSubstr(std::string(SellerSpriteStub::TOKEN))));
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t-cookie")));
  EXPECT_THAT(text, Not(HasSubstr("wrong-password")));
}

class ClientTest : public ::testing::Test {
 protected:
  SellerSpriteStub stub;

  ClientOptions options(std::chrono::milliseconds read = 5s) {
    // The trailing slash exercises the constructor's slash stripping; the first test compares
    // base_url() with the stub's plain URL.
    return {.base_url = stub.base_url() + "/", .connect_timeout = 5s, .read_timeout = read};
  }

  // Opens a client, signs in, posts, and closes again on every path.
  Json sign_in_and_post(SellerSpriteApiClient& client, const std::string& path, const Json& body,
                        Json* summary = nullptr) {
    return run_sync([&]() -> boost::asio::awaitable<Json> {
      co_await client.open();
      // The failure is kept and rethrown only after close, so close runs on every path, as the
      // client's usage rule requires.
      std::exception_ptr failure;
      Json answer;
      try {
        Json s = co_await client.login();
        if (summary) *summary = s;
        answer = co_await client.post_json(path, body, "https://web.example/ref?a=1");
      } catch (...) {
        failure = std::current_exception();
      }
      co_await client.close();
      if (failure) std::rethrow_exception(failure);
      co_return answer;
    });
  }

  SellerSpriteApiError failing(SellerSpriteApiClient& client, const std::string& path) {
    try {
      sign_in_and_post(client, path, Json::object());
    } catch (const SellerSpriteApiError& e) {
      return e;
    }
    ADD_FAILURE() << "no SellerSpriteApiError";
    // Reached only after a failure has been recorded; the caller's checks then run on this
    // placeholder error.
    return SellerSpriteApiError("none");
  }
};

TEST_F(ClientTest, SignsInAndCarriesTheSessionToThePosts) {
  SellerSpriteApiClient client(stub_account(), options());
  EXPECT_EQ(client.base_url(), stub.base_url());
  const Json body = Json::parse(R"({"keyword": "台灯", "size": 50, "filters": {"a": [1, 2]}})");
  Json summary;
  const Json answer =
      sign_in_and_post(client, std::string(SellerSpriteStub::KEYWORD_MINER_PATH), body, &summary);
  // The answer is returned as exchange decoded it, so data.items equals the stub's sample rows for
  // this scenario.
  EXPECT_EQ(answer["data"]["items"], SellerSpriteStub::sample_rows("keyword-miner"));
  EXPECT_EQ(summary["signed_in"], true);
  EXPECT_EQ(summary["account"], "main");
  expect_no_secret(summary.dump());
  EXPECT_THAT(summary.dump(), Not(HasSubstr("Auth-Token")));

  // Exactly one login request and one post reach the stub.
  const auto logins = stub.requests_to(LOGIN_PATH);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(Json::parse(logins[0].body),
            Json::parse(R"({"email": "stub-user@example.com", "password": "stub-password"})"));

  const auto posts = stub.requests_to(SellerSpriteStub::KEYWORD_MINER_PATH);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  // The body on the wire matches encode_body's text byte for byte, not merely as an equal JSON
  // value.
  EXPECT_EQ(posts[0].body, encode_body(body));
  EXPECT_EQ(Json::parse(posts[0].body), body);  // same keys in the same order
  EXPECT_EQ(posts[0].header("Referer"), "https://web.example/ref?a=1");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json;charset=UTF-8");
  // The token from the login answer and the cookie the stub set both come back on the later post.
  EXPECT_EQ(posts[0].header(AUTH_TOKEN_HEADER), SellerSpriteStub::TOKEN);
  EXPECT_THAT(posts[0].header("Cookie"), HasSubstr(std::string(SellerSpriteStub::COOKIE)));
}

TEST_F(ClientTest, FailedAnswersRaiseApiErrorsWithoutSecrets) {
  struct Case {
    std::string name;
    StubFailure failure;
    std::optional<int> status;
    std::string message_part;
  };
  auto failure = [](auto set) {
    StubFailure f;
    set(f);
    return f;
  };
  // Each case names the status the error should carry. It is nullopt for a timeout or a dropped
  // connection, where no response arrived, and 200 for a bad body behind a 2xx status.
  const std::vector<Case> cases = {
      {"http error", failure([](StubFailure& f) { f.status = 502; }), 502, "HTTP 502"},
      {"error body", failure([](StubFailure& f) { f.error_body = true; }), 200, "服务繁忙"},
      {"not json", failure([](StubFailure& f) { f.raw_body = "<html>busy</html>"; }), 200,
       "不是 JSON 对象"},
      {"json list", failure([](StubFailure& f) { f.raw_body = "[1, 2]"; }), 200, "不是 JSON 对象"},
      {"slow", failure([](StubFailure& f) { f.delay = 3s; }), std::nullopt, "超时"},
      {"broken", failure([](StubFailure& f) { f.drop_connection = true; }), std::nullopt, "失败"},
  };
  const std::string path(SellerSpriteStub::PRODUCT_RESEARCH_PATH);
  for (const Case& c : cases) {
    stub.reset();
    stub.fail(path, c.failure);
    // A 300 ms read timeout against the 3 s delay makes the slow case time out quickly. Resetting
    // the stub and building a new client for each case keeps the cases apart.
    SellerSpriteApiClient client(stub_account(), options(300ms));
    const SellerSpriteApiError e = failing(client, path);
    EXPECT_EQ(e.status(), c.status) << c.name;
    EXPECT_EQ(e.path(), path) << c.name;
    EXPECT_THAT(e.what(), HasSubstr(c.message_part)) << c.name;
    // to_dict is the map written to job files, so it is checked for its type, message and path and
    // also for secrets.
    const Json map = e.to_dict();
    EXPECT_EQ(map["type"], "SellerSpriteApiError");
    EXPECT_EQ(map["message"], e.what());
    EXPECT_EQ(map["path"], path);
    expect_no_secret(map.dump());
  }
}

TEST_F(ClientTest, SignInFailures) {
  SellerSpriteApiClient wrong(stub_account("wrong-password"), options());
  // The wrong password fails at login with the stub's 401 and its code. The error names the login
  // path, and the post path is never requested.
  const SellerSpriteApiError refused = failing(wrong, "/v3/api/keyword-miner");
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(refused.code(), "LOGIN_FAILED");
  EXPECT_EQ(refused.path(), LOGIN_PATH);
  expect_no_secret(refused.to_dict().dump());
  EXPECT_TRUE(stub.requests_to("/v3/api/keyword-miner").empty());

  // An answer without a token is no sign-in.
  stub.set_answer(std::string(LOGIN_PATH), Json::parse(R"({"code": "OK", "data": {}})"));
  SellerSpriteApiClient no_token(stub_account(), options());
  EXPECT_THAT(failing(no_token, "/v3/api/keyword-miner").what(), HasSubstr("登录"));
}

TEST_F(ClientTest, PasswordGoesOnlyToHttpsOrLoopback) {
  // An IPv4-mapped address reaches this machine, but it is not a loopback address by the rule,
  // so the sign-in must refuse it before anything is sent.
  ClientOptions plain = options();
  // This address reaches the local machine, but it is written in IPv4-mapped form over plain http,
  // so is_secure_or_loopback must refuse it.
  plain.base_url = "http://[::ffff:127.0.0.1]:" + std::to_string(stub.port());
  SellerSpriteApiClient client(stub_account(), plain);
  const SellerSpriteApiError e = failing(client, std::string(SellerSpriteStub::KEYWORD_MINER_PATH));
  EXPECT_THAT(e.what(), HasSubstr("HTTPS"));
  EXPECT_EQ(e.path(), LOGIN_PATH);
  // There is no status, because the refusal happens before any request is made.
  EXPECT_EQ(e.status(), std::nullopt);
  expect_no_secret(e.to_dict().dump());
  // The stub receives no request at all, not even the login.
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(ClientTest, PostsNeedAnOpenSignedInClient) {
  SellerSpriteApiClient client(stub_account(), options());
  const std::string path(SellerSpriteStub::KEYWORD_MINER_PATH);
  auto post_without_login = [&]() -> boost::asio::awaitable<Json> {
    co_await client.open();
    co_return co_await client.post_json(path, Json::object(), "r");
  };
  // The client is open but not signed in, so post_json throws before any request reaches the path.
  EXPECT_THROW(run_sync(post_without_login), SellerSpriteApiError);
  sign_in_and_post(client, path, Json::object());
  // Closed: the session is gone.
  auto post_after_close = [&]() -> boost::asio::awaitable<Json> {
    co_return co_await client.post_json(path, Json::object(), "r");
  };
  // sign_in_and_post closed the client, so signed_in is false again and the post is refused. The
  // count of one below shows that only the signed-in post went out.
  EXPECT_THROW(run_sync(post_after_close), SellerSpriteApiError);
  EXPECT_EQ(stub.requests_to(path).size(), 1u);
}

// The stand-in serves, for every column of every export table, a row that has a value there.
TEST(SellerSpriteStubTest, SampleRowsCarryEveryExportedField) {
  for (const char* scenario :
       {"competitor-lookup", "product-research", "keyword-miner", "keyword-reverse"}) {
    const Json rows = SellerSpriteStub::sample_rows(scenario);
    ASSERT_FALSE(rows.empty()) << scenario;
    // The list is held here: a product table is made for this call and owned by the pointer.
    const export_::columns::ColumnList columns =
        export_::columns::columns_for_scenario(scenario, "US");
    for (const auto& column : *columns) {
      if (!column.source) continue;
      bool found = false;
      for (const Json& row : rows) {
        // A dotted source such as "a.b" becomes the JSON pointer "/a/b", so nested fields are
        // found.
        const Json::json_pointer pointer("/" + core::text::replace_all(*column.source, ".", "/"));
        if (row.contains(pointer) && !row.at(pointer).is_null()) found = true;
        // A column also counts as covered when its fallback key is present at the top level of a
        // row, even if its value there is null.
        if (column.fallback && row.contains(*column.fallback)) found = true;
      }
      // Each column with a source must be filled in at least one sample row, not necessarily the
      // same row for every column.
      EXPECT_TRUE(found) << scenario << ": " << *column.source;
    }
  }
}

}  // namespace
}  // namespace quorix::seller_sprite::api::client
