// The Chromium browser driver: persistent-profile contexts, pages, lazy locators in the
// selector dialect of quorix/browser/selectors.h, response events and screenshots, driven over
// the DevTools pipe (quorix/browser/cdp.h) on the caller's Boost.Asio event loop.
//
//   auto driver = co_await quorix::browser::driver::start();
//   auto context = co_await driver.chromium().launch_persistent_context(dir, {.headless = true});
//   auto page = context.pages().empty() ? co_await context.new_page() : context.pages()[0];
//   co_await page.goto_(url, {.wait_until = "domcontentloaded"});
//   co_await page.locator("button:has-text('OK')").first().click({.timeout = 5000});
//   co_await context.close();
//   co_await driver.stop();
//
// The option structs hold only trivially destructible members (texts as string_view, which
// must outlive the call, as a co_await's temporaries do): g++ 12 destroys a braced temporary
// with non-trivial members twice when it stands in a co_await expression.
//
// Every wait has a time limit (DEFAULT_TIMEOUT_MS unless the call gives one) and fails with
// TimeoutError; a cancelled wait ends with the cancellation error, never absorbed here. All
// handles are cheap to copy and share the object they name; they must be used on the event
// loop that launched the browser.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/browser/cdp.h"
#include "quorix/core/json.h"

namespace quorix::browser::driver {

template <class T>
using Task = boost::asio::awaitable<T>;

using cdp::BrowserError;
using cdp::BrowserNotFoundError;
using cdp::ProfileInUseError;
using cdp::TimeoutError;

// Time limit of a wait or action whose caller gives none, in milliseconds.
inline constexpr int DEFAULT_TIMEOUT_MS = 30000;
// Time limit of starting the browser, in milliseconds.
inline constexpr int LAUNCH_TIMEOUT_MS = 60000;

struct Viewport {
  int width = 1280;
  int height = 720;
  bool operator==(const Viewport&) const = default;
};

struct LaunchOptions {
  bool headless = true;
  // Only "chromium" (or none) is known.
  std::optional<std::string_view> channel = std::nullopt;
  std::optional<Viewport> viewport = std::nullopt;
  // A BCP 47 tag such as "zh-CN": the browser's language and the pages' locale.
  std::optional<std::string_view> locale = std::nullopt;
  std::optional<int> timeout = std::nullopt;
};

struct GotoOptions {
  // "load", "domcontentloaded", "networkidle" or "commit".
  std::string_view wait_until = "load";
  std::optional<int> timeout = std::nullopt;
};

struct TimeoutOptions {
  std::optional<int> timeout = std::nullopt;
};

struct WaitForOptions {
  // "visible", "hidden", "attached" or "detached".
  std::string_view state = "visible";
  std::optional<int> timeout = std::nullopt;
};

struct ScreenshotOptions {
  // Where to write the PNG (empty: nowhere); the bytes are returned either way.
  std::string_view path = {};
  // Pages only: the whole scrollable page instead of the viewport.
  bool full_page = false;
  std::optional<int> timeout = std::nullopt;
};

struct FilterOptions {
  // Keeps elements whose text contains this text (case and white-space runs ignored).
  std::optional<std::string_view> has_text = std::nullopt;
};

struct PageState;
struct ContextState;
struct DriverState;
struct Ops;

// One response a page received.
class Response {
 public:
  const std::string& url() const { return url_; }
  int status() const { return status_; }
  // The body, waiting until it has arrived. BrowserError when the browser keeps none (a
  // redirect, a failed request, a closed page).
  Task<std::string> body() const;
  // The body parsed as JSON; JsonDecodeError when it is not JSON.
  Task<Json> json() const;

 private:
  friend struct Ops;
  friend struct PageState;
  std::shared_ptr<PageState> page_;
  std::string request_id_;
  std::string url_;
  int status_ = 0;
  bool redirect_ = false;
};

using ResponseHandler = std::function<Task<void>(Response)>;
using ListenerId = std::uint64_t;

// An element found by Page::query_selector.
class ElementHandle {
 public:
  // Calls `script` (a function source) with the element; its result by value.
  Task<Json> evaluate(const std::string& script) const;

 private:
  friend struct Ops;
  friend class Page;
  std::shared_ptr<PageState> page_;
  std::string object_id_;
};

// A lazy description of elements of a page; resolved afresh by every operation.
class Locator {
 public:
  Locator first() const;
  Locator last() const;
  // The index-th match (from 0, document order).
  Locator nth(int index) const;
  Locator filter(const FilterOptions& options) const;
  // Matches of `selector` below (or, with "xpath=", relative to) each match of this one.
  Locator locator(const std::string& selector) const;

