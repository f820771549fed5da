/*
 * Drives a Chromium browser over the DevTools protocol through a coroutine API of driver, context,
 * page, locator, element-handle and response handles. Each handle holds a shared_ptr to
 * DriverState, ContextState or PageState, and its methods forward to a static coroutine in Ops
 * that takes the handle by value. Page-session events reach PageState::on_event, which records
 * lifecycle events, the URL, request outcomes and closure, then wakes waiting coroutines by
 * cancelling their registered timers. Waiting operations either sleep in wait_change until such a
 * wake or poll a page-side helper script every 100 ms, and raise TimeoutError once their deadline
 * passes. Pages exist only after launch_persistent_context has returned a context, and
 * Driver::stop closes every context that is still live.
 */
#include "quorix/browser/driver.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "quorix/browser/selectors.h"
#include "quorix/core/errors.h"
#include "quorix/core/files.h"

namespace quorix::browser::driver {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;
using cdp::Clock;
using cdp::deadline_after;

// g++ 12 destroys a braced temporary with non-trivial members twice inside a co_await
// expression; the option structs are kept trivially destructible so that callers may write
// co_await locator.click({.timeout = 5000}).
static_assert(std::is_trivially_destructible_v<LaunchOptions>);
static_assert(std::is_trivially_destructible_v<GotoOptions>);
static_assert(std::is_trivially_destructible_v<TimeoutOptions>);
static_assert(std::is_trivially_destructible_v<WaitForOptions>);
static_assert(std::is_trivially_destructible_v<ScreenshotOptions>);
static_assert(std::is_trivially_destructible_v<FilterOptions>);

namespace {

// Appended after a method or operation name in the BrowserError raised when a page, context or
// connection is already gone.
constexpr const char* kClosedMessage = "Target page, context or browser has been closed";
// The protocol's lifecycle event names as PageState::lifecycle stores them; attach_page marks all
// four as reached for the document present at attach time.
constexpr const char* kLoadedEvents[] = {"commit", "DOMContentLoaded", "load", "networkIdle"};

// An exception thrown by script inside the page (a bad selector among others): retrying will
// not help.
class ScriptError : public BrowserError {
 public:
  using BrowserError::BrowserError;
};

// Guards lookup_override so that set_chromium_lookup and find_chromium may run on different
// threads; the function-local static exists from its first use.
std::mutex& lookup_mutex() {
  static std::mutex m;
  return m;
}
// When non-empty, find_chromium calls this instead of searching PATH; it is read and written only
// while lookup_mutex is held.
std::function<std::optional<fs::path>()>& lookup_override() {
  static std::function<std::optional<fs::path>()> f;
  return f;
}

// Splits PATH on ':' and returns the first dir/name that is a regular file this process may
// execute. Empty entries are skipped rather than read as the current directory. Example: PATH
// "/usr/bin::/bin" checks /usr/bin/chromium, skips the empty entry, then checks /bin/chromium; an
// unset PATH gives nullopt.
std::optional<fs::path> path_lookup(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string all = path;
  std::size_t start = 0;
  // The <= lets the segment after the last ':' be checked. For "/a:" (size 3) the loop checks
  // "/a", then the empty tail at start 3, and stops when start reaches 4.
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      std::error_code ec;
      // The error_code overload turns stat failures into false instead of throwing, so an
      // unreadable directory only moves the search on.
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

// An absent timeout means DEFAULT_TIMEOUT_MS and a negative one clamps to 0, an already-due
// deadline. Example: -5 gives 0, 3000 gives 3000.
long long ms_of(std::optional<int> timeout) {
  return timeout ? std::max(0, *timeout) : DEFAULT_TIMEOUT_MS;
}

// A command that follows a successful wait gets at least a short while of its own.
Clock::time_point action_deadline(Clock::time_point deadline) {
  // Example: a wait that succeeds with 1 s left gives the command now + 5 s; with 20 s left the
  // original deadline stays.
  return std::max(deadline, Clock::now() + std::chrono::seconds(5));
}

// Decodes the standard base64 alphabet by collecting 6 bits per character and emitting a byte
// whenever 8 or more are pending. Characters outside the alphabet, '=' among them, are skipped, so
// bad input yields fewer bytes rather than an error. Four characters give 24 bits and three bytes;
// two characters plus padding give 12 bits, one byte and 4 leftover bits that are dropped.
std::string base64_decode(const std::string& in) {
  // Built once on first call; -1 marks every byte that is not in the alphabet.
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(chars[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(in.size() * 3 / 4);
  int bits = 0;
  int value = 0;
  for (unsigned char c : in) {
    int d = table[c];
    if (d < 0) continue;  // padding and line breaks
    value = (value << 6) | d;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Emits the highest 8 of the pending bits; the mask drops the bits that were emitted on
      // earlier steps.
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// Renders text as a compact JSON string literal with non-ASCII kept as UTF-8 and invalid UTF-8
// replaced instead of thrown. It is used only to build readable locator descriptions.
std::string js_quote(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Maps the lower-case names callers pass to the event names stored in PageState::lifecycle.
// Example: "networkidle" becomes "networkIdle"; any other unknown name throws ValueError before
// any command is sent.
const char* lifecycle_name(const std::string& state) {
  if (state == "load") return "load";
  if (state == "domcontentloaded") return "DOMContentLoaded";
  if (state == "networkidle") return "networkIdle";
  if (state == "commit") return "commit";
  throw ValueError("wait_until: expected one of load, domcontentloaded, networkidle, commit; got " +
                   state);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared state

struct DriverState {
  // Weak, so the driver does not keep alive a context that no handle refers to; Driver_stop closes
  // only those that still lock.
  std::vector<std::weak_ptr<ContextState>> contexts;
};

// Per-page session state shared by the Page, Locator, ElementHandle and Response handles of one
// target, fed by on_event through the connection's handler for this session.
struct PageState : std::enable_shared_from_this<PageState> {
  std::shared_ptr<cdp::Connection> conn;
  // Captured in attach_page; waker timers, sleeps and listener coroutines all run on it.
  asio::any_io_executor ex;
  std::string target_id;
  std::string session_id;
  // Id of the top-level frame; lifecycle and same-document events from other frames are ignored.
  std::string main_frame;
  std::string url;
  // loaderId of the newest document that began loading ("init"); wait_for_load_state checks this
  // loader's events.
  std::string loader;
  // Lifecycle event names seen, keyed by loaderId, so a waiter can look up the loader that
  // Page.navigate returned even if its events arrived before the reply.
  std::unordered_map<std::string, std::unordered_set<std::string>> lifecycle;
  // Timers of coroutines parked in wait_change; each entry points to a timer in that coroutine's
  // frame and is erased by its Unregister guard.
  std::list<asio::steady_timer*> wakers;
  // Keyed by requestId; Response_body waits for an entry to appear here before asking for the
  // body.
  std::unordered_map<std::string, int> requests;  // 1 finished, 2 failed
  // Response handlers in registration order, each paired with the id Page::on returned.
  std::vector<std::pair<ListenerId, ResponseHandler>> listeners;
  // Starts at 1 and only grows, so ids are not reused within a page.
  ListenerId next_listener = 1;
  // Set by Page_close, by ContextState::mark_closed and by detach or crash events; gone() also
  // checks the connection.
  bool closed = false;

  bool gone() const { return closed || conn->closed(); }

  // Cancelling makes each timer's wait complete with operation_aborted, which wait_change reports
  // as a change. The woken coroutines resume later through the executor, so the list does not
  // change during this loop.
  void notify() {
    for (auto* timer : wakers) timer->cancel();
  }

  // Fails fast with the method name once the page is gone; otherwise the command goes out on this
  // page's session.
  Task<Json> send(const std::string& method, Json params, Clock::time_point deadline) {
    if (gone()) throw BrowserError(method + ": " + kClosedMessage);
    co_return co_await conn->send(method, std::move(params), session_id, deadline);
  }

  // Runtime.evaluate; a thrown script error becomes ScriptError.
  Task<Json> evaluate(const std::string& expression, Clock::time_point deadline,
                      bool by_value = true) {
    // returnByValue false yields the RemoteObject with its objectId, as query_selector needs;
    // awaitPromise makes a returned promise settle before the reply.
    Json params = {{"expression", expression},
                   {"returnByValue", by_value},
                   {"awaitPromise", true},
                   {"userGesture", true}};
    Json r = co_await send("Runtime.evaluate", std::move(params), deadline);
    // Prefers exception.description, which carries the thrown error's text, and falls back to the
    // summary text or "script error".
    if (auto ex = r.find("exceptionDetails"); ex != r.end()) {
      std::string text;
      if (ex->contains("exception") && (*ex)["exception"].contains("description")) {
        text = (*ex)["exception"]["description"].get<std::string>();
      } else {
        text = ex->value("text", std::string("script error"));
      }
      throw ScriptError(text);
    }
    Json result = r.value("result", Json::object());
    if (!by_value) co_return result;
    // A result with no "value" member (an undefined result, for one) becomes a null Json.
    co_return result.contains("value") ? result["value"] : Json();
  }

  // Iterates over a copy so that a handler registering or removing listeners cannot disturb this
  // loop. Each handler runs detached on its own coroutine, so on_event never waits for one.
  void dispatch_response(Response response) {
    auto copy = listeners;
    for (auto& entry : copy) {
      asio::co_spawn(ex, run_listener(weak_from_this(), entry.first, entry.second, response),
                     asio::detached);
    }
  }

  bool has_listener(ListenerId id) const {
    return std::any_of(listeners.begin(), listeners.end(),
                       [id](const auto& entry) { return entry.first == id; });
  }

  // Starts one handler call, on its own turn of the loop; a listener removed in the meantime
  // gets no call.
  static Task<void> run_listener(std::weak_ptr<PageState> weak, ListenerId id,
                                 ResponseHandler handler, Response response) {
    {
      // The page is locked only for this check; the handler itself still receives the response,
      // whose page_ keeps the state alive.
      auto page = weak.lock();
      if (!page || !page->has_listener(id)) co_return;
    }
    try {
      co_await handler(std::move(response));
    } catch (...) {
      // A listener's failure ends that call alone.
    }
  }

  // Missing url or status become "" and 0; the Response keeps the page alive through page_ so
  // body() can still send commands.
  Response make_response(const std::string& request_id, const Json& r, bool redirect) {
    Response response;
    response.page_ = shared_from_this();
    response.request_id_ = request_id;
    response.url_ = r.value("url", std::string());
    response.status_ = r.value("status", 0);
    response.redirect_ = redirect;
    return response;
  }

  // Updates state from one session event and calls notify() wherever a waiter's condition may have
  // changed.
  void on_event(const std::string& method, const Json& p) {
    if (method == "Page.lifecycleEvent") {
      if (p.value("frameId", std::string()) != main_frame) return;
      std::string loader_id = p.value("loaderId", std::string());
      std::string name = p.value("name", std::string());
      // "init" starts a new document: loader switches to it. Once more than 32 loaders are
      // recorded, all entries are dropped before the new one is added, which bounds the map.
      if (name == "init") {
        loader = loader_id;
        if (lifecycle.size() > 32) lifecycle.clear();
      }
      lifecycle[loader_id].insert(name);
      notify();
    } else if (method == "Page.frameNavigated") {
      const Json& frame = p.value("frame", Json::object());
      // Frames with a parentId are child frames; only top-level navigations change main_frame, url
      // and the commit record.
      if (frame.contains("parentId")) return;
      main_frame = frame.value("id", main_frame);
      // The fragment is reported separately, so it is appended to give the full address.
      url = frame.value("url", std::string()) + frame.value("urlFragment", std::string());
      // Recording commit under the navigation's loaderId lets goto_ with wait_until "commit"
      // finish here.
      lifecycle[frame.value("loaderId", std::string())].insert("commit");
      notify();
    } else if (method == "Page.navigatedWithinDocument") {
      // History or fragment moves within a document change the URL only, with no new loader.
      if (p.value("frameId", std::string()) == main_frame) url = p.value("url", url);
    } else if (method == "Network.responseReceived") {
      // With no listeners nothing is built or spawned for responses.
      if (listeners.empty()) return;
      dispatch_response(make_response(p.value("requestId", std::string()),
                                      p.value("response", Json::object()), false));
    } else if (method == "Network.requestWillBeSent") {
      // Only a request carrying redirectResponse reports a response here; it is the previous hop's
      // response and is marked redirect, so body() refuses it.
      if (listeners.empty() || !p.contains("redirectResponse")) return;
      dispatch_response(
          make_response(p.value("requestId", std::string()), p["redirectResponse"], true));
    } else if (method == "Network.loadingFinished") {
      // Finished or failed is recorded per request and waiters are woken; Response_body reads 2 as
      // failed.
      requests[p.value("requestId", std::string())] = 1;
      notify();
    } else if (method == "Network.loadingFailed") {
      requests[p.value("requestId", std::string())] = 2;
      notify();
    } else if (method == "Inspector.detached" || method == "Inspector.targetCrashed" ||
               method == "Quorix.connectionClosed") {
      // Any of these marks the page closed and wakes waiters, which then fail with kClosedMessage
      // instead of running to their timeout.
      closed = true;
      notify();
    }
  }
};

// One launched browser process: its connection, the pages attached to it (gone ones included,
// which pages() filters out) and the settings each new page receives.
struct ContextState {
  std::shared_ptr<cdp::Connection> conn;
  std::vector<std::shared_ptr<PageState>> pages;
  // Copies of the launch options that every page gets.
  std::optional<Viewport> viewport;
  std::optional<std::string> locale;
  // The profile's quorix-driver.lock, held while the context is open and reset only after the
  // browser has been closed.
  std::optional<core::files::FileLock> lock;
  bool closed = false;

  // Flags each page and wakes its waiters so they stop at once with the closed message.
  void mark_closed() {
    closed = true;
    for (auto& page : pages) {
      page->closed = true;
      page->notify();
    }
  }
};

namespace {

// Waits until PageState::notify() or the deadline; false when the deadline passed.
Task<bool> wait_change(std::shared_ptr<PageState> st, Clock::time_point deadline) {
  // The timer expires at the deadline; registering it in wakers lets notify() cancel it early.
  // Unregister erases the entry however the coroutine leaves, on return, on exception or when its
  // frame is destroyed, so the list keeps no pointer to a dead timer.
  asio::steady_timer timer(st->ex, deadline);
  auto it = st->wakers.insert(st->wakers.end(), &timer);
  struct Unregister {
    PageState* st;
    std::list<asio::steady_timer*>::iterator it;
    ~Unregister() { st->wakers.erase(it); }
  } unregister{st.get(), it};
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await cdp::throw_if_cancelled();
  // ec is operation_aborted when notify() cancelled the timer (true) and empty when the deadline
  // passed (false).
  co_return ec == asio::error::operation_aborted;
}

// Without redirect_error a failed or cancelled wait throws instead of returning.
Task<void> sleep_for(asio::any_io_executor ex, Clock::duration d) {
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Sleeps a polling interval, at most until the deadline.
Task<void> poll_pause(const std::shared_ptr<PageState>& st, Clock::time_point deadline) {
  // Example: with 40 ms to the deadline it sleeps 40 ms, with 2 s left it sleeps 100 ms, and past
  // the deadline it returns at once.
  auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
  if (until > Clock::now()) co_await sleep_for(st->ex, until - Clock::now());
}

// Example: 5000 and "locator(\"li\")" give "Timeout 5000ms exceeded while waiting for
// locator(\"li\")".
std::string timeout_text(long long ms, const std::string& what) {
  return "Timeout " + std::to_string(ms) + "ms exceeded while waiting for " + what;
}

// Runs one helper operation. A document that is being replaced (its context destroyed)
// gives nullopt so that a waiting caller tries again; a closed page or a script error
// propagates.
Task<std::optional<Json>> try_helper(const std::shared_ptr<PageState>& st, const std::string& op,
                                     const Json& steps, Clock::time_point deadline,
                                     const std::string& fn = std::string(),
                                     std::optional<std::string> value = std::nullopt) {
  // Passes steps and the optional value to the expression built by selectors::call_expression; fn
  // carries a caller's script for the "eval" op. The evaluate gets action_deadline, at least 5 s,
  // even when the polling deadline is nearly over.
  Json args = Json::object();
  args["steps"] = steps;
  if (value) args["value"] = *value;
  std::optional<Json> result;
  try {
    result =
        co_await st->evaluate(selectors::call_expression(op, args, fn), action_deadline(deadline));
  } catch (const ScriptError&) {
    throw;
  } catch (const BrowserError&) {
    // On a live page any other BrowserError is swallowed and the empty result tells the caller to
    // poll again.
    if (st->gone()) throw;
  }
  co_return result;
}

// Checks done() first, then closure, then sleeps until a notify() or the deadline. Every wake
// rechecks, so unrelated events only loop. At the deadline done() is checked once more so an event
// that arrived at the last moment still counts.
Task<void> wait_lifecycle(std::shared_ptr<PageState> st, std::function<bool()> done,
                          Clock::time_point deadline, long long ms, std::string what) {
  for (;;) {
    if (done()) co_return;
    if (st->gone()) throw BrowserError(what + ": " + kClosedMessage);
    bool woken = co_await wait_change(st, deadline);
    if (!woken) {
      if (done()) co_return;
      throw TimeoutError(timeout_text(ms, what));
    }
  }
}

// Errors from create_directories are ignored here; the file is written with mode 0644.
void write_bytes(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
  }
  core::files::write_file(path, bytes, 0644);
}

// Always PNG; the decoded bytes are returned even when they are also written to options.path.
Task<std::string> capture(const std::shared_ptr<PageState>& st, Json params,
                          const ScreenshotOptions& options, Clock::time_point deadline) {
  params["format"] = "png";
  Json r = co_await st->send("Page.captureScreenshot", std::move(params), deadline);
  std::string bytes = base64_decode(r.value("data", std::string()));
  if (!options.path.empty()) write_bytes(fs::path(std::string(options.path)), bytes);
  co_return bytes;
}

// Attaches with flatten, so the page's session shares this connection and is addressed by
// sessionId. The event handler is installed before any domain is enabled, so events caused by
// enabling reach on_event. It holds a weak pointer, so the connection does not keep the page
// alive.
Task<std::shared_ptr<PageState>> attach_page(std::shared_ptr<ContextState> ctx,
                                             const std::string& target_id,
                                             Clock::time_point deadline) {
  Json attach_params = {{"targetId", target_id}, {"flatten", true}};
  Json r = co_await ctx->conn->send("Target.attachToTarget", attach_params, "", deadline);
  auto st = std::make_shared<PageState>();
  st->conn = ctx->conn;
  st->ex = co_await asio::this_coro::executor;
  st->target_id = target_id;
  st->session_id = r.value("sessionId", std::string());
  std::weak_ptr<PageState> weak = st;
  ctx->conn->set_event_handler(st->session_id, [weak](const std::string& m, const Json& p) {
    if (auto s = weak.lock()) s->on_event(m, p);
  });
  co_await st->send("Page.enable", Json::object(), deadline);
  Json tree = co_await st->send("Page.getFrameTree", Json::object(), deadline);
  const Json& frame = tree["frameTree"]["frame"];
  st->main_frame = frame.value("id", std::string());
  st->url = frame.value("url", std::string());
  st->loader = frame.value("loaderId", std::string());
  // The document already there counts as loaded.
  for (const char* name : kLoadedEvents) st->lifecycle[st->loader].insert(name);
  // Enabled only after the existing document is marked loaded, so later events add to that record
  // instead of being the only ones.
  Json lifecycle_params = {{"enabled", true}};
  co_await st->send("Page.setLifecycleEventsEnabled", lifecycle_params, deadline);
  co_await st->send("Network.enable", Json::object(), deadline);
  // The width and height come from the launch options, at scale factor 1 and not mobile.
  if (ctx->viewport) {
    Json metrics = {{"width", ctx->viewport->width},
                    {"height", ctx->viewport->height},
                    {"deviceScaleFactor", 1},
                    {"mobile", false}};
    co_await st->send("Emulation.setDeviceMetricsOverride", metrics, deadline);
  }
  if (ctx->locale) {
    try {
      Json locale_params = {{"locale", *ctx->locale}};
      co_await st->send("Emulation.setLocaleOverride", locale_params, deadline);
    } catch (const BrowserError&) {
      // Older browsers lack the override; --lang still applies.
    }
  }
  // A page joins the context only after every setup command succeeded; a failure before this
  // leaves it out.
  ctx->pages.push_back(st);
  co_return st;
}

// True when chromium's own lock on the folder names a live process of this machine.
bool singleton_lock_held(const fs::path& profile) {
  // Reads the SingletonLock symlink, whose target has the form host-pid. It returns true only when
  // host matches gethostname and that process exists: kill with signal 0 succeeds, or fails with
  // EPERM for a process owned by another user. Example: target "box-1234" on host "box" checks pid
  // 1234; a missing link or another host gives false.
  std::error_code ec;
  fs::path target = fs::read_symlink(profile / "SingletonLock", ec);
  if (ec) return false;
  std::string text = target.string();
  // rfind splits at the last '-', so a host name that contains '-' still matches.
  auto dash = text.rfind('-');
  if (dash == std::string::npos) return false;
  char host[256] = {0};
  if (gethostname(host, sizeof(host) - 1) != 0) return false;
  if (text.substr(0, dash) != host) return false;
  char* end = nullptr;
  long pid = std::strtol(text.c_str() + dash + 1, &end, 10);
  // Rejects zero, negative values and trailing non-digits after the pid.
  if (pid <= 0 || (end && *end)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

// The coroutines behind the public operations. Each takes its handle and arguments by value,
// so that a temporary handle or option struct in the caller's co_await cannot dangle.
struct Ops {
  // Refuses redirects, then waits up to the default timeout for loadingFinished or loadingFailed
  // for this request. A failed request raises BrowserError; otherwise the body is fetched and
  // base64-decoded when the reply says so.
  static Task<std::string> Response_body(Response self) {
    auto st = self.page_;
    if (self.redirect_) throw BrowserError("Response body is unavailable for redirect responses");
    auto deadline = deadline_after(DEFAULT_TIMEOUT_MS);
    std::function<bool()> arrived = [st, id = self.request_id_] {
      return st->requests.count(id) > 0;
    };
    std::string what = "the response body of " + self.url_;
    co_await wait_lifecycle(st, std::move(arrived), deadline, DEFAULT_TIMEOUT_MS, std::move(what));
    if (st->requests[self.request_id_] == 2) {
      throw BrowserError("Response body is unavailable: the request of " + self.url_ + " failed");
    }
    Json params = {{"requestId", self.request_id_}};
    Json r = co_await st->send("Network.getResponseBody", params, deadline);
    std::string text = r.value("body", std::string());
    if (r.value("base64Encoded", false)) text = base64_decode(text);
    co_return text;
  }

  static Task<Json> Response_json(Response self) {
    // Fetches the body first; parse errors from core::json::parse reach the caller unchanged.
    std::string text = co_await Ops::Response_body(self);
    co_return core::json::parse(text);
  }

  // Calls the script with the element as this and also as its first argument, by value, with no
  // retry. Example: "(el) => el.textContent" returns the element's text.
  static Task<Json> ElementHandle_evaluate(ElementHandle self, std::string script) {
    auto st = self.page_;
    Json params = {{"functionDeclaration", script},
                   {"objectId", self.object_id_},
                   {"arguments", Json::array({Json{{"objectId", self.object_id_}}})},
                   {"returnByValue", true},
                   {"awaitPromise", true}};
    Json r = co_await st->send("Runtime.callFunctionOn", std::move(params),
                               deadline_after(DEFAULT_TIMEOUT_MS));
    if (r.contains("exceptionDetails")) {
      throw ScriptError(r["exceptionDetails"].value("text", std::string("script error")));
    }
    Json result = r.value("result", Json::object());
    co_return result.contains("value") ? result["value"] : Json();
  }

  // Retries only while the document is being replaced; a count of 0 returns at once, with no wait
  // for elements to appear.
  static Task<int> Locator_count(Locator self) {
    auto st = self.page_;
    auto deadline = deadline_after(DEFAULT_TIMEOUT_MS);
    for (;;) {
      auto r = co_await try_helper(st, "count", self.steps_, deadline);
      if (r) co_return r->get<int>();
      if (Clock::now() >= deadline)
        throw TimeoutError(timeout_text(DEFAULT_TIMEOUT_MS, self.description_));
      co_await poll_pause(st, deadline);
    }
  }

  // Polls the "point" helper; on state "ok" it sends a mouse move, a press and a release at the
  // returned x and y. Any other state is kept for the timeout message, for example "(element is
  // missing)" when no state was ever reported.
  static Task<void> Locator_click(Locator self, TimeoutOptions options) {
    auto st = self.page_;
    long long ms = ms_of(options.timeout);
    auto deadline = deadline_after(ms);
    std::string last = "missing";
    for (;;) {
      auto r = co_await try_helper(st, "point", self.steps_, deadline);
      if (r && r->value("state", std::string()) == "ok") {
        double x = (*r)["x"].get<double>();
        double y = (*r)["y"].get<double>();
        // One extended deadline covers all three mouse events.
        auto d = action_deadline(deadline);
        Json moved = {{"type", "mouseMoved"}, {"x", x}, {"y", y}};
        Json pressed = {{"type", "mousePressed"}, {"x", x},       {"y", y},
                        {"button", "left"},       {"buttons", 1}, {"clickCount", 1}};
        Json released = {{"type", "mouseReleased"}, {"x", x},       {"y", y},
                         {"button", "left"},        {"buttons", 0}, {"clickCount", 1}};
        co_await st->send("Input.dispatchMouseEvent", moved, d);
        co_await st->send("Input.dispatchMouseEvent", pressed, d);
        co_await st->send("Input.dispatchMouseEvent", released, d);
        co_return;
      }
      // An empty result (document being replaced) keeps the previously reported state.
      if (r) last = r->value("state", last);
      if (Clock::now() >= deadline) {
        throw TimeoutError(
            timeout_text(ms, self.description_ + " to be clickable (element is " + last + ")"));
      }
      co_await poll_pause(st, deadline);
    }
  }

  // The helper reports a state string: "ok" ends the call, "noinput" fails at once since the
  // element will not become editable, and any other state is polled until the deadline.
  static Task<void> Locator_fill(Locator self, std::string value, TimeoutOptions options) {
    auto st = self.page_;
    long long ms = ms_of(options.timeout);
    auto deadline = deadline_after(ms);
    std::string last = "missing";
    for (;;) {
      auto r = co_await try_helper(st, "fill", self.steps_, deadline, std::string(), value);
      if (r) {
        last = r->get<std::string>();
        if (last == "ok") co_return;
        if (last == "noinput") {
          throw BrowserError("fill: " + self.description_ +
                             " is not an <input>, <textarea> or contenteditable element");
        }
      }
      if (Clock::now() >= deadline) {
        throw TimeoutError(
            timeout_text(ms, self.description_ + " to be editable (element is " + last + ")"));
      }
      co_await poll_pause(st, deadline);
    }
  }

  static Task<void> Locator_scroll_into_view_if_needed(Locator self, TimeoutOptions options) {
    auto st = self.page_;
    long long ms = ms_of(options.timeout);
    auto deadline = deadline_after(ms);
    for (;;) {
      auto r = co_await try_helper(st, "scroll", self.steps_, deadline);
      // Any result other than "ok" counts as not yet visible and is retried.
      if (r && r->get<std::string>() == "ok") co_return;
      if (Clock::now() >= deadline)
        throw TimeoutError(timeout_text(ms, self.description_ + " to be visible"));
      co_await poll_pause(st, deadline);
    }
  }

  static Task<std::string> Locator_inner_text(Locator self, TimeoutOptions options) {
    auto st = self.page_;
    long long ms = ms_of(options.timeout);
    auto deadline = deadline_after(ms);
    for (;;) {
      auto r = co_await try_helper(st, "text", self.steps_, deadline);
      // A non-string result means the element is not there yet, so the call polls again.
      if (r && r->is_string()) co_return r->get<std::string>();
      if (Clock::now() >= deadline) throw TimeoutError(timeout_text(ms, self.description_));
      co_await poll_pause(st, deadline);
    }
  }

  // One check, no waiting: the timeout bounds only the evaluate. A document being replaced, no
  // match, or an invisible match gives false.
  static Task<bool> Locator_is_visible(Locator self, TimeoutOptions options) {
    auto st = self.page_;
    auto deadline = deadline_after(ms_of(options.timeout));
    auto r = co_await try_helper(st, "state", self.steps_, deadline);
    co_return r && (*r)["count"].get<int>() > 0 && (*r)["visible"].get<bool>();
  }

  static Task<void> Locator_wait_for(Locator self, WaitForOptions options) {
    const std::string state(options.state);
    // The state is validated before any protocol work.
    if (state != "visible" && state != "hidden" && state != "attached" && state != "detached") {
      throw ValueError("state: expected one of visible, hidden, attached, detached; got " + state);
    }
    auto st = self.page_;
    long long ms = ms_of(options.timeout);
    auto deadline = deadline_after(ms);
    for (;;) {
      auto r = co_await try_helper(st, "state", self.steps_, deadline);
      if (r) {
        // visible requires a match; hidden is also met when nothing matches, and detached requires
        // a count of 0.
        bool attached = (*r)["count"].get<int>() > 0;
        bool visible = attached && (*r)["visible"].get<bool>();
        if ((state == "visible" && visible) || (state == "hidden" && !visible) ||
            (state == "attached" && attached) || (state == "detached" && !attached)) {
          co_return;
        }
      }
      if (Clock::now() >= deadline)
        throw TimeoutError(timeout_text(ms, self.description_ + " to be " + state));
      co_await poll_pause(st, deadline);
    }
  }

  static Task<std::string> Locator_screenshot(Locator self, ScreenshotOptions options) {
    auto st = self.page_;
    long long ms = ms_of(options.timeout);
    auto deadline = deadline_after(ms);
    for (;;) {
      auto r = co_await try_helper(st, "box", self.steps_, deadline);
      // Zero-width or zero-height boxes are retried like a missing element.
      if (r && r->is_object() && (*r)["width"].get<double>() > 0 &&
          (*r)["height"].get<double>() > 0) {
        Json clip = {{"x", (*r)["x"]},
                     {"y", (*r)["y"]},
                     {"width", (*r)["width"]},
                     {"height", (*r)["height"]},
                     {"scale", 1}};
        // captureBeyondViewport lets a clip outside the visible area still be captured.
        Json params = {{"clip", clip}, {"captureBeyondViewport", true}};
        co_return co_await capture(st, params, options, action_deadline(deadline));
      }
      if (Clock::now() >= deadline)
        throw TimeoutError(timeout_text(ms, self.description_ + " to be visible"));
      co_await poll_pause(st, deadline);
    }
  }

  static Task<Json> Locator_evaluate(Locator self, std::string script, TimeoutOptions options) {
    auto st = self.page_;
    long long ms = ms_of(options.timeout);
    auto deadline = deadline_after(ms);
    for (;;) {
      auto r = co_await try_helper(st, "eval", self.steps_, deadline, script);
      // An object carrying "__missing" means no element yet and is retried; otherwise its "value"
      // member is returned.
      if (r && r->is_object() && !r->contains("__missing")) co_return (*r)["value"];
      if (Clock::now() >= deadline) throw TimeoutError(timeout_text(ms, self.description_));
      co_await poll_pause(st, deadline);
    }
  }

  static Task<void> Page_goto_(Page self, std::string url, GotoOptions options) {
    auto st = self.state_;
    // wait_until is validated before navigating, so a bad name sends nothing.
    std::string event = lifecycle_name(std::string(options.wait_until));
    long long ms = ms_of(options.timeout);
    auto deadline = deadline_after(ms);
    Json params = {{"url", url}};
    Json r = co_await st->send("Page.navigate", params, deadline);
    std::string error = r.value("errorText", std::string());
    if (!error.empty()) throw BrowserError("page.goto: " + error + " at " + url);
    // Without a loaderId there is no new document to wait for, so the call returns right after the
    // reply.
    if (!r.contains("loaderId")) co_return;  // a move within the same document
    std::string loader = r["loaderId"].get<std::string>();
    // Because on_event records events per loader, events that arrived before Page.navigate's reply
    // are still seen. Example: wait_until "domcontentloaded" waits for "DOMContentLoaded" under
    // the returned loaderId.
    std::function<bool()> reached = [st, loader, event] {
      auto it = st->lifecycle.find(loader);
      return it != st->lifecycle.end() && it->second.count(event) > 0;
    };
    std::string what = "navigation to " + url + " (" + std::string(options.wait_until) + ")";
    co_await wait_lifecycle(st, std::move(reached), deadline, ms, std::move(what));
  }

  static Task<void> Page_wait_for_load_state(Page self, std::string state, TimeoutOptions options) {
    auto st = self.state_;
    // "commit" is refused here, although lifecycle_name accepts it for goto_.
    if (state == "commit")
      throw ValueError("state: expected load, domcontentloaded or networkidle");
    std::string event = lifecycle_name(state);
    long long ms = ms_of(options.timeout);
    std::function<bool()> reached = [st, event] {
      // Reads st->loader on every check, so a document that starts loading during the wait becomes
      // the one waited for; the document present at attach counts as fully loaded.
      auto it = st->lifecycle.find(st->loader);
      return it != st->lifecycle.end() && it->second.count(event) > 0;
    };
    std::string what = "load state " + state;
    co_await wait_lifecycle(st, std::move(reached), deadline_after(ms), ms, std::move(what));
  }

  static Task<void> Page_wait_for_timeout(Page self, int milliseconds) {
    // Negative values sleep for 0 ms.
    co_await sleep_for(self.state_->ex, std::chrono::milliseconds(std::max(0, milliseconds)));
  }

  static Task<std::string> Page_content(Page self) {
    auto st = self.state_;
    // Serialises the doctype, when present, followed by the root element's outerHTML; a page with
    // neither gives "".
    static const std::string expression =
        "(() => { let s = ''; if (document.doctype) s = new "
        "XMLSerializer().serializeToString(document.doctype); if (document.documentElement) s += "
        "document.documentElement.outerHTML; return s; })()";
    auto deadline = deadline_after(DEFAULT_TIMEOUT_MS);
    for (;;) {
      try {
        Json r = co_await st->evaluate(expression, deadline);
        co_return r.is_string() ? r.get<std::string>() : std::string();
      } catch (const ScriptError&) {
        throw;
      } catch (const BrowserError&) {
        // On a live page other errors, such as a document being replaced, are retried until the
        // default timeout.
        if (st->gone()) throw;
      }
      if (Clock::now() >= deadline)
        throw TimeoutError(timeout_text(DEFAULT_TIMEOUT_MS, "page content"));
      co_await poll_pause(st, deadline);
    }
  }

  static Task<std::string> Page_screenshot(Page self, ScreenshotOptions options) {
    auto st = self.state_;
    auto deadline = deadline_after(ms_of(options.timeout));
    Json params = Json::object();
    if (options.full_page) {
      Json metrics = co_await st->send("Page.getLayoutMetrics", Json::object(), deadline);
      // Prefers cssContentSize when the reply has it, otherwise contentSize.
      const Json& size =
          metrics.contains("cssContentSize") ? metrics["cssContentSize"] : metrics["contentSize"];
      double width = std::ceil(size.value("width", 0.0));
      double height = std::ceil(size.value("height", 0.0));
      // Sizes are rounded up and held to at least 1. Example: width 1280.4 and height 0 give a
      // 1281 x 1 clip.
      params["clip"] = {{"x", 0},
                        {"y", 0},
                        {"width", std::max(1.0, width)},
                        {"height", std::max(1.0, height)},
                        {"scale", 1}};
      params["captureBeyondViewport"] = true;
    }
    co_return co_await capture(st, std::move(params), options, deadline);
  }

  static Task<std::optional<ElementHandle>> Page_query_selector(Page self, std::string selector) {
    auto st = self.state_;
    // Selects with the selector, then takes the element at index 0.
    Json steps = Json::array({Json{{"k", "sel"}, {"s", selector}}, Json{{"k", "nth"}, {"n", 0}}});
    Json args = {{"steps", steps}};
    Json r = co_await st->evaluate(selectors::call_expression("element", args),
                                   deadline_after(DEFAULT_TIMEOUT_MS), false);
    // No objectId or a null subtype means nothing matched; there is no retry, and errors
    // propagate.
    if (!r.contains("objectId") || r.value("subtype", std::string()) == "null") {
      co_return std::nullopt;
    }
    ElementHandle handle;
    handle.page_ = st;
    handle.object_id_ = r["objectId"].get<std::string>();
    co_return handle;
  }

  static Task<Json> Page_evaluate(Page self, std::string script) {
    auto st = self.state_;
    // The script is evaluated as an expression; if it yields a function, that function is called
    // and awaited, otherwise the value is returned. Example: "1 + 2" returns 3, while "() =>
    // document.title" is called.
    std::string expression = "(async () => { const __f = (\n" + script +
                             "\n); return typeof __f === 'function' ? await __f() : __f; })()";
    co_return co_await st->evaluate(expression, deadline_after(DEFAULT_TIMEOUT_MS));
  }

  static Task<Json> Page_evaluate_with(Page self, std::string script, Json arg) {
    auto st = self.state_;
    // The argument travels as JSON text inside a string literal, so the page sees exactly
    // the members, in their order, and no text of it is ever read as script.
    std::string literal = core::json::dump(Json(core::json::dump(arg)));
    std::string expression = "(async () => { const __f = (\n" + script +
                             "\n); return await __f(JSON.parse(" + literal + ")); })()";
    co_return co_await st->evaluate(expression, deadline_after(DEFAULT_TIMEOUT_MS));
  }

  static Task<void> Page_close(Page self) {
    auto st = self.state_;
    // A page already gone returns without sending anything, so closing twice is harmless.
    if (st->gone()) co_return;
    // Marked closed before the command, so waiters wake and new sends fail at once; closeTarget
    // goes out on the browser session ("").
    st->closed = true;
    st->notify();
    Json params = {{"targetId", st->target_id}};
    co_await st->conn->send("Target.closeTarget", params, "", deadline_after(DEFAULT_TIMEOUT_MS));
  }

  static Task<Page> BrowserContext_new_page(BrowserContext self) {
    auto ctx = self.state_;
    if (ctx->closed || ctx->conn->closed())
      throw BrowserError(std::string("new_page: ") + kClosedMessage);
    auto deadline = deadline_after(DEFAULT_TIMEOUT_MS);
    Json params = {{"url", "about:blank"}};
    // Opens a new target on about:blank; attach_page then adds it to ctx->pages.
    Json r = co_await ctx->conn->send("Target.createTarget", params, "", deadline);
    Page page;
    page.state_ = co_await attach_page(ctx, r.value("targetId", std::string()), deadline);
    co_return page;
  }

  static Task<void> BrowserContext_close(BrowserContext self) {
    auto ctx = self.state_;
    // A context with no connection, as after a failed launch, has nothing to close.
    if (!ctx->conn) co_return;
    // Pages are flagged first so their pending operations end with the closed message instead of
    // waiting out the shutdown.
    ctx->mark_closed();
    co_await ctx->conn->close(deadline_after(10000));
    // The profile lock is dropped only after the connection's close has returned.
    ctx->lock.reset();
  }

  static Task<BrowserContext> BrowserType_launch_persistent_context(BrowserType self,
                                                                    std::string user_data_dir,
                                                                    LaunchOptions options) {
    // Checks run in order: channel, executable, profile directory (created with mode 0700), our
    // lock file, then Chromium's SingletonLock; each fails before any process starts.
    if (options.channel && *options.channel != "chromium") {
      throw BrowserError("Unsupported browser channel: " + std::string(*options.channel));
    }
    auto executable = find_chromium();
    if (!executable) {
      throw BrowserNotFoundError(
          "Chromium was not found on PATH; install the chromium package to use the browser");
    }
    if (user_data_dir.empty()) throw ValueError("user_data_dir must not be empty");
    fs::path profile = fs::absolute(fs::path(user_data_dir));
    core::files::make_dirs(profile, 0700);

    auto ctx = std::make_shared<ContextState>();
    ctx->viewport = options.viewport;
    if (options.locale) ctx->locale = std::string(*options.locale);
    ctx->lock = core::files::FileLock::try_acquire(profile / "quorix-driver.lock");
    if (!ctx->lock || singleton_lock_held(profile)) {
      throw ProfileInUseError("The browser profile " + profile.string() +
                              " is already in use by another browser; close it first");
    }

    std::vector<std::string> args = {
        "--user-data-dir=" + profile.string(),
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-quic",
        "--disable-gpu",
        "--password-store=basic",
    };
    // Running as root (euid 0) adds --no-sandbox.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    if (options.headless) args.push_back("--headless=new");
    if (options.viewport) {
      args.push_back("--window-size=" + std::to_string(options.viewport->width) + "," +
                     std::to_string(options.viewport->height));
    }
    if (options.locale) args.push_back("--lang=" + std::string(*options.locale));
    args.push_back("about:blank");

    // Launching has its own default, LAUNCH_TIMEOUT_MS; this one deadline covers the launch and
    // the initial attaches.
    long long launch_ms = options.timeout ? std::max(0, *options.timeout) : LAUNCH_TIMEOUT_MS;
    auto deadline = deadline_after(launch_ms);
    ctx->conn = co_await cdp::Connection::launch(*executable, args, deadline);

    std::exception_ptr failure;
    try {
      std::weak_ptr<ContextState> weak = ctx;
      // Browser-level events arrive with an empty session: a detach marks the page whose session
      // it names, and a closed connection marks every page.
      ctx->conn->set_event_handler("", [weak](const std::string& m, const Json& p) {
        auto c = weak.lock();
        if (!c) return;
        if (m == "Target.detachedFromTarget" || m == "Quorix.connectionClosed") {
          std::string session = p.value("sessionId", std::string());
          for (auto& page : c->pages) {
            if (m == "Quorix.connectionClosed" || page->session_id == session) {
              page->closed = true;
              page->notify();
            }
          }
        }
      });
      // The page opened from the command line appears shortly after start.
      auto ex = co_await asio::this_coro::executor;
      // Polls Target.getTargets every 50 ms for page targets, for at most 5 s or until the launch
      // deadline if sooner. If none appear, the context starts with no pages.
      auto targets_until = std::min(deadline, Clock::now() + std::chrono::seconds(5));
      for (;;) {
        Json r = co_await ctx->conn->send("Target.getTargets", Json::object(), "", deadline);
        std::vector<std::string> ids;
        for (const auto& info : r.value("targetInfos", Json::array())) {
          if (info.value("type", std::string()) == "page")
            ids.push_back(info.value("targetId", ""));
        }
        if (!ids.empty() || Clock::now() >= targets_until) {
          for (const auto& id : ids) co_await attach_page(ctx, id, deadline);
          break;
        }
        co_await sleep_for(ex, std::chrono::milliseconds(50));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Ends the browser before the error leaves; if this wait is itself cancelled, the
      // connection's destructor still kills the process group.
      try {
        co_await ctx->conn->close(deadline_after(5000));
      } catch (...) {
      }
      // Dropping the connection makes browser_pid() report -1 and lets BrowserContext_close return
      // at once.
      ctx->conn.reset();
      std::rethrow_exception(failure);
    }
    // Registered with the driver only after launch and attach have both succeeded.
    self.driver_->contexts.push_back(ctx);
    BrowserContext context;
    context.state_ = ctx;
    co_return context;
  }

  static Task<void> Driver_stop(Driver self) {
    auto st = self.state_;
    // Taking the list out means stop() closes only the contexts known when it began.
    auto contexts = std::move(st->contexts);
    // A moved-from vector is valid but unspecified; clear() makes it empty.
    st->contexts.clear();
    for (auto& weak : contexts) {
      // Skips contexts that are destroyed, never launched or already closed; an exception from a
      // close leaves the loop and reaches the caller.
      if (auto ctx = weak.lock(); ctx && ctx->conn && !ctx->closed) {
        BrowserContext c;
        c.state_ = ctx;
        co_await c.close();
      }
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Response

Task<std::string> Response::body() const { return Ops::Response_body(*this); }

Task<Json> Response::json() const { return Ops::Response_json(*this); }

// ---------------------------------------------------------------------------------------------
// ElementHandle

Task<Json> ElementHandle::evaluate(const std::string& script) const {
  return Ops::ElementHandle_evaluate(*this, script);
}

// ---------------------------------------------------------------------------------------------
// Locator

Locator Locator::with_step(Json step, std::string text) const {
  // Works on a copy, so each chained call yields a new Locator and the original keeps its steps.
  // Example: page.locator("li").nth(2) has steps [sel "li", nth 2] and the description
  // locator("li").nth(2).
  Locator l = *this;
  l.steps_.push_back(std::move(step));
  l.description_ += text;
  return l;
}

Locator Locator::first() const { return nth(0); }
// Adds an nth step with index -1 and the description suffix ".last()".
Locator Locator::last() const { return with_step({{"k", "nth"}, {"n", -1}}, ".last()"); }
Locator Locator::nth(int index) const {
  // Index 0 is described as ".first()", so first() and nth(0) build identical locators.
  if (index == 0) return with_step({{"k", "nth"}, {"n", 0}}, ".first()");
  return with_step({{"k", "nth"}, {"n", index}}, ".nth(" + std::to_string(index) + ")");
}
Locator Locator::filter(const FilterOptions& options) const {
  // Without has_text the same locator is returned unchanged.
  if (!options.has_text) return *this;
  return with_step({{"k", "filter"}, {"t", *options.has_text}},
                   ".filter(has_text=" + js_quote(std::string(*options.has_text)) + ")");
}
Locator Locator::locator(const std::string& selector) const {
  return with_step({{"k", "sel"}, {"s", selector}}, ".locator(" + js_quote(selector) + ")");
}
std::string Locator::description() const { return description_; }

Task<int> Locator::count() const { return Ops::Locator_count(*this); }

Task<void> Locator::click(const TimeoutOptions& options) const {
  return Ops::Locator_click(*this, options);
}

Task<void> Locator::fill(const std::string& value, const TimeoutOptions& options) const {
  return Ops::Locator_fill(*this, value, options);
}

Task<void> Locator::scroll_into_view_if_needed(const TimeoutOptions& options) const {
  return Ops::Locator_scroll_into_view_if_needed(*this, options);
}

Task<std::string> Locator::inner_text(const TimeoutOptions& options) const {
  return Ops::Locator_inner_text(*this, options);
}

Task<bool> Locator::is_visible(const TimeoutOptions& options) const {
  return Ops::Locator_is_visible(*this, options);
}

Task<void> Locator::wait_for(const WaitForOptions& options) const {
  return Ops::Locator_wait_for(*this, options);
}

Task<std::string> Locator::screenshot(const ScreenshotOptions& options) const {
  return Ops::Locator_screenshot(*this, options);
}

Task<Json> Locator::evaluate(const std::string& script, const TimeoutOptions& options) const {
  return Ops::Locator_evaluate(*this, script, options);
}

// ---------------------------------------------------------------------------------------------
// Page

Task<void> Page::goto_(const std::string& url, const GotoOptions& options) {
  return Ops::Page_goto_(*this, url, options);
}

Task<void> Page::wait_for_load_state(const std::string& state, const TimeoutOptions& options) {
  return Ops::Page_wait_for_load_state(*this, state, options);
}

Task<void> Page::wait_for_timeout(int milliseconds) {
  return Ops::Page_wait_for_timeout(*this, milliseconds);
}

// Returns the URL last recorded from events; no command is sent.
std::string Page::url() const { return state_->url; }

Task<std::string> Page::content() { return Ops::Page_content(*this); }

Task<std::string> Page::screenshot(const ScreenshotOptions& options) {
  return Ops::Page_screenshot(*this, options);
}

Task<std::optional<ElementHandle>> Page::query_selector(const std::string& selector) {
  return Ops::Page_query_selector(*this, selector);
}

Locator Page::locator(const std::string& selector) const {
  Locator l;
  l.page_ = state_;
  // A fresh Locator rooted at the page, with a single selector step.
  l.steps_.push_back({{"k", "sel"}, {"s", selector}});
  l.description_ = "locator(" + js_quote(selector) + ")";
  return l;
}

Locator Page::get_by_text(const std::string& text) const {
  Locator l;
  l.page_ = state_;
  // The "text" step kind is handled by the page-side helper.
  l.steps_.push_back({{"k", "text"}, {"t", text}});
  l.description_ = "get_by_text(" + js_quote(text) + ")";
  return l;
}

Task<Json> Page::evaluate(const std::string& script) { return Ops::Page_evaluate(*this, script); }
Task<Json> Page::evaluate(const std::string& script, const Json& arg) {
  return Ops::Page_evaluate_with(*this, script, arg);
}

ListenerId Page::on(const std::string& event, ResponseHandler handler) {
  // Only "response" is supported. Handlers get responses that arrive after registration, each on
  // its own coroutine.
  if (event != "response") throw ValueError("unknown page event: " + event);
  ListenerId id = state_->next_listener++;
  state_->listeners.emplace_back(id, std::move(handler));
  return id;
}

void Page::remove_listener(const std::string& event, ListenerId id) {
  if (event != "response") throw ValueError("unknown page event: " + event);
  auto& list = state_->listeners;
  // An unknown id removes nothing; a handler call already past its has_listener check still runs.
  list.erase(std::remove_if(list.begin(), list.end(), [id](auto& e) { return e.first == id; }),
             list.end());
}

Task<void> Page::close() { return Ops::Page_close(*this); }

bool Page::is_closed() const { return state_->gone(); }

// ---------------------------------------------------------------------------------------------
// BrowserContext, BrowserType, Driver

std::vector<Page> BrowserContext::pages() const {
  std::vector<Page> out;
  for (auto& st : state_->pages) {
    // Gone pages stay in the context's list but are left out here.
    if (st->gone()) continue;
    Page p;
    p.state_ = st;
    out.push_back(p);
  }
  return out;
}

Task<Page> BrowserContext::new_page() { return Ops::BrowserContext_new_page(*this); }

Task<void> BrowserContext::close() { return Ops::BrowserContext_close(*this); }

// -1 when the context has no connection, as before launch or after a failed one.
int BrowserContext::browser_pid() const { return state_->conn ? state_->conn->pid() : -1; }

Task<BrowserContext> BrowserType::launch_persistent_context(const std::string& user_data_dir,
                                                            const LaunchOptions& options) {
  return Ops::BrowserType_launch_persistent_context(*this, user_data_dir, options);
}

BrowserType Driver::chromium() const {
  BrowserType type;
  type.driver_ = state_;
  return type;
}

Task<void> Driver::stop() { return Ops::Driver_stop(*this); }

// Only allocates the shared driver state; no process starts until launch_persistent_context.
Task<Driver> start() {
  Driver driver;
  driver.state_ = std::make_shared<DriverState>();
  co_return driver;
}

std::optional<fs::path> find_chromium() {
  std::function<std::optional<fs::path>()> lookup;
  {
    std::lock_guard<std::mutex> guard(lookup_mutex());
    // The override is copied under the lock and called outside it, so a slow lookup does not hold
    // the mutex and it may call set_chromium_lookup without deadlock.
    lookup = lookup_override();
  }
  if (lookup) return lookup();
  return path_lookup("chromium");
}

namespace detail {
// Passing an empty function restores the PATH search.
void set_chromium_lookup(std::function<std::optional<fs::path>()> lookup) {
  std::lock_guard<std::mutex> guard(lookup_mutex());
  lookup_override() = std::move(lookup);
}
}  // namespace detail

}  // namespace quorix::browser::driver
