/*
 * Unit tests of the collector that need no live page: the site and period tables, slugs and trend
 * section names, keyword extraction from payloads, trend tab choice, phrase count formatting, the
 * login page origin check, the payload wait and the line prompt. Environment variables are set
 * through EnvGuard, so each test sees its own web origin and service domain. The ScraperNoBrowser
 * fixture gives each test an empty temporary HOME. Its tests show that construction writes
 * nothing, and that bad options, a missing browser or a blocking call inside a running loop each
 * fail before any profile or run folder is created.
 */
#include "quorix/seller_sprite_legacy/scraping/scraper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "quorix/core/async.h"
#include "quorix/core/files.h"
#include "quorix/seller_sprite_legacy/domain/exceptions.h"
#include "quorix/testing/env_guard.h"

namespace quorix::seller_sprite_legacy::scraping::scraper {
namespace {

namespace fs = std::filesystem;
using domain::exceptions::InvalidCollectOptionError;
using domain::exceptions::SellerSpriteDependencyError;
using testing::EnvGuard;

TEST(ScraperTables, ConstantsAndLabels) {
  const auto& sites = SellerSpriteScraper::SITE_LABELS;
  // The thirteen codes are compared in iteration order, so the table's order is part of what is
  // tested.
  ASSERT_EQ(sites.size(), 13u);
  std::vector<std::string> codes;
  for (const auto& [code, label] : sites) codes.emplace_back(code);
  EXPECT_EQ(codes, (std::vector<std::string>{"us", "jp", "uk", "de", "fr", "it", "es", "ca", "mx",
                                             "in", "br", "au", "ae"}));
  EXPECT_EQ(SellerSpriteScraper::TREND_ARCHIVE_SELECTOR, "#search-anlysis-drawer-echarts-trends");

  struct Case {
    std::string in, site, period;
  };
  // site_label matches a known code in any case ("US" and "Us" give the same label) but returns
  // unknown input unchanged, keeping its case ("gb", "GB"). period_label maps "30d" in either case
  // and passes everything else through, including "7d".
  for (const Case& c : std::vector<Case>{{"us", "美国站", "us"},
                                         {"US", "美国站", "US"},
                                         {"Us", "美国站", "Us"},
                                         {"AE", "阿联酋", "AE"},
                                         {"gb", "gb", "gb"},
                                         {"GB", "GB", "GB"},
                                         {"美国站", "美国站", "美国站"},
                                         {"30d", "30d", "最近30天"},
                                         {"30D", "30D", "最近30天"},
                                         {"7d", "7d", "7d"}}) {
    EXPECT_EQ(SellerSpriteScraper::site_label(c.in), c.site) << c.in;
    EXPECT_EQ(SellerSpriteScraper::period_label(c.in), c.period) << c.in;
  }

  EnvGuard origin("QUORIX_SELLER_SPRITE_WEB_ORIGIN", "http://127.0.0.1:9/");
  EXPECT_EQ(SellerSpriteScraper::KEYWORD_MINING_URL(), "http://127.0.0.1:9/v3/keyword-miner");
  EXPECT_EQ(SellerSpriteScraper::KEYWORD_REVERSE_URL(), "http://127.0.0.1:9/v3/keyword-reverse");
  EXPECT_EQ(SellerSpriteScraper::LOGIN_URL(),
            "http://127.0.0.1:9/w/user/login?callback=/v3/keyword-miner");
}

TEST(ScraperTables, Slug) {
  // Length cases around the 40-character cap. Forty-five A's are lowered and cut to 40.
  // Thirty-nine b's plus " c" map to 41 characters, "b…b_c", and the cut keeps a trailing "_"
  // because it comes after the underscores were collapsed.
  const std::string forty_five(45, 'A');
  const std::string thirty_nine(39, 'b');
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"Wireless Earbuds", "wireless_earbuds"},
           {"  Yoga Mat 2 Pack!! ", "yoga_mat_2_pack"},
           {"蓝牙 耳机", "蓝牙_耳机"},
           {"a__b", "a_b"},
           {"a - b", "a_b"},
           {"Ä", "ä"},
           {"ＡＢ１２", "ａｂ１２"},
           {"Wireless Earbuds (2024)!", "wireless_earbuds_2024"},
           {"", "keyword"},
           {"---", "keyword"},
           {"!!!", "keyword"},
           {forty_five, std::string(40, 'a')},
           {thirty_nine + " c", thirty_nine + "_"},
       }) {
    EXPECT_EQ(SellerSpriteScraper::_slug(c.in), c.out) << c.in;
  }
  // The index is padded to at least two digits (1 gives "01", while 12 and 100 stay as they are),
  // and the keyword goes through _slug, so "!!" becomes "keyword".
  EXPECT_EQ(detail::trend_section(1, "Wireless Earbuds (2024)!", "google"),
            "trend_01_wireless_earbuds_2024_google");
  EXPECT_EQ(detail::trend_section(12, "x", "aba"), "trend_12_x_aba");
  EXPECT_EQ(detail::trend_section(100, "!!", "ppc"), "trend_100_keyword_ppc");
}

