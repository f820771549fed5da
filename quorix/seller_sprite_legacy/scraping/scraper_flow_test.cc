// End to end in headless Chromium against the web stand-in: a logged-out profile signs in
// with a stored account, collects both keyword-miner sections and two trend tabs, and the
// login it made serves a later keyword-reverse run on the same profile.
#include <gtest/gtest.h>

#include <algorithm>

#include "quorix/core/json.h"
#include "quorix/seller_sprite_legacy/scraping/scraper.h"
#include "quorix/seller_sprite_legacy/scraping/scraper_test_support.h"

namespace quorix::seller_sprite_legacy::scraping::scraper {
namespace {

namespace fs = std::filesystem;
using test_support::browsers_on;
using test_support::keys_of;
using test_support::Sandbox;
using testing::SellerSpriteWebStub;
using Keys = std::vector<std::string>;

TEST(ScraperFlow, SignsInCollectsTrendsAndTheLoginPersists) {
  Sandbox box;
  SellerSpriteScraper scraper({.headless = true, .timeout_ms = 30000});
  SellerSpriteCollectOptions options;
  options.site = "us";
  options.period = "30D";
  options.keyword = "wireless earbuds";
  options.frequency_phrase_count = 3.7;
  options.trend_limit = 5;
  options.trend_tabs = "google, aba";
  Json account = {{"name", "main"},
                  {"username", SellerSpriteWebStub::USERNAME},
                  {"password", SellerSpriteWebStub::PASSWORD}};
  const auto run_dir = box.run_dir("collect");

  Json result = scraper.collect(options, "run-1", run_dir, account);

  EXPECT_EQ(keys_of(result), (Keys{"frequency", "keyword_mining", "trend_details", "files",
                                   "captcha_required", "missing_sections", "errors"}));
  EXPECT_EQ(result["frequency"], SellerSpriteWebStub::frequency_answer());
  EXPECT_EQ(result["keyword_mining"], SellerSpriteWebStub::keyword_mining_answer());
  EXPECT_EQ(result["captcha_required"], false);
  EXPECT_EQ(result["missing_sections"], Json::array());
  EXPECT_EQ(result["errors"], Json::array());

  // One sign-in, the tool page loaded before and after it, the form as asked.
  auto posts = box.stub.requests_to(SellerSpriteWebStub::LOGIN_PATH);
  int post_count = 0;
  for (const auto& r : posts) post_count += r.method == "POST" ? 1 : 0;
  EXPECT_EQ(post_count, 1);
  // Before the sign-in, its redirect back, and the flow's second load.
  EXPECT_EQ(box.stub.requests_to(SellerSpriteWebStub::KEYWORD_MINER_PAGE).size(), 3u);
  auto frequency = box.stub.requests_to(SellerSpriteWebStub::FREQUENCY_API);
  ASSERT_FALSE(frequency.empty());
  EXPECT_EQ(frequency.back().query_param("site"), "美国站");
  EXPECT_EQ(frequency.back().query_param("period"), "最近30天");
  EXPECT_EQ(frequency.back().query_param("q"), "wireless earbuds");
  EXPECT_EQ(frequency.back().query_param("words"), "3");

  // Files: archive, recorded sections, then the trend tabs.
  Keys file_keys = keys_of(result["files"]);
  ASSERT_EQ(file_keys.size(), 3u + 2u + 4u * 4u);
  EXPECT_EQ(Keys(file_keys.begin(), file_keys.begin() + 3),
            (Keys{"collect_screenshot", "collect_html", "collect_markdown"}));
  Keys recorded(file_keys.begin() + 3, file_keys.begin() + 5);
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (Keys{"frequency_response", "keyword_mining_response"}));
  EXPECT_EQ(file_keys[5], "trend_01_wireless_earbuds_google_screenshot");
  EXPECT_EQ(file_keys[8], "trend_01_wireless_earbuds_google_responses");
  for (const char* name :
       {"screenshot.png", "page.html", "page.md", "frequency.json", "keyword_mining.json"}) {
    EXPECT_TRUE(fs::exists(run_dir / "collect" / name)) << name;
  }
  Json saved = core::json::read_file(run_dir / "collect" / "frequency.json");
  EXPECT_EQ(keys_of(saved), (Keys{"url", "status", "payload"}));
  EXPECT_EQ(saved["status"], 200);

