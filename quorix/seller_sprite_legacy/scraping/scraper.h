// The SellerSprite browser collector: drives Chromium on a persistent profile through the
// SellerSprite web application, logs in (by hand or with a stored account), fills the
// keyword-miner and keyword-reverse forms, records the JSON answers by section, opens the
// trend drawers, archives every page it saw and returns one result map per run.
//
// Every operation opens its own browser session on `profile_dir` and closes it (context
// first, then the driver) however the operation ends; only the profile folder, with the
// login the browser keeps in it, carries over between operations. A missing login, a CAPTCHA
// and a missing section are reported inside the result map, never raised.
//
// Run folder of a collection (`run_dir`):
//   <S>/screenshot.png, page.html, page.md    the page as the flow left it (S: "collect", the
//                                             section, "keyword_reverse", "login_status",
//                                             "archive")
//   <S>/<section>.json                        one recorded answer per section (completed runs)
//   trend_NN_<slug>_<tab>/                    one trend tab: drawer archive and responses.json
//
// Errors: SellerSpriteDependencyError when Chromium is missing (before anything starts);
// InvalidCollectOptionError for an empty site or period, a phrase count that is not a finite
// number, a non-http(s) archive address or a login page outside the service's own web origin
// (nothing typed); ProfileInUseError when another browser holds the profile; EndOfInputError
// when standard input ends at a prompt; driver errors (time-outs, navigation failures)
// unchanged; a failure while closing the browser in place of the operation's own error, which
// it carries nested. Blocking twins run on a fresh loop and fail at once inside a running one.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/browser/driver.h"
#include "quorix/core/errors.h"
#include "quorix/core/json.h"
#include "quorix/seller_sprite_legacy/domain/models.h"
#include "quorix/seller_sprite_legacy/scraping/captcha.h"
#include "quorix/seller_sprite_legacy/scraping/response_tap.h"

namespace quorix::seller_sprite_legacy::scraping::scraper {

template <class T>
using Task = boost::asio::awaitable<T>;
using domain::models::SellerSpriteCollectOptions;
using response_tap::SellerSpriteResponseTap;

// Standard input ended while a prompt waited for Enter.
class EndOfInputError : public quorix::Error {
 public:
  using quorix::Error::Error;
  ~EndOfInputError() override;
};

// Settings of a collector, by name: SellerSpriteScraper({.headless = true}).
struct ScraperSettings {
  bool headless = false;
  int timeout_ms = 120000;  // time limit of every page navigation
};

// A tab of the trend drawer: (key, label).
using TrendTab = std::pair<std::string, std::string>;

class SellerSpriteScraper;

namespace detail {

// The driver's entry point as bound when a session is made.
using DriverEntry = std::function<Task<browser::driver::Driver>()>;

// One browser session: entered once, left once.
class PageContext {
 public:
  PageContext(const SellerSpriteScraper* outer, DriverEntry entry);

  // Starts the driver, creates the profile folder (0700), launches the persistent context and
  // takes its first page (or a new one). On failure every process it started is stopped
  // before the error leaves.
  Task<browser::driver::Page> enter();
  // Closes the context, then stops the driver (also when the close failed); the first
  // failure propagates.
  Task<void> leave();
  // Awaits `body`, leaves, and returns the body's result or error. A failure while leaving
  // reaches the caller in place of either, carrying the body's error as its nested exception
  // (std::rethrow_if_nested).
  Task<Json> run(Task<Json> body);

  const SellerSpriteScraper* outer;
  std::optional<browser::driver::Driver> browser_driver;
  std::optional<browser::driver::BrowserContext> context;
  std::optional<browser::driver::Page> page;

