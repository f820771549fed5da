// The replay end to end: real headless chromium on a page of the stand-in storefront.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "quorix/amazon_rufus/domain/exceptions.h"
#include "quorix/amazon_rufus/runtime/replay.h"
#include "quorix/browser/blocking_page.h"
#include "quorix/browser/test_support.h"
#include "quorix/testing/http_stub.h"
#include "quorix/testing/storefront_stub.h"

namespace quorix::amazon_rufus::runtime::replay {
namespace {

using browser::blocking_page::BlockingPage;
using browser::test_support::run;
using domain::exceptions::RufusReplayError;
using testing::StorefrontStub;

// Created in main before the tests run and registered as a global test environment; every test
// shares its io context and browser page.
browser::test_support::SharedBrowser* env = nullptr;

class ReplayInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test first loads a product page of the fixture's own StorefrontStub, so the page's
    // origin is that stub's and replays to stub.rufus_url() pass the origin check.
    run(env->io, env->page->goto_(stub.product_url("B0STUB0001"), {.timeout = 15000}));
    // The BlockingPage wraps the shared page with the shared io context, so evaluate can be called
    // synchronously.
    page = std::make_unique<BlockingPage>(env->io, *env->page);
  }
  StorefrontStub stub;
  std::unique_ptr<BlockingPage> page;
};

TEST_F(ReplayInBrowser, EvaluateKeepsMemberOrderAndAwaitsThePromise) {
  Json arg =
      Json::parse(R"({"z": 1, "a": {"y": "文", "b": [true, null]}, "m": "\u2028'\"</script>"})");
  Json result = page->evaluate(
      "async (x) => { await new Promise(r => setTimeout(r, 10));"
      " return Object.keys(x).join() + '|' + Object.keys(x.a).join() + '|' + JSON.stringify(x); }",
      arg);
  // The expected text is the compact dump with non-ASCII kept, so "文", U+2028, the quotes and
  // "</script>" must reach the page and come back unchanged, with member order kept at both
  // levels.
  EXPECT_EQ(result, "z,a,m|y,b|" + core::json::dump(arg, {.item_separator = ",",
                                                          .key_separator = ":",
                                                          .ensure_ascii = false}));
  // A rejected promise in the page surfaces as BrowserError.
  EXPECT_THROW(page->evaluate("async () => { throw new Error('boom'); }", Json::object()),
               browser::driver::BrowserError);
  // A handler that stops the loop does not strand the call.
  boost::asio::post(env->io, [] { env->io.stop(); });
  // The handler posted above stops the io loop before this call; evaluate must still come back
  // with 7.
  EXPECT_EQ(page->evaluate("async (x) => { await new Promise(r => setTimeout(r, 50)); return x; }",
                           Json(7)),
            7);
}

TEST_F(ReplayInBrowser, RepliesGoOutAsBuiltWithThePageCookie) {
  // Besides the allowed headers, the seed carries a forged Cookie and an extra header. Neither
  // should reach the server, which should see the page's own cookie instead.
  SeedRequestRecord seed{
      .request_url = stub.rufus_url() + "?tabId=old&x=1",
      .request_headers = {{"Content-Type", "application/json"},
                          {"Anti-CSRFToken-A2Z", std::string(StorefrontStub::CSRF_TOKEN)},
                          {"x-amz-is-papyrus", "false"},
                          {"Cookie", "forged=1"},
                          {"X-Extra", "no"}},
      .request_body = R"({"z": 0, "queryContext": {"k": 1}, "a": [1, 2]})",
      .asin = "b0stub0001",
      .tab_id = "tab-9"};
  RufusReplayService service;
  auto answers = service.replay_with_page(*page, seed, {"第一问", "second"});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].thread_id, "stub-thread-1");
  // The second answer repeats the thread id the stub reports on each reply.
  EXPECT_EQ(answers[1].thread_id, "stub-thread-1");

  auto requests = stub.rufus_requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto compact =
      core::json::WriteOptions{.item_separator = ",", .key_separator = ":", .ensure_ascii = false};
  // The sent bodies must equal, byte for byte, the compact dump of build_payload; the second one
  // carries the thread from the first answer.
  EXPECT_EQ(requests[0].body, core::json::dump(service.build_payload(seed.request_body, "第一问",
                                                                     std::nullopt, seed.asin),
                                               compact));
  EXPECT_EQ(requests[1].body,
            core::json::dump(service.build_payload(seed.request_body, "second",
                                                   std::string("stub-thread-1"), seed.asin),
                             compact));
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    // tabId is replaced in place by "tab-9", x is kept, and programId and ref are appended with
    // ":" encoded as "%3A".
    EXPECT_EQ(request.target, std::string(StorefrontStub::RUFUS_PATH) +
                                  "?tabId=tab-9&x=1&programId=NILE_CLASSIC%3Adesktop-cl"
                                  "&ref=nl_cl_dsk_csq");
    EXPECT_EQ(request.header("anti-csrftoken-a2z"), StorefrontStub::CSRF_TOKEN);
    EXPECT_EQ(request.header("x-amz-is-papyrus"), "false");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("x-extra"), "");
    EXPECT_EQ(request.header("cookie"), StorefrontStub::COOKIE);
  }
  // What the stand-in echoed is what the parser was given.
  Json echo = Json::parse(answers[0].raw_text)["echo"];
  // The stub's echo inside the answer shows that the parser received the same body and cookie.
  EXPECT_EQ(echo["body"], requests[0].body);
  EXPECT_EQ(echo["cookie"], StorefrontStub::COOKIE);
}