TEST(ScraperTables, KeywordsFromPayload) {
  // Per item, "keyword" is used if truthy, else "keywords". Non-strings go through a text form, so
  // 5 gives "5" and ["x"] gives "['x']". Items with only falsy values (0, null), non-objects and
  // items with neither key are skipped.
  const Json payload = Json::parse(R"({"data": {"items": [
      {"keyword": "a"}, {"keywords": "b"}, {"keyword": "", "keywords": "c"}, {"other": 1},
      "text", {"keyword": 5}, {"keyword": 0, "keywords": null}, {"keyword": ["x"]}]}})");
  EXPECT_EQ(SellerSpriteScraper::_keywords_from_payload(payload),
            (std::vector<std::string>{"a", "b", "c", "5", "['x']"}));
  // Any shape other than an object whose "data" is an object whose "items" is an array yields an
  // empty list.
  for (const char* empty : {"null", R"({"data": []})", R"({"data": {}})",
                            R"({"data": {"items": {}}})", R"([{"keyword": "a"}])"}) {
    EXPECT_TRUE(SellerSpriteScraper::_keywords_from_payload(Json::parse(empty)).empty()) << empty;
  }
}

TEST(ScraperTables, SelectedTrendTabs) {
  auto keys = [](const std::string& option) {
    std::vector<std::string> out;
    for (const auto& [key, label] : SellerSpriteScraper::_selected_trend_tabs(option)) {
      out.push_back(key);
    }
    return out;
  };
  const std::vector<std::string> all = {"search", "google", "aba", "ppc", "market"};
  EXPECT_EQ(keys("all"), all);
  // Input that names no known tab falls back to all five, since the match is exact and
  // case-sensitive ("ALL", "Search"); blank pieces fall back the same way.
  for (const char* option : {"ALL", "Search", "", "foo", " , "}) EXPECT_EQ(keys(option), all);
  // Chosen tabs keep the given order and any duplicates. Unknown pieces are dropped, and "all"
  // inside a list is just another unknown piece.
  EXPECT_EQ(keys("ppc, search"), (std::vector<std::string>{"ppc", "search"}));
  EXPECT_EQ(keys("foo,aba"), (std::vector<std::string>{"aba"}));
  EXPECT_EQ(keys("all,search"), (std::vector<std::string>{"search"}));
  EXPECT_EQ(keys("search,search"), (std::vector<std::string>{"search", "search"}));
  // Each key carries its display label as the pair's second member.
  EXPECT_EQ(SellerSpriteScraper::_selected_trend_tabs("google").front().second, "Google Trends");
}

