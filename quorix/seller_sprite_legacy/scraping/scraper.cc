/*
 * Drives a persistent Chromium profile to collect keyword-research answers from the service's web
 * pages and returns them as JSON. Each async entry point validates its options, opens a session
 * through _browser_page and PageContext::enter, then runs one flow coroutine through
 * PageContext::run, which closes the browser afterwards. The blocking twins wrap those coroutines
 * in run_sync. The collection flows share run_flow. It feeds a response listener into a
 * SellerSpriteResponseTap and checks for captcha and login, making one automatic sign-in attempt
 * when an account is given. It then fills the search form, waits for the listed sections and
 * archives the page, the captured answers and optional trend details under run_dir. Manual steps
 * prompt on the terminal from a worker thread.
 */
#include "quorix/seller_sprite_legacy/scraping/scraper.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "quorix/config.h"
#include "quorix/core/async.h"
#include "quorix/core/files.h"
#include "quorix/core/text.h"
#include "quorix/core/values.h"
#include "quorix/seller_sprite_legacy/domain/exceptions.h"
#include "quorix/seller_sprite_legacy/domain/web.h"
#include "quorix/seller_sprite_legacy/scraping/archiver.h"
#include "quorix/seller_sprite_legacy/scraping/scraper_internal.h"

namespace quorix::seller_sprite_legacy::scraping::scraper {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using browser::driver::Locator;
using browser::driver::Page;
using browser::driver::Response;
using domain::exceptions::InvalidCollectOptionError;
using domain::exceptions::SellerSpriteCaptchaRequiredError;
using domain::exceptions::SellerSpriteDependencyError;
using domain::exceptions::SellerSpriteLoginRequiredError;
using internal::is_cancellation;
using internal::merge_into;

EndOfInputError::~EndOfInputError() = default;

namespace {

// The error code used when a waited section never arrived; its message names the section.
constexpr const char* kMissingCode = "SELLER_SPRITE_RESPONSE_MISSING";
constexpr const char* kCaptchaMessage = "页面出现验证码";
constexpr const char* kLoginMessage = "卖家精灵未登录，请先执行 `quorix seller-sprite login`";
// The commands that install this project's dependencies and its browser on this system.
constexpr const char* kDependencyMessage =
    "缺少 chromium 依赖，请安装 `scripts/install-deps` 并执行 `sudo apt-get install -y chromium`";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Waits on a timer bound to the coroutine's executor, so the pause yields to the event loop
// instead of blocking its thread.
Task<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

Json error_record(const std::string& code, const std::string& message) {
  Json record = Json::object();
  record["code"] = code;
  record["message"] = message;
  return record;
}

// A missing or null key gives an empty string; any other non-text value, a number for instance, is
// refused with TypeError instead of being converted.
std::string account_text(const Json& account, const char* key) {
  auto it = account.find(key);
  if (it == account.end() || it->is_null()) return std::string();
  if (!it->is_string()) throw TypeError(std::string("account[\"") + key + "\"] must be text");
  return it->get<std::string>();
}

// A JSON null stands for no account, like nullopt.
void check_account(const std::optional<Json>& account) {
  // nullopt, JSON null and objects pass; an array, string or number is refused.
  if (account && !account->is_null() && !account->is_object()) {
    throw TypeError(std::string("account must be a map or None, not ") + account->type_name());
  }
}

// The site and period become dropdown labels; an empty one would match the first item of the
// list and pick the wrong marketplace or window. The phrase count is set only after the query
// went out, so a count the page cannot take is refused here, before the browser starts.
void check_form_options(const SellerSpriteCollectOptions& options, bool sets_phrase_count) {
  // Trimmed first, so a site or period made only of spaces counts as empty.
  if (core::text::trim(options.site).empty()) {
    throw InvalidCollectOptionError("site 不能为空：请给出站点代码（如 us）或站点名称");
  }
  if (core::text::trim(options.period).empty()) {
    throw InvalidCollectOptionError("period 不能为空：请给出时间范围代码（如 30d）或名称");
  }
  // Only flows that set the phrase count test it. NaN and infinities are refused, while fractions
  // pass and are truncated later by phrase_count_digits.
  if (sets_phrase_count && !std::isfinite(options.frequency_phrase_count)) {
    throw InvalidCollectOptionError("frequency_phrase_count 必须是有限的数：" +
                                    core::values::text_form(Json(options.frequency_phrase_count)));
  }
}

// Scheme, host and port of a URL as libcurl's parser reads them (scheme and host in lower
// case, without a trailing dot; the port is the scheme's default when the URL names none).
struct UrlOrigin {
  std::string scheme;
  std::string host;
  long port = 0;  // 0 when neither the URL nor its scheme gives one
  // True when the URL names no port of its own; check_login_page then leaves the port out of the
  // origin it shows.
  bool default_port = true;
};

std::optional<UrlOrigin> url_origin(const std::string& url) {
  // The handle is released by curl_url_cleanup on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return std::nullopt;
  // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl cannot fetch still parse, so callers judge the
  // scheme themselves; text libcurl cannot parse gives nullopt.
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  // curl_url_get allocates the returned text, which curl_free releases; an absent part comes back
  // as an empty string.
  auto part = [&](CURLUPart which, unsigned int flags) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &value, flags) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  UrlOrigin origin;
  origin.scheme = core::text::to_lower(part(CURLUPART_SCHEME, 0));
  origin.host = core::text::to_lower(part(CURLUPART_HOST, 0));
  if (!origin.host.empty() && origin.host.back() == '.') origin.host.pop_back();
  origin.port = std::strtol(part(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str(), nullptr, 10);
  origin.default_port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).empty();
  return origin;
}

// The address is opened exactly as given, so it is tested exactly as given.
bool is_web_address(const std::string& url) {
  std::string lower = core::text::to_lower(url);
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) return false;
  auto origin = url_origin(url);
  return origin && (origin->scheme == "http" || origin->scheme == "https") && !origin->host.empty();
}

}  // namespace