  // Trend details: the second keyword comes from its table row.
  const Json& details = result["trend_details"];
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0]["keyword"], "wireless earbuds");
  EXPECT_EQ(details[1]["keyword"], "yoga mat");
  const Json& tabs = details[1]["tabs"];
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(keys_of(tabs[0]), (Keys{"tab", "section", "response_count", "response_path"}));
  EXPECT_EQ(tabs[0]["tab"], "Google Trends");
  EXPECT_EQ(tabs[0]["section"], "trend_02_yoga_mat_google");
  EXPECT_EQ(tabs[1]["section"], "trend_02_yoga_mat_aba");
  // The first tab also holds what the drawer fetched while opening; the tab's 500 answer is
  // kept with its status; the HTML answer of "aba" is dropped.
  EXPECT_EQ(tabs[0]["response_count"], 2);
  EXPECT_EQ(tabs[1]["response_count"], 0);
  Json google = core::json::read_file(run_dir / "trend_02_yoga_mat_google" / "responses.json");
  EXPECT_EQ(keys_of(google), (Keys{"keyword", "tab", "responses"}));
  EXPECT_EQ(google["keyword"], "yoga mat");
  ASSERT_EQ(google["responses"].size(), 2u);
  std::vector<int> statuses;
  for (const auto& r : google["responses"]) statuses.push_back(r["status"].get<int>());
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 500}));
  EXPECT_TRUE(fs::exists(run_dir / "trend_02_yoga_mat_aba" / "screenshot.png"));

  // The password is typed into the page and nowhere else.
  EXPECT_EQ(test_support::all_file_text(run_dir).find(SellerSpriteWebStub::PASSWORD),
            std::string::npos);
  EXPECT_EQ(core::json::dump(result).find(SellerSpriteWebStub::PASSWORD), std::string::npos);
  EXPECT_EQ(browsers_on(scraper.profile_dir), 0);
  EXPECT_EQ(fs::status(scraper.profile_dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // A later operation on the same profile finds the login the first one made.
  SellerSpriteCollectOptions reverse;
  reverse.site = "jp";
  reverse.asin = "B0TESTASIN";
  const auto reverse_dir = box.run_dir("reverse");
  Json second = scraper.collect_keyword_reverse(reverse, "run-2", reverse_dir);
  EXPECT_EQ(keys_of(second),
            (Keys{"keyword_reverse", "reverse_frequency", "reverse_monthly", "reverse_stats",
                  "trend_details", "files", "captcha_required", "missing_sections", "errors"}));
  EXPECT_EQ(second["keyword_reverse"], SellerSpriteWebStub::reversing_answer());
  EXPECT_EQ(second["reverse_frequency"], SellerSpriteWebStub::reverse_frequency_answer());
  EXPECT_EQ(second["reverse_monthly"], SellerSpriteWebStub::reverse_monthly_answer());
  EXPECT_EQ(second["reverse_stats"], SellerSpriteWebStub::reverse_stats_answer());
  EXPECT_EQ(second["trend_details"], Json::array());
  EXPECT_EQ(second["errors"], Json::array());
  EXPECT_EQ(second["files"].size(), 3u + 4u);
  for (const char* name : {"keyword_reverse.json", "reverse_frequency.json", "reverse_monthly.json",
                           "reverse_stats.json"}) {
    EXPECT_TRUE(fs::exists(reverse_dir / "keyword_reverse" / name)) << name;
  }
  auto reversing = box.stub.requests_to(SellerSpriteWebStub::REVERSING_API);
  ASSERT_EQ(reversing.size(), 1u);
  EXPECT_EQ(reversing[0].query_param("q"), "B0TESTASIN");
  EXPECT_EQ(reversing[0].query_param("site"), "日本站");
  EXPECT_EQ(browsers_on(scraper.profile_dir), 0);
}

}  // namespace
}  // namespace quorix::seller_sprite_legacy::scraping::scraper