// The phrase count the page receives: truncated toward zero, any magnitude in plain digits.
TEST(ScraperTables, PhraseCountDigits) {
  struct Case {
    double in;
    std::string out;
  };
  // Values are truncated toward zero, and -0.5 gives "0" with no sign. Large values print the
  // exact integer the double holds: 9223372036854775807.0 is stored as 2^63, which prints as
  // 9223372036854775808, and 1e30 prints its exact binary value.
  for (const Case& c : std::vector<Case>{{1, "1"},
                                         {2.0, "2"},
                                         {2.9, "2"},
                                         {3.7, "3"},
                                         {0, "0"},
                                         {-0.5, "0"},
                                         {-1, "-1"},
                                         {-2.7, "-2"},
                                         {9223372036854775807.0, "9223372036854775808"},
                                         {-1e19, "-10000000000000000000"},
                                         {1e30, "1000000000000000019884624838656"}}) {
    EXPECT_EQ(detail::phrase_count_digits(c.in), c.out) << c.in;
  }
  // NaN and both infinities have no digit form and raise ValueError.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_THROW(detail::phrase_count_digits(bad), ValueError) << bad;
  }
}

// An account is typed only into a login page of the web origin's scheme and port on the
// service domain or a subdomain of it; any other page is refused, naming its origin.
TEST(ScraperTables, LoginPageOrigin) {
  struct Case {
    const char* web_origin;
    const char* domain;
    const char* page;
    const char* refused_as;  // nullptr: accepted
  };
  // Accepted pages have the same scheme and port, and a host equal to the domain or ending in "."
  // plus it, with case and a trailing dot ignored and an explicit 443 treated as the default.
  // Refused pages include: another scheme or port; a host that only ends with the domain text or
  // only starts with it; text before "@", where the real host follows it; about:blank, whose
  // origin is "null"; and a missing port where 9 is expected.
  for (const Case& c : std::vector<Case>{
           {"https://www.sellersprite.com", "sellersprite.com",
            "https://www.sellersprite.com/w/user/login?callback=/v3", nullptr},
           {"https://www.sellersprite.com", "sellersprite.com", "https://SellerSprite.COM./w",
            nullptr},
           {"https://www.sellersprite.com", "sellersprite.com", "https://a.b.sellersprite.com:443/",
            nullptr},
           {"https://www.sellersprite.com", "sellersprite.com", "http://www.sellersprite.com/w",
            "http://www.sellersprite.com"},
           {"https://www.sellersprite.com", "sellersprite.com",
            "https://www.sellersprite.com:8443/w", "https://www.sellersprite.com:8443"},
           {"https://www.sellersprite.com", "sellersprite.com", "https://evilsellersprite.com/",
            "https://evilsellersprite.com"},
           {"https://www.sellersprite.com", "sellersprite.com",
            "https://www.sellersprite.com.evil.test/", "https://www.sellersprite.com.evil.test"},
           {"https://www.sellersprite.com", "sellersprite.com",
            "https://www.sellersprite.com@evil.test/w", "https://evil.test"},
           {"https://www.sellersprite.com", "sellersprite.com", "about:blank", "null"},
           {"http://127.0.0.1:9", "127.0.0.1", "http://127.0.0.1:9/w/user/login", nullptr},
           {"http://127.0.0.1:9", "127.0.0.1", "http://127.0.0.1:10/w/user/login",
            "http://127.0.0.1:10"},
           {"http://127.0.0.1:9", "127.0.0.1", "http://127.0.0.1/w/user/login", "http://127.0.0.1"},
       }) {
    SCOPED_TRACE(c.page);
    EnvGuard origin("QUORIX_SELLER_SPRITE_WEB_ORIGIN", c.web_origin);
    EnvGuard domain("QUORIX_SELLER_SPRITE_SERVICE_DOMAIN", c.domain);
    if (c.refused_as == nullptr) {
      EXPECT_NO_THROW(detail::check_login_page(c.page));
      continue;
    }
    try {
      detail::check_login_page(c.page);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidCollectOptionError& e) {
      // The refusal message must name the page's origin inside full-width parentheses.
      EXPECT_NE(std::string(e.what()).find(std::string("（") + c.refused_as + "）"),
                std::string::npos)
          << e.what();
    }
  }
}