TEST_F(ReplayInBrowser, AnswersPastTheLimitStayInThePage) {
  constexpr std::size_t kLimit = RufusReplayService::MAX_ANSWER_BYTES;
  // Exactly at the limit, of three-byte characters that the page's reads cut apart: the
  // answer arrives whole.
  std::string at_limit(kLimit % 3, 'x');
  // kLimit is 16777216, and 16777216 % 3 is 1, so one 'x' followed by 5592405 three-byte
  // characters gives exactly kLimit bytes. The page's reads split these characters, and the stream
  // decoding must rejoin them.
  at_limit.reserve(kLimit + 1);
  while (at_limit.size() < kLimit) at_limit += "文";
  SeedRequestRecord seed{.request_url = stub.rufus_url()};
  stub.set_rufus_answer(at_limit);
  auto answers = RufusReplayService().replay_with_page(*page, seed, {"q"});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].raw_text.size(), kLimit);
  EXPECT_TRUE(answers[0].raw_text == at_limit);

  // One more byte goes past the limit; the error names 16 MiB, which is MAX_ANSWER_BYTES >> 20.
  at_limit += "y";
  stub.set_rufus_answer(std::move(at_limit));
  try {
    RufusReplayService().replay_with_page(*page, seed, {"q"});
    FAIL() << "no error";
  } catch (const RufusReplayError& error) {
    EXPECT_NE(std::string(error.what()).find("16 MiB"), std::string::npos) << error.what();
  }
}

TEST_F(ReplayInBrowser, ForeignOriginSeedSendsNothing) {
  testing::HttpStubServer other(
      [](const testing::HttpRequest&) { return testing::HttpResponse{}; });
  // This URL has the stub's port but the host written as localhost. origin_of compares host text,
  // not the address it resolves to, so the test expects this origin to differ from the page's.
  const std::string localhost = "http://localhost:" + std::to_string(stub.port());
  for (const std::string& url : {other.base_url() + "/rufus", localhost + "/rufus"}) {
    SCOPED_TRACE(url);
    SeedRequestRecord seed{.request_url = url,
                           .request_headers = {{"anti-csrftoken-a2z", "secret-token"}}};
    EXPECT_THROW(RufusReplayService().replay_with_page(*page, seed, {"q"}), RufusReplayError);
  }
  // The script in the page refuses a foreign address on its own as well.
  Json argument = Json::object();
  argument["url"] = other.base_url() + "/rufus";
  argument["body"] = Json::object();
  argument["headers"] = Json{{"anti-csrftoken-a2z", "secret-token"}};
  // Called straight through the page, the script's own origin test throws before fetch.
  EXPECT_THROW(page->evaluate(RufusReplayService::REPLAY_SCRIPT(), argument),
               browser::driver::BrowserError);
  // Neither server saw any request, through either path.
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_TRUE(stub.rufus_requests().empty());
}

}  // namespace
}  // namespace quorix::amazon_rufus::runtime::replay

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // gtest takes ownership of the registered environment and sets it up before all tests.
  quorix::amazon_rufus::runtime::replay::env = new quorix::browser::test_support::SharedBrowser();
  ::testing::AddGlobalTestEnvironment(quorix::amazon_rufus::runtime::replay::env);
  return RUN_ALL_TESTS();
}
