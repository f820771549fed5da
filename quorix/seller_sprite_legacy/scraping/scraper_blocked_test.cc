// Runs that end blocked, incomplete or failed, and the login status of a CAPTCHA page, in
// headless Chromium against the web stand-in.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "quorix/core/files.h"
#include "quorix/core/json.h"
#include "quorix/seller_sprite_legacy/domain/exceptions.h"
#include "quorix/seller_sprite_legacy/scraping/scraper.h"
#include "quorix/seller_sprite_legacy/scraping/scraper_test_support.h"

namespace quorix::seller_sprite_legacy::scraping::scraper {
namespace {

using domain::exceptions::InvalidCollectOptionError;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::browsers_on;
using test_support::keys_of;
using test_support::PromptPipes;
using test_support::Sandbox;
using testing::SellerSpriteWebStub;
using Keys = std::vector<std::string>;

Json account(std::string_view password) {
  return Json{{"name", "main"},
              {"username", SellerSpriteWebStub::USERNAME},
              {"password", std::string(password)}};
}

int login_posts(const SellerSpriteWebStub& stub) {
  int n = 0;
  for (const auto& r : stub.requests()) {
    n += r.method == "POST" ? 1 : 0;
  }
  return n;
}

TEST(ScraperBlocked, LoggedOutOrCaptchaEndsInTheBlockedResult) {
  struct Case {
    const char* name;
    bool captcha;
    bool with_account;
    const char* code;
  };
  for (const Case& c :
       {Case{"logged out, no account", false, false, "SELLER_SPRITE_LOGIN_REQUIRED"},
        Case{"captcha, with account", true, true, "SELLER_SPRITE_CAPTCHA_REQUIRED"}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.stub.set_captcha(c.captcha);
    // A 30 s navigation limit in place of the 120 s default keeps a hung page from stalling the
    // suite.
    SellerSpriteScraper scraper({.headless = true, .timeout_ms = 30000});
    SellerSpriteCollectOptions options;
    // A trend limit is set, yet the blocked result has no "trend_details" key: trends are never
    // opened when the run stops at the login check.
    options.trend_limit = 3;
    const auto run_dir = box.run_dir("blocked");
    std::optional<Json> given;
    if (c.with_account) given = account(SellerSpriteWebStub::PASSWORD);
    Json result = scraper.collect(options, "r", run_dir, given);
    EXPECT_EQ(keys_of(result), (Keys{"frequency", "keyword_mining", "files", "captcha_required",
                                     "missing_sections", "errors"}));
    EXPECT_TRUE(result["frequency"].is_null());
    EXPECT_TRUE(result["keyword_mining"].is_null());
    EXPECT_EQ(result["captcha_required"], c.captcha);
    // Both sections are listed missing, in this order, because neither form was sent.
    EXPECT_EQ(result["missing_sections"], (Json{"frequency", "keyword_mining"}));
    ASSERT_EQ(result["errors"].size(), 1u);
    EXPECT_EQ(result["errors"][0]["code"], c.code);
    EXPECT_EQ(
        result["errors"][0]["message"],
        c.captcha ? "页面出现验证码" : "卖家精灵未登录，请先执行 `quorix seller-sprite login`");
    // Only the archive of the "collect" folder is written; no section JSON exists when nothing was
    // recorded.
    EXPECT_EQ(keys_of(result["files"]),
              (Keys{"collect_screenshot", "collect_html", "collect_markdown"}));
    EXPECT_TRUE(fs::exists(run_dir / "collect" / "page.html"));
    EXPECT_FALSE(fs::exists(run_dir / "collect" / "frequency.json"));
    // No POST and no keyword-miner API call: the run stopped before typing any account or filling
    // the form.
    EXPECT_EQ(login_posts(box.stub), 0);
    EXPECT_TRUE(box.stub.requests_to(SellerSpriteWebStub::KEYWORD_MINING_API).empty());
  }
}

// A wrong-shape answer is ignored and its section reported missing; the run still completes.
TEST(ScraperBlocked, WrongShapeAnswerLeavesTheSectionMissing) {
  Sandbox box;
  box.stub.set_logged_in(true);
  testing::HttpResponse wrong;
  // The body parses as JSON but does not have the shape the frequency section needs, so the
  // recorder keeps nothing for it.
  wrong.body = R"({"code": "OK", "data": {"items": []}})";
  box.stub.set_answer(std::string(SellerSpriteWebStub::FREQUENCY_API), wrong);
  SellerSpriteScraper scraper({.headless = true, .timeout_ms = 30000});
  SellerSpriteCollectOptions options;
  // A count of 2 selects its radio, not the custom input; the query below proves the form was
  // still sent with it.
  options.frequency_phrase_count = 2;
  const auto run_dir = box.run_dir("frequency");
  Json result = scraper.collect_frequency(options, "r", run_dir);
  EXPECT_EQ(keys_of(result), (Keys{"frequency", "trend_details", "files", "captcha_required",
                                   "missing_sections", "errors"}));
  EXPECT_TRUE(result["frequency"].is_null());
  // collect_frequency waits only for the frequency section, so that is the only one that can be
  // missing.
  EXPECT_EQ(result["missing_sections"], Json{"frequency"});
  EXPECT_EQ(result["errors"], Json::parse(R"([{"code": "SELLER_SPRITE_RESPONSE_MISSING",
                             "message": "frequency 响应未捕获"}])"));
  EXPECT_EQ(keys_of(result["files"]),
            (Keys{"frequency_screenshot", "frequency_html", "frequency_markdown"}));
  EXPECT_TRUE(fs::exists(run_dir / "frequency" / "page.md"));
  EXPECT_FALSE(fs::exists(run_dir / "frequency" / "frequency.json"));
  auto asked = box.stub.requests_to(SellerSpriteWebStub::FREQUENCY_API);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().query_param("words"), "2");
}

// The password goes only into a login page of the service's own origin; a login page on
// another host, or on the same host at another port, fails the run before anything is typed,
// and the browser is gone afterwards.
TEST(ScraperBlocked, LoginPageOfAnotherOriginGetsNoPassword) {
  struct Case {
    const char* name;
    bool same_host;
  };
  // The first case changes only the host and the second changes only the port, so each part of the
  // origin check is exercised alone.
  for (const Case& c : {Case{"another host", false}, Case{"same host, another port", true}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    SellerSpriteWebStub look_alike;
    const std::string base =
        c.same_host
            ? look_alike.base_url()
            : "http://localhost:" + box.stub.base_url().substr(box.stub.base_url().rfind(':') + 1);
    box.stub.set_login_redirect(base + std::string(SellerSpriteWebStub::OTHER_LOGIN_PATH));
    SellerSpriteScraper scraper({.headless = true, .timeout_ms = 30000});
    SellerSpriteCollectOptions options;
    // With input already ended, any prompt would fail at once with EndOfInputError instead of
    // waiting. The empty output checked below shows that no prompt text was written.
    PromptPipes pipes;  // a prompt would end the run at once
    pipes.end_input();
    try {
      scraper.collect(options, "r", box.run_dir("foreign"), account(SellerSpriteWebStub::PASSWORD));
      FAIL() << "expected InvalidCollectOptionError";
    } catch (const InvalidCollectOptionError& e) {
      // The message names the refused origin in full-width parentheses, and the password never
      // appears in it.
      EXPECT_NE(std::string(e.what()).find("（" + base + "）"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(SellerSpriteWebStub::PASSWORD), std::string::npos);
    }
    const auto& reached = c.same_host ? look_alike : box.stub;
    EXPECT_FALSE(reached.requests_to(SellerSpriteWebStub::OTHER_LOGIN_PATH).empty());
    EXPECT_EQ(login_posts(box.stub), 0);
    EXPECT_EQ(login_posts(look_alike), 0);
    EXPECT_EQ(pipes.output(), "");
    EXPECT_EQ(browsers_on(scraper.profile_dir), 0);
  }
}

// A profile held by another browser is refused at once, and a failing navigation leaves no
// browser behind (the next run can open the profile).
TEST(ScraperBlocked, ProfileInUseAndFailedNavigation) {
  Sandbox box;
  SellerSpriteScraper scraper({.headless = true, .timeout_ms = 30000});
  SellerSpriteCollectOptions options;
  // The collector creates no folder until a session starts, so the profile must exist before its
  // lock file can be held here.
  core::files::make_dirs(scraper.profile_dir);
  {
    // Holding the driver's lock file plays the part of another browser using the profile. The lock
    // is released when this block ends, before the next runs.
    auto held = core::files::FileLock::try_acquire(scraper.profile_dir / "quorix-driver.lock");
    ASSERT_TRUE(held);
    EXPECT_THROW(scraper.login_status(options, "r", box.run_dir("busy")),
                 browser::driver::ProfileInUseError);
    EXPECT_EQ(browsers_on(scraper.profile_dir), 0);
  }

  // Nothing listens on port 1, so navigation fails. The driver's error reaches the caller
  // unchanged.
  options.url = "http://127.0.0.1:1/nothing-listens-here";
  EXPECT_THROW(scraper.archive_url(options, "r", box.run_dir("refused")),
               browser::driver::BrowserError);
  EXPECT_EQ(browsers_on(scraper.profile_dir), 0);
  // The run folder exists even though the run failed.
  EXPECT_TRUE(fs::exists(box.run_dir("refused")));

  // The same profile opens again after the failure, which shows the failed session left nothing
  // running.
  options.url = box.stub.base_url() + std::string(SellerSpriteWebStub::KEYWORD_MINER_PAGE);
  Json archived = scraper.archive_url(options, "r", box.run_dir("archive"));
  EXPECT_EQ(keys_of(archived), (Keys{"files", "captcha_required", "missing_sections", "errors"}));
  EXPECT_EQ(keys_of(archived["files"]),
            (Keys{"archive_screenshot", "archive_html", "archive_markdown"}));
  EXPECT_EQ(archived["captcha_required"], false);
  EXPECT_EQ(archived["missing_sections"], Json::array());
  EXPECT_TRUE(fs::exists(box.run_dir("archive") / "archive" / "screenshot.png"));
}

// A flow that fails after arranging that the browser's close is cancelled (as a caller's
// deadline striking while the session closes would).
Task<Json> flow_failing_before_a_failed_close(asio::cancellation_signal& cancel) {
  auto executor = co_await asio::this_coro::executor;
  // Runs once the session waits for the browser to close.
  asio::post(executor, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  throw browser::driver::BrowserError("the flow failed");
}

Task<void> run_failing_session(const SellerSpriteScraper& scraper,
                               asio::cancellation_signal& cancel) {
  // enter() must come before run(); run awaits the body and then leaves the session.
  auto session = scraper._browser_page();
  co_await session.enter();
  co_await session.run(flow_failing_before_a_failed_close(cancel));
}

// When the flow fails and closing the browser fails too, the close failure reaches the caller,
// with the flow's error nested in it; no browser is left running.
TEST(ScraperBlocked, FailedCloseAfterAFailedFlowCarriesTheFlowError) {
  Sandbox box;
  SellerSpriteScraper scraper({.headless = true, .timeout_ms = 30000});
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  // Binding the signal's slot to the completion handler lets emit() reach the operation the
  // session is awaiting. The handler keeps whatever exception ended the coroutine.
  asio::co_spawn(
      io, run_failing_session(scraper, cancel),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { outcome = e; }));
  io.run();
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    // operation_aborted is the cancelled close. rethrow_if_nested must then yield the flow's own
    // BrowserError, or the flow's error was lost.
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "the flow's error is not attached";
    } catch (const browser::driver::BrowserError& flow) {
      EXPECT_STREQ(flow.what(), "the flow failed");
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the close failure did not reach the caller: " << e.what();
  }
  EXPECT_EQ(browsers_on(scraper.profile_dir), 0);
}

// The login status of a page with a CAPTCHA: archived all the same.
TEST(ScraperBlocked, LoginStatusArchivesThePage) {
  Sandbox box;
  box.stub.set_captcha(true);
  SellerSpriteScraper scraper({.headless = true, .timeout_ms = 30000});
  const auto run_dir = box.run_dir("status");
  // An empty run id and default options are enough for a status check.
  Json status = scraper.login_status(SellerSpriteCollectOptions{}, "", run_dir);
  EXPECT_EQ(keys_of(status),
            (Keys{"profile_dir", "current_url", "logged_in", "files", "captcha_required"}));
  // The status check loads the keyword-miner page and reports it as the current URL, even though a
  // CAPTCHA is shown.
  EXPECT_EQ(status["current_url"], SellerSpriteScraper::KEYWORD_MINING_URL());
  EXPECT_EQ(status["logged_in"], false);
  EXPECT_EQ(status["captcha_required"], true);
  EXPECT_EQ(keys_of(status["files"]),
            (Keys{"login_status_screenshot", "login_status_html", "login_status_markdown"}));
  // File entries are the plain string form of the archive paths under the "login_status" folder.
  EXPECT_EQ(status["files"]["login_status_html"],
            (run_dir / "login_status" / "page.html").string());
  EXPECT_TRUE(fs::exists(run_dir / "login_status" / "screenshot.png"));
  EXPECT_EQ(browsers_on(scraper.profile_dir), 0);
}

}  // namespace
}  // namespace quorix::seller_sprite_legacy::scraping::scraper