// The payload wait ends when every listed section has a payload, and at its limit without an
// error when one never comes.
TEST(ScraperPayloadWait, EndsOnPayloadsOrAtTheLimit) {
  auto tap = std::make_shared<SellerSpriteResponseTap>();
  // Only "frequency" has a payload, so a wait that includes any other section can end only at its
  // limit.
  tap->responses["frequency"] = {
      {"url", "u"}, {"status", 200}, {"payload", {{"data", Json::array()}}}};
  auto wait = [&](std::vector<std::string> sections, std::optional<int> limit) {
    core::async::run_sync(
        [&] { return SellerSpriteScraper::_wait_for_payloads(tap, sections, limit); });
  };
  // An empty list returns at once, and a zero limit returns when the payload is already there.
  // With "keyword_mining" never arriving, the wait ends at its limit of 300 without throwing, and
  // the tap still holds nothing for that section.
  EXPECT_NO_THROW(wait({}, std::nullopt));
  EXPECT_NO_THROW(wait({"frequency"}, 0));
  EXPECT_NO_THROW(wait({"frequency", "keyword_mining"}, 300));
  EXPECT_EQ(tap->get_payload("keyword_mining"), nullptr);
}

// Prompts write their text without a line break and consume exactly one line.
TEST(ScraperPrompt, OneLineThroughPipes) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const std::string text(SellerSpriteScraper::ACCOUNT_LOGIN_PROMPT);
  // Seven bytes go in: one full line "ok" and an unterminated "rest".
  ASSERT_EQ(::write(in[1], "ok\nrest", 7), 7);
  detail::prompt_line(text, in[0], out[1]);
  char buffer[1024];
  ssize_t n = ::read(out[0], buffer, sizeof(buffer));
  // The output is the prompt text exactly, with no line break added.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), text);
  // The rest of the input is left for the next reader; a last line without "\n" counts.
  ::close(in[1]);
  // Once the writer is closed, "rest" without a "\n" still counts as a line; the read after it
  // finds end of input and throws EndOfInputError.
  detail::prompt_line("? ", in[0], out[1]);
  EXPECT_THROW(detail::prompt_line("? ", in[0], out[1]), EndOfInputError);
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

class ScraperNoBrowser : public ::testing::Test {
 protected:
  // HOME points at a fresh temporary folder, so the default profile path lands inside it and tests
  // can check that nothing was created there.
  void SetUp() override {
    home_ = std::make_unique<core::files::TempDir>("quorix-scraper-unit-");
    guard_ = std::make_unique<EnvGuard>("HOME", home_->path().string());
  }
  void TearDown() override {
    // Clears any Chromium lookup a test installed, before HOME is put back.
    browser::driver::detail::set_chromium_lookup(nullptr);
    guard_.reset();
    home_.reset();
  }
  static SellerSpriteCollectOptions options() { return SellerSpriteCollectOptions{}; }

  std::unique_ptr<core::files::TempDir> home_;
  std::unique_ptr<EnvGuard> guard_;
};

TEST_F(ScraperNoBrowser, ConstructionTouchesNothing) {
  SellerSpriteScraper scraper({.headless = true, .timeout_ms = 1500});
  EXPECT_TRUE(scraper.headless);
  EXPECT_EQ(scraper.timeout_ms, 1500);
  // The profile path is derived from HOME at construction; the next check shows it is not created.
  EXPECT_EQ(scraper.profile_dir,
            home_->path() / ".config" / "quorix" / "seller_sprite" / "browser_profile");
  EXPECT_FALSE(fs::exists(home_->path() / ".config"));
  // Default construction uses DEFAULT_TIMEOUT_MS and a browser that is not headless.
  EXPECT_EQ(SellerSpriteScraper().timeout_ms, SellerSpriteScraper::DEFAULT_TIMEOUT_MS);
  EXPECT_FALSE(SellerSpriteScraper().headless);
}