namespace detail {

void check_login_page(const std::string& url) {
  const auto page = url_origin(url);
  const auto web = url_origin(domain::web::web_origin());
  const std::string domain = domain::web::service_domain();
  const bool ours = page && web && page->scheme == web->scheme && page->port == web->port &&
                    (page->host == domain || page->host.ends_with("." + domain));
  if (!ours) {
    // Named the way a browser writes an origin; "null" when the address has none.
    std::string shown = "null";
    // An address that fails to parse, or has no scheme or host, is shown as "null".
    if (page && !page->scheme.empty() && !page->host.empty()) {
      shown = page->scheme + "://" + page->host +
              (page->default_port ? "" : ":" + std::to_string(page->port));
    }
    throw InvalidCollectOptionError("登录页面不在卖家精灵站点下（" + shown +
                                    "），已拒绝自动填写账号密码");
  }
}

}  // namespace detail

namespace {

// The code is lower-cased and compared with the table keys as stored, so only lower-case keys can
// match. An unknown code is returned as given, which lets a full label pass through unchanged.
std::string lookup_label(const auto& table, const std::string& code) {
  const std::string lower = core::text::to_lower(code);
  for (const auto& [key, label] : table) {
    if (key == lower) return std::string(label);
  }
  return code;
}

// Offers the same response to each (section, URL keyword) pair in order, so one response can be
// recorded under several sections if it passes several tests.
Task<void> offer_to_pairs(std::shared_ptr<SellerSpriteResponseTap> tap,
                          std::shared_ptr<const Pairs> pairs, Response response) {
  for (const auto& [section, keyword] : *pairs) {
    co_await tap->capture_json_response(response, section, keyword);
  }
}

// What distinguishes the three collection flows.
struct FlowSpec {
  // The page opened first, and opened again after an automatic sign-in.
  std::string url;
  // The archiver's section name and the subfolder of run_dir that receives the saved answers.
  std::string archive_section;
  // Allows one automatic sign-in with the caller's account.
  bool sign_in = false;
  bool reverse_form = false;
  bool phrase_count = false;
  // Sections waited for after the query and reported as missing when absent.
  std::vector<std::string> waited;
  // The wait limit in milliseconds; nullopt or 0 means DEFAULT_WAIT_MS.
  std::optional<int> wait_timeout;
  bool trends = false;
  // The section whose payload supplies keywords for the trend details.
  std::string keyword_section;
  // The keys of the result, each holding its payload or null.
  std::vector<std::string> result_sections;
  // (section, URL keyword) pairs that every response is offered to.
  Pairs pairs;
};

Task<Json> run_flow(const SellerSpriteScraper* self, Page page, FlowSpec spec,
                    SellerSpriteCollectOptions options, fs::path run_dir,
                    std::optional<Json> account) {
  // The tap and the pairs are held by shared_ptr so the listener can copy them and stay valid
  // while callbacks may still run.
  auto tap = std::make_shared<SellerSpriteResponseTap>();
  archiver::SellerSpriteArchiver archiver(run_dir);
  auto pairs = std::make_shared<const Pairs>(spec.pairs);
  browser::driver::ResponseHandler capture = [tap, pairs](Response response) {
    return offer_to_pairs(tap, pairs, std::move(response));
  };
  // The listener is registered before the first navigation, so answers fetched while the page
  // loads are captured too.
  const auto listener = page.on("response", capture);

  const int timeout = self->timeout_ms;
  co_await page.goto_(spec.url, {.wait_until = "domcontentloaded", .timeout = timeout});
  co_await page.wait_for_timeout(SellerSpriteScraper::DEFAULT_WAIT_MS);
  bool captcha_required = co_await self->captcha_detector.detect(page);
  bool logged_in = co_await self->_detect_logged_in(page);
  // An automatic sign-in happens only when the flow allows it, no captcha shows, the page is
  // logged out, and the account is a non-empty object; JSON null or {} skips it.
  if (spec.sign_in && !captcha_required && !logged_in && account && account->is_object() &&
      !account->empty()) {
    co_await self->_login_with_account(page, *account);
    // The target page is loaded again after signing in, and both detections are repeated on it.
    co_await page.goto_(spec.url, {.wait_until = "domcontentloaded", .timeout = timeout});
    co_await page.wait_for_timeout(SellerSpriteScraper::DEFAULT_WAIT_MS);
    captcha_required = co_await self->captcha_detector.detect(page);
    logged_in = co_await self->_detect_logged_in(page);
  }

  // When blocked, what the page shows is archived and every result section is null. Every waited
  // section is listed as missing, with one error: the captcha error when a captcha shows,
  // otherwise the login error.
  if (captcha_required || !logged_in) {
    page.remove_listener("response", listener);
    Json files = co_await archiver.archive_page(page, spec.archive_section);
    Json result = Json::object();
    for (const auto& section : spec.result_sections) result[section] = nullptr;
    result["files"] = std::move(files);
    result["captcha_required"] = captcha_required;
    result["missing_sections"] = spec.waited;
    Json errors = Json::array();
    if (captcha_required) {
      errors.push_back(error_record(SellerSpriteCaptchaRequiredError::code, kCaptchaMessage));
    } else {
      errors.push_back(error_record(SellerSpriteLoginRequiredError::code, kLoginMessage));
    }
    result["errors"] = std::move(errors);
    co_return result;
  }

  if (spec.reverse_form) {
    co_await self->_fill_keyword_reverse_form(page, options);
  } else {
    co_await self->_fill_keyword_form(page, options);
  }
  if (spec.phrase_count) {
    co_await self->_set_frequency_phrase_count(page, options.frequency_phrase_count);
  }
  // Returns once every waited section has a non-empty payload or the limit passes; the following
  // second lets later answers reach the tap before the listener is removed.
  co_await SellerSpriteScraper::_wait_for_payloads(tap, spec.waited, spec.wait_timeout);
  co_await page.wait_for_timeout(1000);
  page.remove_listener("response", listener);

  Json files = co_await archiver.archive_page(page, spec.archive_section);
  // The tap's files go to run_dir/<archive_section> and are merged into the archive's file index.
  merge_into(files, tap->save_all(run_dir / spec.archive_section));

  Json trend_details = Json::array();
  // trend_limit 0 turns trends off. Otherwise the keywords come from keyword_section's payload, or
  // from an empty Json when none was captured.
  if (spec.trends && options.trend_limit != 0) {
    const Json* payload = tap->get_payload(spec.keyword_section);
    std::vector<std::string> keywords =
        SellerSpriteScraper::_keywords_from_payload(payload ? *payload : Json());
    Json trends = co_await self->_collect_trend_details(page, options, run_dir, keywords);
    trend_details = trends["trend_details"];
    merge_into(files, trends["files"]);
  }

  Json result = Json::object();
  for (const auto& section : spec.result_sections) {
    const Json* payload = tap->get_payload(section);
    result[section] = payload ? *payload : Json();
  }
  Json missing = Json::array();
  Json errors = Json::array();
  // A section is missing only when get_payload gives null, and each missing section adds one
  // SELLER_SPRITE_RESPONSE_MISSING error.
  for (const auto& section : spec.waited) {
    if (tap->get_payload(section) == nullptr) {
      missing.push_back(section);
      errors.push_back(error_record(kMissingCode, section + " 响应未捕获"));
    }
  }
  result["trend_details"] = std::move(trend_details);
  result["files"] = std::move(files);
  result["captcha_required"] = false;
  result["missing_sections"] = std::move(missing);
  result["errors"] = std::move(errors);
  co_return result;
}

// Initialised on first use to standard input and output. Atomic, so a store from set_prompt_fds
// and a load here on different threads do not race.
std::atomic<int>& prompt_in_fd() {
  static std::atomic<int> fd{STDIN_FILENO};
  return fd;
}
std::atomic<int>& prompt_out_fd() {
  static std::atomic<int> fd{STDOUT_FILENO};
  return fd;
}

// Shows `prompt` and waits for one line of input on a worker thread; the loop goes on serving
// the browser meanwhile.
Task<void> prompt_enter(std::string_view prompt) {
  const std::string text(prompt);
  // Whatever the program printed before the prompt goes out first.
  std::cout.flush();
  std::fflush(stdout);
  // The descriptors are loaded once, on the loop's thread, and copied into the worker's function.
  const int in_fd = prompt_in_fd();
  const int out_fd = prompt_out_fd();
  // A named function object: a temporary holding a string inside the co_await expression
  // would be destroyed twice by g++ 12.
  auto read_line = [text, in_fd, out_fd] { detail::prompt_line(text, in_fd, out_fd); };
  // run_blocking takes the blocking read off the loop's thread, so browser events keep being
  // served while the user types.
  co_await core::async::run_blocking(std::move(read_line));
}

// Sets `thrower` to throw a copy of `e` with the exception being handled nested in it, when
// `e` is exactly an E (a copy through a base would lose the type callers catch).
template <class E>
bool nested_thrower_for(const std::exception& e, std::function<void()>& thrower) {
  // typeid compares exact dynamic types: a derived error does not match its base's entry, so each
  // type callers catch must be listed.
  if (typeid(e) != typeid(E)) return false;
  // The static_cast is valid because the dynamic type was just checked, and the copy is of the
  // full type E.
  thrower = [copy = static_cast<const E&>(e)] { std::throw_with_nested(copy); };
  return true;
}

template <class... Es>
std::function<void()> nested_thrower(const std::exception& e) {
  std::function<void()> thrower;
  (nested_thrower_for<Es>(e, thrower) || ...);
  return thrower;
}

// Throws `error` with `cause` attached as its nested exception (std::rethrow_if_nested gives it
// back), keeping the error's own type: the driver's errors, a cancellation (as thrown directly
// or by Boost) and the errors of quorix/core/errors.h keep it exactly; an error of any other
// type is thrown unchanged.
[[noreturn]] void throw_with_cause(std::exception_ptr error, std::exception_ptr cause) {
  // Example: leave() fails with a TimeoutError after the body failed with a ValueError. The
  // TimeoutError is thrown with the ValueError as its nested exception.
  std::function<void()> thrower;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    thrower =
        nested_thrower<browser::driver::BrowserError, browser::driver::BrowserNotFoundError,
                       browser::driver::ProfileInUseError, browser::driver::TimeoutError,
                       boost::system::system_error, boost::wrapexcept<boost::system::system_error>,
                       quorix::Error, TypeError, KeyError, ValueError, OSError, FileNotFoundError,
                       PermissionError, JsonDecodeError, quorix::TimeoutError>(e);
  } catch (...) {
  }
  if (thrower && cause) {
    try {
      std::rethrow_exception(cause);
    } catch (...) {
      // `cause` is the exception being handled here: the nested part captures it.
      thrower();
    }
  }
  // Reached when no listed type matched, or when cause is null: error goes out unchanged.
  std::rethrow_exception(error);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session

namespace detail {

// Only stores the factory; nothing starts until enter().
PageContext::PageContext(const SellerSpriteScraper* outer_scraper, DriverEntry entry)
    : outer(outer_scraper), entry_(std::move(entry)) {}

// Starts the driver, then creates the profile folder. set_mode applies 0700 whether or not
// make_dirs created the folder. It then launches a persistent Chromium context on the profile and
// reuses the context's first page, creating one only when none is open.
Task<Page> PageContext::enter() {
  std::exception_ptr failure;
  try {
    browser_driver = co_await entry_();
    core::files::make_dirs(outer->profile_dir, 0700);
    core::files::set_mode(outer->profile_dir, 0700);
    browser::driver::LaunchOptions launch{.headless = outer->headless,
                                          .channel = "chromium",
                                          .viewport = browser::driver::Viewport{1440, 900},
                                          .locale = "zh-CN"};
    const std::string profile = outer->profile_dir.string();
    context = co_await browser_driver->chromium().launch_persistent_context(profile, launch);
    auto pages = context->pages();
    if (pages.empty()) {
      page = co_await context->new_page();
    } else {
      page = pages.front();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // On failure, cancellation is reset so leave() can still await, errors from leave() are dropped,
  // the members are cleared and the original failure is rethrown.
  if (failure) {
    // A browser left running would keep the profile locked for every later run.
    co_await asio::this_coro::reset_cancellation_state();
    try {
      co_await leave();
    } catch (...) {
    }
    context.reset();
    browser_driver.reset();
    page.reset();
    std::rethrow_exception(failure);
  }
  co_return *page;
}

// Closes the context, then stops the driver even if closing failed; the first failure is rethrown
// only after both steps ran.
Task<void> PageContext::leave() {
  std::exception_ptr failure;
  if (context) {
    try {
      co_await context->close();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (browser_driver) {
    try {
      co_await browser_driver->stop();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Runs the flow body, then always leaves. When both fail, the leave error is thrown with the
// body's error nested in it. A single failure is rethrown as it is.
Task<Json> PageContext::run(Task<Json> body) {
  std::exception_ptr failure;
  Json result;
  try {
    result = co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleaning up must still run when the body ended by cancellation.
  if (failure) co_await asio::this_coro::reset_cancellation_state();
  std::exception_ptr leave_failure;
  try {
    co_await leave();
  } catch (...) {
    leave_failure = std::current_exception();
  }
  if (leave_failure && failure) throw_with_cause(leave_failure, failure);
  if (leave_failure) std::rethrow_exception(leave_failure);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// Truncates toward zero and writes the digits. 2.9 gives "2", -3.7 gives "-3", and 1e20 gives
// "100000000000000000000" through the printf branch.
std::string phrase_count_digits(double phrase_count) {
  if (!std::isfinite(phrase_count)) {
    throw ValueError("phrase_count must be a finite number, not " +
                     core::values::text_form(Json(phrase_count)));
  }
  const double whole = std::trunc(phrase_count);
  if (whole == 0) return "0";  // -0.5 and -0.0 too
  // Converting a double outside the range of long long is undefined; such counts are written
  // from the double itself, whose integral value printf renders exactly.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The bounds are strict: 2^63 itself is outside long long's range. -2^63 also goes to printf,
  // which writes the same digits.
  if (whole > -kTwoTo63 && whole < kTwoTo63) {
    return std::to_string(static_cast<long long>(whole));
  }
  // 400 bytes hold the largest finite double, whose integral value has 309 digits, plus a sign and
  // the terminator.
  char digits[400];
  std::snprintf(digits, sizeof(digits), "%.0f", whole);
  return digits;
}

// Changes the descriptors used by later prompts; a prompt already running keeps the descriptors it
// copied.
void set_prompt_fds(int in_fd, int out_fd) {
  prompt_in_fd() = in_fd;
  prompt_out_fd() = out_fd;
}

// Writes the whole prompt, retrying after short writes and EINTR, then reads up to the first
// newline. EOF before any byte throws EndOfInputError. EOF after some bytes ends the line as a
// newline would.
void prompt_line(const std::string& prompt, int in_fd, int out_fd) {
  std::size_t written = 0;
  while (written < prompt.size()) {
    ssize_t n = ::write(out_fd, prompt.data() + written, prompt.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError("cannot write the prompt", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // One byte at a time: exactly one line is consumed, the rest stays for the next reader.
  bool any = false;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(in_fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError("cannot read standard input", errno);
    }
    if (n == 0) {
      if (!any) throw EndOfInputError("EOF when reading a line");
      return;
    }
    any = true;
    if (c == '\n') return;
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Collector

std::string SellerSpriteScraper::KEYWORD_MINING_URL() {
  // The page addresses are built from domain::web::web_origin() at each call.
  return domain::web::web_origin() + "/v3/keyword-miner";
}
std::string SellerSpriteScraper::KEYWORD_REVERSE_URL() {
  return domain::web::web_origin() + "/v3/keyword-reverse";
}
std::string SellerSpriteScraper::LOGIN_URL() {
  return domain::web::web_origin() + "/w/user/login?callback=/v3/keyword-miner";
}

// Every instance uses the same profile folder under config::CONFIG_DIR(), so sign-ins persist
// between runs.
SellerSpriteScraper::SellerSpriteScraper(const ScraperSettings& settings)
    : headless(settings.headless),
      timeout_ms(settings.timeout_ms),
      profile_dir(config::CONFIG_DIR() / "seller_sprite" / "browser_profile"),
      captcha_detector() {}

detail::DriverEntry SellerSpriteScraper::_load_browser_driver() {
  // Chromium is looked up before anything starts. Its absence becomes a dependency error that
  // carries a BrowserNotFoundError as its cause.
  if (!browser::driver::find_chromium()) {
    auto cause = std::make_exception_ptr(browser::driver::BrowserNotFoundError(
        "Chromium was not found on PATH; install the chromium package to use the browser"));
    throw SellerSpriteDependencyError(kDependencyMessage, cause);
  }
  // The driver itself starts only when PageContext::enter calls this factory.
  return [] { return browser::driver::start(); };
}

// A missing Chromium throws here, before any session exists, so there is nothing to clean up.
detail::PageContext SellerSpriteScraper::_browser_page() const {
  detail::DriverEntry entry = _load_browser_driver();
  return detail::PageContext(this, std::move(entry));
}

std::string SellerSpriteScraper::site_label(const std::string& site) {
  return lookup_label(SITE_LABELS, site);
}
std::string SellerSpriteScraper::period_label(const std::string& period) {
  return lookup_label(PERIOD_LABELS, period);
}

// --- Entry points

Task<Json> SellerSpriteScraper::collect_async(SellerSpriteCollectOptions options,
                                              std::string run_id, fs::path run_dir,
                                              std::optional<Json> account) const {
  (void)run_id;
  // The account and the options are checked before the browser starts, so bad input costs no
  // launch.
  check_account(account);
  check_form_options(options, true);
  auto session = _browser_page();
  // enter() cleans up after its own failures; once it succeeds, run() owns closing the browser.
  Page page = co_await session.enter();
  co_return co_await session.run(_collect_all_sections_with_page(
      page, std::move(options), std::move(run_dir), std::move(account)));
}

Task<Json> SellerSpriteScraper::collect_frequency_async(SellerSpriteCollectOptions options,
                                                        std::string run_id,
                                                        fs::path run_dir) const {
  (void)run_id;
  // The single-section entry points differ only in section name and URL keyword; this one records
  // answers whose URL contains "frequency".
  const std::string section = "frequency";
  const std::string keyword = "frequency";
  co_return co_await _collect_section(std::move(options), std::move(run_dir), section, keyword);
}

Task<Json> SellerSpriteScraper::collect_keyword_mining_async(SellerSpriteCollectOptions options,
                                                             std::string run_id,
                                                             fs::path run_dir) const {
  (void)run_id;
  const std::string section = "keyword_mining";
  const std::string keyword = "keyword";
  co_return co_await _collect_section(std::move(options), std::move(run_dir), section, keyword);
}

Task<Json> SellerSpriteScraper::_collect_section(SellerSpriteCollectOptions options,
                                                 fs::path run_dir, std::string section,
                                                 std::string response_url_keyword) const {
  // Only the frequency section sets the phrase count, so only it validates that option.
  check_form_options(options, section == "frequency");
  auto session = _browser_page();
  Page page = co_await session.enter();
  co_return co_await session.run(_collect_section_with_page(page, std::move(options),
                                                            std::move(run_dir), std::move(section),
                                                            std::move(response_url_keyword)));
}

Task<Json> SellerSpriteScraper::collect_keyword_reverse_async(SellerSpriteCollectOptions options,
                                                              std::string run_id, fs::path run_dir,
                                                              std::optional<Json> account) const {
  (void)run_id;
  check_account(account);
  // false: the reverse flow never sets the phrase count, so that option is not tested.
  check_form_options(options, false);
  auto session = _browser_page();
  Page page = co_await session.enter();
  co_return co_await session.run(_collect_keyword_reverse_with_page(
      page, std::move(options), std::move(run_dir), std::move(account)));
}

namespace {

// Opens the URL, notes whether a captcha shows and archives the page. It checks no login and
// records no responses, so missing_sections and errors are always empty.
Task<Json> archive_flow(const SellerSpriteScraper* self, Page page, std::string url,
                        fs::path run_dir) {
  archiver::SellerSpriteArchiver archiver(run_dir);
  co_await page.goto_(url, {.wait_until = "domcontentloaded", .timeout = self->timeout_ms});
  co_await page.wait_for_timeout(SellerSpriteScraper::DEFAULT_WAIT_MS);
  bool captcha_required = co_await self->captcha_detector.detect(page);
  Json files = co_await archiver.archive_page(page, "archive");
  Json result = Json::object();
  result["files"] = std::move(files);
  result["captcha_required"] = captcha_required;
  result["missing_sections"] = Json::array();
  result["errors"] = Json::array();
  co_return result;
}

// The page is archived before _detect_logged_in runs, so the files show the page as first loaded;
// current_url is also read before detection's waits.
Task<Json> login_status_flow(const SellerSpriteScraper* self, Page page, fs::path run_dir) {
  archiver::SellerSpriteArchiver archiver(run_dir);
  const std::string url = SellerSpriteScraper::KEYWORD_MINING_URL();
  co_await page.goto_(url, {.wait_until = "domcontentloaded", .timeout = self->timeout_ms});
  co_await page.wait_for_timeout(SellerSpriteScraper::DEFAULT_WAIT_MS);
  bool captcha_required = co_await self->captcha_detector.detect(page);
  Json files = co_await archiver.archive_page(page, "login_status");
  Json result = Json::object();
  result["profile_dir"] = self->profile_dir.string();
  result["current_url"] = page.url();
  bool logged_in = co_await self->_detect_logged_in(page);
  result["logged_in"] = logged_in;
  result["files"] = std::move(files);
  result["captcha_required"] = captcha_required;
  co_return result;
}

// Opens the login page and waits for Enter after the user signs in by hand. It then loads the
// keyword page and reports whether the profile is now logged in.
Task<Json> login_flow(const SellerSpriteScraper* self, Page page) {
  const std::string login_url = SellerSpriteScraper::LOGIN_URL();
  co_await page.goto_(login_url, {.wait_until = "domcontentloaded", .timeout = self->timeout_ms});
  co_await page.wait_for_timeout(SellerSpriteScraper::DEFAULT_WAIT_MS);
  co_await prompt_enter(SellerSpriteScraper::MANUAL_LOGIN_PROMPT);
  const std::string mining_url = SellerSpriteScraper::KEYWORD_MINING_URL();
  co_await page.goto_(mining_url, {.wait_until = "domcontentloaded", .timeout = self->timeout_ms});
  co_await page.wait_for_timeout(SellerSpriteScraper::DEFAULT_WAIT_MS);
  Json result = Json::object();
  result["profile_dir"] = self->profile_dir.string();
  result["current_url"] = page.url();
  bool logged_in = co_await self->_detect_logged_in(page);
  result["logged_in"] = logged_in;
  co_return result;
}

}  // namespace

Task<Json> SellerSpriteScraper::archive_url_async(SellerSpriteCollectOptions options,
                                                  std::string run_id, fs::path run_dir) const {
  (void)run_id;
  // The address comes from the caller: only web pages are opened, never file:, data:,
  // javascript: or the browser's own pages.
  if (!is_web_address(options.url)) {
    throw InvalidCollectOptionError("只能归档 http 或 https 地址：" + options.url);
  }
  auto session = _browser_page();
  Page page = co_await session.enter();
  co_return co_await session.run(archive_flow(this, page, options.url, std::move(run_dir)));
}

Task<Json> SellerSpriteScraper::login_status_async(SellerSpriteCollectOptions options,
                                                   std::string run_id, fs::path run_dir) const {
  (void)options;
  (void)run_id;
  auto session = _browser_page();
  Page page = co_await session.enter();
  co_return co_await session.run(login_status_flow(this, page, std::move(run_dir)));
}

Task<Json> SellerSpriteScraper::login_async() const {
  auto session = _browser_page();
  Page page = co_await session.enter();
  co_return co_await session.run(login_flow(this, page));
}

// --- Blocking twins

Json SellerSpriteScraper::collect(const SellerSpriteCollectOptions& options,
                                  const std::string& run_id, const fs::path& run_dir,
                                  const std::optional<Json>& account) const {
  // The account is also checked before run_sync is entered, so a bad account throws on the
  // caller's thread.
  check_account(account);
  return core::async::run_sync([&] { return collect_async(options, run_id, run_dir, account); });
}
Json SellerSpriteScraper::collect_frequency(const SellerSpriteCollectOptions& options,
                                            const std::string& run_id,
                                            const fs::path& run_dir) const {
  return core::async::run_sync([&] { return collect_frequency_async(options, run_id, run_dir); });
}
Json SellerSpriteScraper::collect_keyword_mining(const SellerSpriteCollectOptions& options,
                                                 const std::string& run_id,
                                                 const fs::path& run_dir) const {
  return core::async::run_sync(
      [&] { return collect_keyword_mining_async(options, run_id, run_dir); });
}
Json SellerSpriteScraper::collect_keyword_reverse(const SellerSpriteCollectOptions& options,
                                                  const std::string& run_id,
                                                  const fs::path& run_dir,
                                                  const std::optional<Json>& account) const {
  check_account(account);
  return core::async::run_sync(
      [&] { return collect_keyword_reverse_async(options, run_id, run_dir, account); });
}
Json SellerSpriteScraper::archive_url(const SellerSpriteCollectOptions& options,
                                      const std::string& run_id, const fs::path& run_dir) const {
  return core::async::run_sync([&] { return archive_url_async(options, run_id, run_dir); });
}
Json SellerSpriteScraper::login() const {
  return core::async::run_sync([&] { return login_async(); });
}
Json SellerSpriteScraper::login_status(const SellerSpriteCollectOptions& options,
                                       const std::string& run_id, const fs::path& run_dir) const {
  return core::async::run_sync([&] { return login_status_async(options, run_id, run_dir); });
}

// --- Flows

Task<Json> SellerSpriteScraper::_collect_all_sections_with_page(Page page,
                                                                SellerSpriteCollectOptions options,
                                                                fs::path run_dir,
                                                                std::optional<Json> account) const {
  check_account(account);
  FlowSpec spec;
  spec.url = KEYWORD_MINING_URL();
  spec.archive_section = "collect";
  spec.sign_in = true;
  spec.phrase_count = true;
  // Both sections must arrive, and the trend keywords come from keyword_mining's payload.
  spec.waited = {"frequency", "keyword_mining"};
  spec.trends = true;
  spec.keyword_section = "keyword_mining";
  spec.result_sections = {"frequency", "keyword_mining"};
  // Each response is offered to frequency first, then keyword_mining; a URL containing both words
  // is tested against both shapes.
  spec.pairs = {{"frequency", "frequency"}, {"keyword_mining", "keyword"}};
  co_return co_await run_flow(this, std::move(page), std::move(spec), std::move(options),
                              std::move(run_dir), std::move(account));
}

Task<Json> SellerSpriteScraper::_collect_section_with_page(Page page,
                                                           SellerSpriteCollectOptions options,
                                                           fs::path run_dir, std::string section,
                                                           std::string response_url_keyword) const {
  FlowSpec spec;
  spec.url = KEYWORD_MINING_URL();
  spec.archive_section = section;
  // Only frequency sets the phrase count, and only keyword_mining gathers trend details.
  spec.phrase_count = section == "frequency";
  spec.waited = {section};
  spec.trends = section == "keyword_mining";
  spec.keyword_section = section;
  spec.result_sections = {section};
  spec.pairs = {{section, response_url_keyword}};
  // No account is passed, so the single-section flows never sign in.
  co_return co_await run_flow(this, std::move(page), std::move(spec), std::move(options),
                              std::move(run_dir), std::nullopt);
}

Task<Json> SellerSpriteScraper::_collect_keyword_reverse_with_page(
    Page page, SellerSpriteCollectOptions options, fs::path run_dir,
    std::optional<Json> account) const {
  check_account(account);
  FlowSpec spec;
  spec.url = KEYWORD_REVERSE_URL();
  spec.archive_section = "keyword_reverse";
  spec.sign_in = true;
  spec.reverse_form = true;
  // Only two of the four result sections are waited for; reverse_monthly and reverse_stats appear
  // when they happened to arrive and are null otherwise. The 10 s limit replaces DEFAULT_WAIT_MS.
  spec.waited = {"keyword_reverse", "reverse_frequency"};
  spec.wait_timeout = 10000;
  spec.trends = true;
  spec.keyword_section = "keyword_reverse";
  spec.result_sections = {"keyword_reverse", "reverse_frequency", "reverse_monthly",
                          "reverse_stats"};
  // Each URL fragment selects the section it feeds. The order only decides which section tests a
  // response first, since every pair is tried.
  spec.pairs = {{"reverse_monthly", "relation/ta/monthly"},
                {"reverse_stats", "relation/stat-keywords"},
                {"keyword_reverse", "relation/reversing"},
                {"reverse_frequency", "high-frequency-words-new"}};
  co_return co_await run_flow(this, std::move(page), std::move(spec), std::move(options),
                              std::move(run_dir), std::move(account));
}

Task<void> SellerSpriteScraper::_wait_for_payloads(
    std::shared_ptr<SellerSpriteResponseTap> recorder, std::vector<std::string> sections,
    std::optional<int> timeout_ms) {
  // nullopt or 0 falls back to DEFAULT_WAIT_MS; a negative limit sets a deadline already past, so
  // the loop never runs.
  const int limit = timeout_ms && *timeout_ms != 0 ? *timeout_ms : DEFAULT_WAIT_MS;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  // Polls every 200 ms, treating an empty payload as not yet arrived. It returns quietly at the
  // deadline, and run_flow reports what is missing.
  while (std::chrono::steady_clock::now() < deadline) {
    bool complete = true;
    for (const auto& section : sections) {
      const Json* payload = recorder->get_payload(section);
      if (payload == nullptr || payload->empty()) {
        complete = false;
        break;
      }
    }
    if (complete) co_return;
    co_await sleep_ms(200);
  }
}

// --- Forms

Task<void> SellerSpriteScraper::_fill_keyword_form(Page page,
                                                   SellerSpriteCollectOptions options) const {
  co_await _select_site(page, options.site);
  co_await _select_period(page, options.period);
  // An absent or empty keyword leaves the page's keyword field untouched.
  if (options.keyword && !options.keyword->empty()) {
    co_await page.locator("input[placeholder*='输入关键词']").first().fill(*options.keyword);
  }
  co_await page.locator("button:has-text('立即查询')").first().click();
}

Task<void> SellerSpriteScraper::_fill_keyword_reverse_form(
    Page page, SellerSpriteCollectOptions options) const {
  co_await _select_site(page, options.site);
  co_await _select_period(page, options.period);
  // A missing ASIN fills the field with empty text.
  const std::string asin = options.asin.value_or(std::string());
  co_await page.locator("input[placeholder*='ASIN'], input[placeholder*='产品链接']")
      .first()
      .fill(asin);
  co_await page.locator("button:has-text('立即查询')").first().click();
}

Task<void> SellerSpriteScraper::_select_site(Page page, std::string site) const {
  const std::string label = site_label(site);
  // The site picker is the prepend select without the date-select class; _select_period uses the
  // one with it.
  const std::string trigger = ".el-input-group__prepend .el-select:not(.date-select) .el-input";
  co_await _select_element_dropdown(std::move(page), trigger, label);
}

Task<void> SellerSpriteScraper::_select_period(Page page, std::string period) const {
  const std::string label = period_label(period);
  const std::string trigger = ".el-input-group__prepend .date-select .el-input";
  co_await _select_element_dropdown(std::move(page), trigger, label);
}

Task<void> SellerSpriteScraper::_select_element_dropdown(Page page, std::string trigger_selector,
                                                         std::string target_label) const {
  // Clicks the trigger, then the first visible dropdown item that has the label text; each click
  // has 10 s, and a fixed 500 ms pause follows.
  co_await page.locator(trigger_selector).first().click({.timeout = 10000});
  Locator item =
      page.locator(".el-select-dropdown__item:visible").filter({.has_text = target_label}).first();
  co_await item.click({.timeout = 10000});
  co_await page.wait_for_timeout(500);
}

Task<void> SellerSpriteScraper::_set_frequency_phrase_count(Page page, double phrase_count) const {
  const std::string count = detail::phrase_count_digits(phrase_count);
  // The count is compared as digits, so 1.9 becomes "1" and picks the one-word radio. 0, negatives
  // and counts of 3 or more take the custom radio, with the digits typed in.
  if (count == "1") {
    co_await page.locator("label.el-radio:has-text('一个词')").first().click({.timeout = 5000});
  } else if (count == "2") {
    co_await page.locator("label.el-radio:has-text('两个词')").first().click({.timeout = 5000});
  } else {
    co_await page.locator("label.el-radio:has(input[value='custom'])")
        .first()
        .click({.timeout = 5000});
    co_await page.locator(".el-input-number input").first().fill(count);
  }
  co_await page.wait_for_timeout(1000);
}

// --- Login

Task<bool> SellerSpriteScraper::_has_visible_text(Page page, std::string text) const {
  // Any failure of the probe, a timeout included, counts as not visible; only cancellation
  // propagates.
  bool visible = false;
  try {
    visible = co_await page.get_by_text(text).first().is_visible({.timeout = 1000});
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
  } catch (const std::exception&) {
  }
  co_return visible;
}

Task<bool> SellerSpriteScraper::_detect_logged_in(Page page) const {
  try {
    co_await page.wait_for_load_state("networkidle", {.timeout = 10000});
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
  } catch (const std::exception&) {
    // A page that never goes quiet is tested all the same.
  }
  co_await page.wait_for_timeout(1000);
  // The page counts as logged out when its URL is still on /w/user/login or when 未登录 or 游客 is
  // visible; any other page counts as logged in.
  if (page.url().find("/w/user/login") != std::string::npos) co_return false;
  if (co_await _has_visible_text(page, "未登录")) co_return false;
  if (co_await _has_visible_text(page, "游客")) co_return false;
  co_return true;
}

// Refuses a non-object account and reads username and password, a missing one becoming empty. It
// types only while the page is on the service's own origin.
Task<void> SellerSpriteScraper::_fill_login_form(Page page, Json account) const {
  if (!account.is_object()) {
    throw TypeError(std::string("account must be a map, not ") + account.type_name());
  }
  const std::string username = account_text(account, "username");
  const std::string password = account_text(account, "password");
  detail::check_login_page(page.url());
  // A visible password field is awaited first. The username field is the first visible, editable
  // input matching any of the listed placeholders or types.
  Locator password_field = page.locator("input[type='password']:visible").first();
  co_await password_field.wait_for({.state = "visible", .timeout = 10000});
  Locator username_field =
      page.locator(
              "input[placeholder*='手机号']:visible:not([readonly]):not([disabled]), "
              "input[placeholder*='邮箱']:visible:not([readonly]):not([disabled]), "
              "input[placeholder*='账号']:visible:not([readonly]):not([disabled]), "
              "input[placeholder*='用户名']:visible:not([readonly]):not([disabled]), "
              "input[type='email']:visible:not([readonly]):not([disabled]), "
              "input[type='text']:visible:not([readonly]):not([disabled])")
          .first();
  // The page may have moved on while the field appeared: test again before typing.
  detail::check_login_page(page.url());
  co_await username_field.fill(username);
  co_await password_field.fill(password);
  // Submits through the first visible button with one of the three login labels.
  co_await page
      .locator(
          "button:visible:has-text('登录'), button:visible:has-text('登 录'), "
          "button:visible:has-text('立即登录')")
      .first()
      .click();
}

// Loads the login page and returns at once when that page already counts as logged in. After
// submitting, a captcha or a page still logged out hands over to the user with
// ACCOUNT_LOGIN_PROMPT.
Task<void> SellerSpriteScraper::_login_with_account(Page page, Json account) const {
  if (!account.is_object()) {
    throw TypeError(std::string("account must be a map, not ") + account.type_name());
  }
  const std::string url = LOGIN_URL();
  co_await page.goto_(url, {.wait_until = "domcontentloaded", .timeout = timeout_ms});
  co_await page.wait_for_timeout(DEFAULT_WAIT_MS);
  if (co_await _detect_logged_in(page)) co_return;
  co_await _fill_login_form(page, account);
  co_await page.wait_for_timeout(DEFAULT_WAIT_MS);
  bool needs_user = co_await captcha_detector.detect(page);
  // Login is checked only when no captcha shows; a captcha alone is enough to prompt.
  if (!needs_user) needs_user = !(co_await _detect_logged_in(page));
  if (needs_user) co_await prompt_enter(ACCOUNT_LOGIN_PROMPT);
}

}  // namespace quorix::seller_sprite_legacy::scraping::scraper