 private:
  DriverEntry entry_;
};

// Where prompts read their line and write their text (tests point them at pipes).
void set_prompt_fds(int in_fd, int out_fd);
// Writes `prompt` to `out_fd` (no line break) and consumes one line of `in_fd`. End of input
// before any byte is EndOfInputError.
void prompt_line(const std::string& prompt, int in_fd, int out_fd);
// The section name of one trend tab: "trend_" + number (two digits at least) + slug + key.
std::string trend_section(long long number, const std::string& keyword, const std::string& key);
// Accepts the login page `url` for typing an account into it only when its scheme and port
// are the web origin's (the scheme's default port when none is named) and its host is the
// service domain or a subdomain of it; else InvalidCollectOptionError naming its origin.
void check_login_page(const std::string& url);
// A phrase count as the page's number input takes it: truncated toward zero, in decimal digits
// (any magnitude). ValueError for NaN or an infinity.
std::string phrase_count_digits(double phrase_count);

}  // namespace detail

class SellerSpriteScraper {
 public:
  static constexpr int DEFAULT_TIMEOUT_MS = 120000;
  static constexpr int DEFAULT_WAIT_MS = 3000;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> SITE_LABELS = {{
      {"us", "美国站"},
      {"jp", "日本站"},
      {"uk", "英国站"},
      {"de", "德国站"},
      {"fr", "法国站"},
      {"it", "意大利站"},
      {"es", "西班牙站"},
      {"ca", "加拿大站"},
      {"mx", "墨西哥站"},
      {"in", "印度站"},
      {"br", "巴西站"},
      {"au", "澳洲站"},
      {"ae", "阿联酋"},
  }};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> PERIOD_LABELS = {
      {{"30d", "最近30天"}}};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> TREND_TABS = {{
      {"search", "搜索趋势"},
      {"google", "Google Trends"},
      {"aba", "ABA集中度"},
      {"ppc", "PPC竞价"},
      {"market", "市场分析"},
  }};
  static constexpr std::string_view TREND_ARCHIVE_SELECTOR =
      "#search-anlysis-drawer-echarts-trends";

  static constexpr std::string_view MANUAL_LOGIN_PROMPT =
      "请在打开的浏览器中完成卖家精灵登录，完成后回到终端按回车继续...";
  static constexpr std::string_view ACCOUNT_LOGIN_PROMPT =
      "已自动填写卖家精灵账号密码。如页面需要验证码或二次确认，请在浏览器中完成后回到终端按回车继续"
      "...";

  // Page addresses on the web origin setting (quorix/seller_sprite_legacy/domain/web.h).
  static std::string KEYWORD_MINING_URL();
  static std::string KEYWORD_REVERSE_URL();
  static std::string LOGIN_URL();

  // Creates no folder and starts nothing.
  explicit SellerSpriteScraper(const ScraperSettings& settings = {});

  // --- Public operations: asynchronous forms and blocking twins. `account` is a map with
  // "username" and "password" (as SellerSpriteLoginBook::get returns it), or nullopt.
  Task<Json> collect_async(SellerSpriteCollectOptions options, std::string run_id,
                           std::filesystem::path run_dir,
                           std::optional<Json> account = std::nullopt) const;
  Task<Json> collect_frequency_async(SellerSpriteCollectOptions options, std::string run_id,
                                     std::filesystem::path run_dir) const;
  Task<Json> collect_keyword_mining_async(SellerSpriteCollectOptions options, std::string run_id,
                                          std::filesystem::path run_dir) const;
  Task<Json> collect_keyword_reverse_async(SellerSpriteCollectOptions options, std::string run_id,
                                           std::filesystem::path run_dir,
                                           std::optional<Json> account = std::nullopt) const;
  Task<Json> archive_url_async(SellerSpriteCollectOptions options, std::string run_id,
                               std::filesystem::path run_dir) const;
  // {"profile_dir", "current_url", "logged_in"} after the user pressed Enter.
  Task<Json> login_async() const;
  // {"profile_dir", "current_url", "logged_in", "files", "captcha_required"}.
  Task<Json> login_status_async(SellerSpriteCollectOptions options, std::string run_id,
                                std::filesystem::path run_dir) const;

  Json collect(const SellerSpriteCollectOptions& options, const std::string& run_id,
               const std::filesystem::path& run_dir,
               const std::optional<Json>& account = std::nullopt) const;
  Json collect_frequency(const SellerSpriteCollectOptions& options, const std::string& run_id,
                         const std::filesystem::path& run_dir) const;
  Json collect_keyword_mining(const SellerSpriteCollectOptions& options, const std::string& run_id,
                              const std::filesystem::path& run_dir) const;
  Json collect_keyword_reverse(const SellerSpriteCollectOptions& options, const std::string& run_id,
                               const std::filesystem::path& run_dir,
                               const std::optional<Json>& account = std::nullopt) const;
  Json archive_url(const SellerSpriteCollectOptions& options, const std::string& run_id,
                   const std::filesystem::path& run_dir) const;
  Json login() const;
  Json login_status(const SellerSpriteCollectOptions& options, const std::string& run_id,
                    const std::filesystem::path& run_dir) const;