TEST_F(ScraperNoBrowser, MissingChromiumIsADependencyErrorBeforeAnythingStarts) {
  // The lookup finds no path, so the browser counts as absent.
  browser::driver::detail::set_chromium_lookup([] { return std::optional<fs::path>(); });
  SellerSpriteScraper scraper({.headless = true});
  const fs::path run_dir = home_->path() / "run";
  try {
    scraper.login_status(options(), "r", run_dir);
    FAIL() << "expected SellerSpriteDependencyError";
  } catch (const SellerSpriteDependencyError& e) {
    // The dependency error carries an install hint and keeps BrowserNotFoundError as its cause.
    EXPECT_EQ(std::string(e.what()),
              "缺少 chromium 依赖，请安装 `scripts/install-deps` 并执行 "
              "`sudo apt-get install -y chromium`");
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), browser::driver::BrowserNotFoundError);
  }
  EXPECT_THROW(scraper.login(), SellerSpriteDependencyError);
  EXPECT_THROW(scraper.collect_frequency(options(), "r", run_dir), SellerSpriteDependencyError);
  // A missing browser leaves neither the profile nor the run folder on disk.
  EXPECT_FALSE(fs::exists(scraper.profile_dir));
  EXPECT_FALSE(fs::exists(run_dir));
}

// Bad options are refused before the browser is even looked up (here it is absent, so any
// later failure would be the dependency error instead).
TEST_F(ScraperNoBrowser, RefusedOptionsBeforeTheBrowser) {
  browser::driver::detail::set_chromium_lookup([] { return std::optional<fs::path>(); });
  SellerSpriteScraper scraper({.headless = true});
  const fs::path run_dir = home_->path() / "run";
  // Only web URLs pass. Other schemes, an empty or host-less URL and a URL with a leading space
  // are refused.
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "chrome://settings", "data:text/html,x", "",
        "about:blank", "http://", " https://127.0.0.1/"}) {
    auto o = options();
    o.url = url;
    EXPECT_THROW(scraper.archive_url(o, "r", run_dir), InvalidCollectOptionError) << url;
  }
  // A blank site or an empty period is refused by each collecting operation.
  auto no_site = options();
  no_site.site = " ";
  auto no_period = options();
  no_period.period = "";
  EXPECT_THROW(scraper.collect(no_site, "r", run_dir), InvalidCollectOptionError);
  EXPECT_THROW(scraper.collect_keyword_reverse(no_period, "r", run_dir), InvalidCollectOptionError);
  EXPECT_THROW(scraper.collect_keyword_mining(no_period, "r", run_dir), InvalidCollectOptionError);
  // A phrase count the page cannot take, where the flow would set one.
  for (double count : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto o = options();
    o.frequency_phrase_count = count;
    EXPECT_THROW(scraper.collect(o, "r", run_dir), InvalidCollectOptionError) << count;
    EXPECT_THROW(scraper.collect_frequency(o, "r", run_dir), InvalidCollectOptionError) << count;
  }
  // An account must be a JSON object or null; an array or a plain string is a TypeError.
  EXPECT_THROW(scraper.collect(options(), "r", run_dir, Json::array({"u", "p"})), TypeError);
  EXPECT_THROW(scraper.collect_keyword_reverse(options(), "r", run_dir, "user"), TypeError);
  // A JSON null is no account: it passes the check and reaches the browser lookup.
  EXPECT_THROW(scraper.collect(options(), "r", run_dir, Json()), SellerSpriteDependencyError);
  EXPECT_FALSE(fs::exists(scraper.profile_dir));

  auto web = options();
  web.url = "https://example.invalid/page";
  // A proper web URL passes the option check and only then meets the missing browser.
  EXPECT_THROW(scraper.archive_url(web, "r", run_dir), SellerSpriteDependencyError);
}

TEST_F(ScraperNoBrowser, BlockingTwinInsideARunningLoopTouchesNothing) {
  SellerSpriteScraper scraper({.headless = true});
  const fs::path run_dir = home_->path() / "run";
  bool refused = false;
  // The blocking login_status, called from inside run_sync's running loop, must raise a
  // quorix::Error before doing any work; hence the later checks that no profile or run folder
  // exists.
  core::async::run_sync([&]() -> Task<void> {
    try {
      scraper.login_status(options(), "r", run_dir);
    } catch (const quorix::Error&) {
      refused = true;
    }
    co_return;
  });
  EXPECT_TRUE(refused);
  EXPECT_FALSE(fs::exists(scraper.profile_dir));
  EXPECT_FALSE(fs::exists(run_dir));
}

}  // namespace
}  // namespace quorix::seller_sprite_legacy::scraping::scraper