  // Number of matches now (no waiting).
  Task<int> count() const;
  // Waits until the first match is attached, visible, enabled and not covered, then clicks
  // its centre.
  Task<void> click(const TimeoutOptions& options = {}) const;
  // Waits until the first match is attached, visible, enabled and editable, then replaces
  // its value (firing "input" and "change").
  Task<void> fill(const std::string& value, const TimeoutOptions& options = {}) const;
  Task<void> scroll_into_view_if_needed(const TimeoutOptions& options = {}) const;
  // Waits until attached, then returns the first match's rendered text.
  Task<std::string> inner_text(const TimeoutOptions& options = {}) const;
  // Whether the first match is visible now (false when there is none).
  Task<bool> is_visible(const TimeoutOptions& options = {}) const;
  Task<void> wait_for(const WaitForOptions& options = {}) const;
  // PNG of the first match's box, after it became visible.
  Task<std::string> screenshot(const ScreenshotOptions& options = {}) const;
  // Calls `script` (a function source) with the first match once it is attached.
  Task<Json> evaluate(const std::string& script, const TimeoutOptions& options = {}) const;

  // How the locator was built, for messages: locator('a').first()
  std::string description() const;

 private:
  friend struct Ops;
  friend class Page;
  Locator with_step(Json step, std::string text) const;
  std::shared_ptr<PageState> page_;
  Json steps_ = Json::array();
  std::string description_;
};

class Page {
 public:
  // Navigates and waits for `wait_until` of the new document. BrowserError for a network
  // failure. (The name avoids the C++ keyword.)
  Task<void> goto_(const std::string& url, const GotoOptions& options = {});
  // "load", "domcontentloaded" or "networkidle" of the current document.
  Task<void> wait_for_load_state(const std::string& state = "load",
                                 const TimeoutOptions& options = {});
  // A plain pause; events keep arriving meanwhile.
  Task<void> wait_for_timeout(int milliseconds);
  // The address of the current document.
  std::string url() const;
  // The document serialized as HTML.
  Task<std::string> content();
  Task<std::string> screenshot(const ScreenshotOptions& options = {});
  // The first element that matches now, or nullopt; no waiting.
  Task<std::optional<ElementHandle>> query_selector(const std::string& selector);
  Locator locator(const std::string& selector) const;
  // The smallest elements whose text contains `text` (case and white-space runs ignored).
  Locator get_by_text(const std::string& text) const;
  // Evaluates `script` (an expression or a function source, called without arguments).
  Task<Json> evaluate(const std::string& script);
  // Calls the function source `script` with `arg` as a page value (objects keep their member
  // order), waits for the promise it returns and gives back the value it resolves to.
  // BrowserError when the function throws or its promise rejects.
  Task<Json> evaluate(const std::string& script, const Json& arg);

  // Only "response" is known. Each response runs the handler as its own task on the loop;
  // calls may overlap. After remove_listener no new call starts.
  ListenerId on(const std::string& event, ResponseHandler handler);
  void remove_listener(const std::string& event, ListenerId id);

  Task<void> close();
  bool is_closed() const;

 private:
  friend struct Ops;
  friend class BrowserContext;
  friend struct ContextState;
  std::shared_ptr<PageState> state_;
};

// A browser on one persistent profile folder.
class BrowserContext {
 public:
  std::vector<Page> pages() const;
  Task<Page> new_page();
  // Closes the browser and its pages; every process it started has ended when this returns.
  Task<void> close();
  // Process group of the browser (for tests and diagnostics).
  int browser_pid() const;

 private:
  friend struct Ops;
  friend class BrowserType;
  friend class Driver;
  std::shared_ptr<ContextState> state_;
};

class BrowserType {
 public:
  // Starts Chromium on `user_data_dir` (created 0700 when missing). ProfileInUseError when
  // another browser holds the folder; BrowserNotFoundError when Chromium is not installed.
  Task<BrowserContext> launch_persistent_context(const std::string& user_data_dir,
                                                 const LaunchOptions& options = {});

 private:
  friend struct Ops;
  friend class Driver;
  std::shared_ptr<DriverState> driver_;
};

class Driver {
 public:
  BrowserType chromium() const;
  // Closes every context this driver launched that is still open.
  Task<void> stop();

 private:
  friend struct Ops;
  friend Task<Driver> start();
  std::shared_ptr<DriverState> state_;
};

// The driver's entry point. Starts nothing yet: the browser is looked up and started by
// launch_persistent_context.
Task<Driver> start();

// The Chromium executable that a launch would use, or nullopt when none is installed.
std::optional<std::filesystem::path> find_chromium();

namespace detail {
// Replaces the lookup of the Chromium executable (tests); nullptr restores the PATH lookup.
void set_chromium_lookup(std::function<std::optional<std::filesystem::path>()> lookup);
}  // namespace detail

}  // namespace quorix::browser::driver
