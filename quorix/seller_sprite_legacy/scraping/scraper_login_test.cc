// The login operations in headless Chromium against the web stand-in,
// with the terminal prompts going through pipes.
#include <gtest/gtest.h>

#include "quorix/core/json.h"
#include "quorix/seller_sprite_legacy/scraping/scraper.h"
#include "quorix/seller_sprite_legacy/scraping/scraper_test_support.h"

namespace quorix::seller_sprite_legacy::scraping::scraper {
namespace {

using test_support::browsers_on;
using test_support::keys_of;
using test_support::PromptPipes;
using test_support::Sandbox;
using testing::SellerSpriteWebStub;
using Keys = std::vector<std::string>;

// The manual login reads one line from the prompt pipe. Typing "\nleft over\n" shows that only the
// first, empty line is consumed. With no real sign-in, the reported state is logged_in false at
// the keyword mining URL.
TEST(ScraperLogin, ManualLoginPromptsAndReportsTheState) {
  Sandbox box;
  SellerSpriteScraper scraper({.headless = true, .timeout_ms = 30000});
  PromptPipes pipes;
  pipes.type("\nleft over\n");
  Json result = scraper.login();
  EXPECT_EQ(pipes.output(), std::string(SellerSpriteScraper::MANUAL_LOGIN_PROMPT));
  EXPECT_EQ(pipes.unread_input(), "left over\n");
  EXPECT_EQ(keys_of(result), (Keys{"profile_dir", "current_url", "logged_in"}));
  EXPECT_EQ(result["profile_dir"], scraper.profile_dir.string());
  EXPECT_EQ(result["current_url"], SellerSpriteScraper::KEYWORD_MINING_URL());
  EXPECT_EQ(result["logged_in"], false);
  // Exactly one request reaches the login path, so the login page is opened once per call.
  EXPECT_EQ(box.stub.requests_to(SellerSpriteWebStub::LOGIN_PATH).size(), 1u);
}

TEST(ScraperLogin, EndOfInputAtThePromptStillClosesTheBrowser) {
  Sandbox box;
  SellerSpriteScraper scraper({.headless = true, .timeout_ms = 30000});
  PromptPipes pipes;
  // Closing the write end makes the prompt's read hit end of input at once.
  pipes.end_input();
  EXPECT_THROW(scraper.login(), EndOfInputError);
  // browsers_on counts processes whose command line names this profile; zero shows the browser was
  // shut down although login threw.
  EXPECT_EQ(browsers_on(scraper.profile_dir), 0);
}

// A sign-in that does not take (a wrong password, or a CAPTCHA after the submit) shows the
// account prompt once, then the run ends blocked after exactly one attempt.
TEST(ScraperLogin, UnsuccessfulAccountSignInPromptsOnceAndEndsBlocked) {
  // Two ways of failing share one body. Each case gets a fresh sandbox, so the stub's CAPTCHA
  // setting does not carry over.
  struct Case {
    const char* name;
    const char* password;
    bool captcha_on_submit;
  };
  for (const Case& c : {Case{"wrong password", "not-the-password", false},
                        Case{"captcha after submit", SellerSpriteWebStub::PASSWORD.data(), true}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.stub.set_captcha_on_submit(c.captcha_on_submit);
    SellerSpriteScraper scraper({.headless = true, .timeout_ms = 30000});
    PromptPipes pipes;
    pipes.type("\n");
    Json account = {{"username", SellerSpriteWebStub::USERNAME}, {"password", c.password}};
    SellerSpriteCollectOptions options;
    Json result = scraper.collect_keyword_reverse(options, "r", box.run_dir("reverse"), account);
    EXPECT_EQ(pipes.output(), std::string(SellerSpriteScraper::ACCOUNT_LOGIN_PROMPT));
    EXPECT_EQ(keys_of(result),
              (Keys{"keyword_reverse", "reverse_frequency", "reverse_monthly", "reverse_stats",
                    "files", "captcha_required", "missing_sections", "errors"}));
    // In both cases the failure is reported as one login-required error with captcha_required
    // false, and both page sections stay missing.
    EXPECT_EQ(result["missing_sections"], (Json{"keyword_reverse", "reverse_frequency"}));
    EXPECT_EQ(result["captcha_required"], false);
    ASSERT_EQ(result["errors"].size(), 1u);
    EXPECT_EQ(result["errors"][0]["code"], "SELLER_SPRITE_LOGIN_REQUIRED");
    int posts = 0;
    for (const auto& r : box.stub.requests_to(SellerSpriteWebStub::LOGIN_PATH)) {
      if (r.method == "POST") {
        ++posts;
        EXPECT_NE(r.body.find(c.password), std::string::npos);
        // The username reaches the form body URL-encoded, its "@" written as %40.
        EXPECT_NE(r.body.find("username=web-user%40example.com"), std::string::npos) << r.body;
      }
    }
    // One POST in each case shows the account is submitted once and not retried.
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(box.stub.requests_to(SellerSpriteWebStub::KEYWORD_REVERSE_PAGE).size(), 2u);
  }
}

// A page that never answers ends the operation at the navigation time limit, and the browser
// is closed all the same.
TEST(ScraperLogin, StalledPageEndsAtTheNavigationLimit) {
  Sandbox box;
  testing::HttpResponse stalled;
  stalled.content_type = "text/html";
  stalled.body = "<html></html>";
  // The 60 s delay is far beyond the 1500 ms timeout given to the scraper, so the navigation limit
  // ends the call, not the page.
  stalled.delay = std::chrono::seconds(60);
  box.stub.set_answer(std::string(SellerSpriteWebStub::KEYWORD_MINER_PAGE), stalled);
  SellerSpriteScraper scraper({.headless = true, .timeout_ms = 1500});
  EXPECT_THROW(scraper.login_status(SellerSpriteCollectOptions{}, "r", box.run_dir("stalled")),
               quorix::TimeoutError);
  EXPECT_EQ(browsers_on(scraper.profile_dir), 0);
}

}  // namespace
}  // namespace quorix::seller_sprite_legacy::scraping::scraper