  // --- Internal operations (public for the collector's own tests).
  Task<Json> _collect_section(SellerSpriteCollectOptions options, std::filesystem::path run_dir,
                              std::string section, std::string response_url_keyword) const;
  Task<Json> _collect_section_with_page(browser::driver::Page page,
                                        SellerSpriteCollectOptions options,
                                        std::filesystem::path run_dir, std::string section,
                                        std::string response_url_keyword) const;
  Task<Json> _collect_all_sections_with_page(browser::driver::Page page,
                                             SellerSpriteCollectOptions options,
                                             std::filesystem::path run_dir,
                                             std::optional<Json> account) const;
  Task<Json> _collect_keyword_reverse_with_page(browser::driver::Page page,
                                                SellerSpriteCollectOptions options,
                                                std::filesystem::path run_dir,
                                                std::optional<Json> account) const;
  Task<void> _fill_keyword_form(browser::driver::Page page,
                                SellerSpriteCollectOptions options) const;
  Task<void> _fill_keyword_reverse_form(browser::driver::Page page,
                                        SellerSpriteCollectOptions options) const;
  Task<void> _select_site(browser::driver::Page page, std::string site) const;
  Task<void> _select_period(browser::driver::Page page, std::string period) const;
  Task<void> _select_element_dropdown(browser::driver::Page page, std::string trigger_selector,
                                      std::string target_label) const;
  // Whole numbers by truncation toward zero; 1 and 2 pick their radios, any other count the
  // custom input.
  Task<void> _set_frequency_phrase_count(browser::driver::Page page, double phrase_count) const;
  // {"trend_details": [...], "files": {...}}.
  Task<Json> _collect_trend_details(
      browser::driver::Page page, SellerSpriteCollectOptions options, std::filesystem::path run_dir,
      std::optional<std::vector<std::string>> keywords = std::nullopt) const;
  // Keyword candidates of a section payload's "data"."items", in row order.
  static std::vector<std::string> _keywords_from_payload(const Json& payload);
  static std::vector<TrendTab> _selected_trend_tabs(const std::string& trend_tabs);
  // Appends {"url", "status", "payload"} to `responses` (a JSON list) when the URL carries the
  // service domain and the body is JSON; anything else is dropped silently.
  static Task<void> _capture_sellersprite_json(browser::driver::Response response,
                                               std::shared_ptr<Json> responses);
  Task<std::string> _keyword_from_trend_icon(browser::driver::Locator icon, long long index) const;
  // At most 40 code points of lower-cased letters and digits joined by single "_".
  static std::string _slug(const std::string& value);
  Task<void> _login_with_account(browser::driver::Page page, Json account) const;
  Task<void> _fill_login_form(browser::driver::Page page, Json account) const;
  Task<bool> _detect_logged_in(browser::driver::Page page) const;
  Task<bool> _has_visible_text(browser::driver::Page page, std::string text) const;
  // Polls every 0.2 s until every section has a payload, at most `timeout_ms` (nullopt or 0:
  // DEFAULT_WAIT_MS).
  static Task<void> _wait_for_payloads(std::shared_ptr<SellerSpriteResponseTap> recorder,
                                       std::vector<std::string> sections,
                                       std::optional<int> timeout_ms = std::nullopt);
  // The driver's entry point; SellerSpriteDependencyError when Chromium is not installed.
  static detail::DriverEntry _load_browser_driver();
  detail::PageContext _browser_page() const;

  // The site or period label a code stands for (the text itself when the table lacks it).
  static std::string site_label(const std::string& site);
  static std::string period_label(const std::string& period);

  const bool headless;
  const int timeout_ms;
  const std::filesystem::path profile_dir;
  const captcha::SellerSpriteCaptchaDetector captcha_detector;
};

}  // namespace quorix::seller_sprite_legacy::scraping::scraper
