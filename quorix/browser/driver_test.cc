/*
 * Exercises the driver against a real Chromium and a local HTTP stub server that serves the fixed
 * pages defined here. One shared browser environment (800×600 viewport, zh-CN locale) is
 * registered in main; it starts the stub server and then the browser once for the whole binary.
 * DriverTest cases drive its single page through sync, which runs each task to completion on the
 * environment's io_context. The DriverLaunchTest cases build their own drivers and profiles. They
 * check profile persistence, the launch errors, the launch flags recorded by a shell script, and,
 * by scanning /proc, that no process of the browser's group outlives a close or a failed launch.
 */
#include "quorix/browser/driver.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "quorix/browser/test_support.h"
#include "quorix/core/async.h"
#include "quorix/core/files.h"
#include "quorix/testing/http_stub.h"

namespace quorix::browser::driver {
namespace {

namespace asio = boost::asio;
using quorix::testing::HttpRequest;
using quorix::testing::HttpResponse;
using quorix::testing::HttpStubServer;
using test_support::run;

// Wraps a body as a UTF-8 HTML response; the status and other fields keep HttpResponse's defaults.
HttpResponse html(std::string body) {
  HttpResponse r;
  r.body = std::move(body);
  r.content_type = "text/html; charset=utf-8";
  return r;
}

// Each button, list item and icon kind has a hidden twin or sibling (display:none or the hidden
// attribute), so a plain selector and its :visible form give different counts in the selector
// table.
const char* kSelectorsPage = R"HTML(<!doctype html><html><body>
<div id="menu">
  <label class="el-radio"><input type="radio" value="one">一个词</label>
  <label class="el-radio"><input type="radio" value="custom">自定义</label>
  <button class="go">立即查询</button>
  <button class="go" style="display:none">立即查询 hidden</button>
  <button class="login">登 录</button>
</div>
<ul class="el-select-dropdown">
  <li class="el-select-dropdown__item" style="display:none">美国站 (hidden)</li>
  <li class="el-select-dropdown__item">美国站</li>
  <li class="el-select-dropdown__item">日本站</li>
</ul>
<div class="el-input-group__prepend">
  <div class="el-select"><div class="el-input">选择站点</div></div>
  <div class="el-select date-select"><div class="el-input">最近30天</div></div>
</div>
<input placeholder="请输入关键词" readonly>
<input placeholder="请输入账号">
<table><tr><td>row one</td><td><i class="icon-historical-trend">t</i></td></tr>
       <tr><td>row two</td><td><i class="icon-historical-trend">t</i></td></tr></table>
<p>Hello <b>World</b> again</p>
<div class="captcha" hidden>x</div>
</body></html>)HTML";

// Three timers fire 300 ms after the script runs: #later becomes enabled, #appear is shown and
// #vanish is removed. The click, wait_for and timeout tests depend on that delay.
const char* kFormPage = R"HTML(<!doctype html><html><body>
<input id="q" value="old"><div id="mirror"></div>
<input id="ro" readonly value="fixed">
<button id="inc" onclick="document.getElementById('n').textContent = String(Number(document.getElementById('n').textContent) + 1)">+1</button>
<span id="n">0</span>
<button id="later" disabled onclick="this.textContent='clicked'">later</button>
<div id="appear" style="display:none">appeared</div>
<div id="vanish">vanishing</div>
<script>
  document.getElementById('q').addEventListener('input', e => {
    document.getElementById('mirror').textContent = 'input:' + e.target.value;
  });
  setTimeout(() => { document.getElementById('later').disabled = false; }, 300);
  setTimeout(() => { document.getElementById('appear').style.display = 'block'; }, 300);
  setTimeout(() => { document.getElementById('vanish').remove(); }, 300);
</script></body></html>)HTML";

// The two fetches run one after the other, and data-done is set only after both bodies are read. A
// networkidle wait should therefore see done == "1" and a response event for each of the three
// requests.
const char* kFetchPage = R"HTML(<!doctype html><html><body><p>fetching</p><script>
  fetch('/api/data.json').then(r => r.text()).then(() => {
    return fetch('/api/plain');
  }).then(r => r.text()).then(() => { document.body.dataset.done = '1'; });
</script></body></html>)HTML";

// The 120×80 box has a 10 px margin, and the 3000 px filler below it makes the scrollable page
// taller than any viewport, so a full-page screenshot must be at least 3000 px high.
const char* kTallPage = R"HTML(<!doctype html><html><body style="margin:0">
<div id="box" style="width:120px;height:80px;background:#c00;margin:10px"></div>
<div style="height:3000px;background:linear-gradient(#fff,#00f)"></div></body></html>)HTML";

// Routes by exact path; any other path gets a small blank HTML page. /slow holds its reply for 3
// s, ten times the 300 ms goto limit that expects a TimeoutError.
HttpResponse serve(const HttpRequest& req) {
  if (req.path == "/selectors") return html(kSelectorsPage);
  if (req.path == "/form") return html(kFormPage);
  if (req.path == "/fetch") return html(kFetchPage);
  if (req.path == "/tall") return html(kTallPage);
  if (req.path == "/api/data.json") {
    HttpResponse r;
    r.body = R"({"data":{"items":[1,2]},"名":"值"})";
    return r;
  }
  if (req.path == "/api/plain") {
    HttpResponse r;
    r.body = "not json";
    r.content_type = "text/plain";
    return r;
  }
  if (req.path == "/set-cookie") {
    HttpResponse r = html("<p>set</p>");
    r.headers.push_back({"Set-Cookie", "session=kept; Max-Age=86400; Path=/"});
    return r;
  }
  if (req.path == "/slow") {
    HttpResponse r = html("<p>slow</p>");
    r.delay = std::chrono::milliseconds(3000);
    return r;
  }
  return html("<p>blank</p>");
}

// Live (not zombie) processes of a process group.
int live_processes_in_group(int pgid) {
  int count = 0;
  DIR* dir = opendir("/proc");
  // Returns -1 when /proc cannot be read; a caller expecting 0 or a positive count then fails
  // instead of passing silently.
  if (!dir) return -1;
  while (auto* e = readdir(dir)) {
    // Only the numeric entries of /proc are processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name in parentheses may contain spaces or ')', so parsing starts after the last
    // ')'. For "812 (chrome) S 1 812 …", close + 2 points at 'S', which gives state S, ppid 1 and
    // pgrp 812.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (sscanf(line.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) continue;
    // Zombies are skipped: they have exited and only wait to be reaped, so they do not count as
    // processes left running.
    if (pgrp == pgid && state != 'Z') ++count;
  }
  closedir(dir);
  return count;
}

// Reads the IHDR width and height, stored big-endian at bytes 16 and 20 after the 8-byte signature
// and the chunk's length and type. The string must hold at least 24 bytes.
std::pair<unsigned, unsigned> png_size(const std::string& png) {
  auto be32 = [&](std::size_t at) {
    return (unsigned(uint8_t(png[at])) << 24) | (unsigned(uint8_t(png[at + 1])) << 16) |
           (unsigned(uint8_t(png[at + 2])) << 8) | unsigned(uint8_t(png[at + 3]));
  };
  return {be32(16), be32(20)};
}

// One browser for the whole binary (starting chromium is the slow part), with the page
// server the tests load from.
class Browser : public test_support::SharedBrowser {
 public:
  // The 800×600 viewport is what the viewport screenshot test expects.
  Browser() : SharedBrowser(Viewport{800, 600}, "zh-CN") {}
  // The stub server is created before the shared browser starts, and TearDown destroys it only
  // after the browser's own teardown.
  void SetUp() override {
    server = std::make_unique<HttpStubServer>(serve);
    SharedBrowser::SetUp();
  }
  void TearDown() override {
    SharedBrowser::TearDown();
    server.reset();
  }
  std::unique_ptr<HttpStubServer> server;
};

// Set in main before RUN_ALL_TESTS; every DriverTest helper dereferences it.
Browser* env = nullptr;

class DriverTest : public ::testing::Test {
 protected:
  asio::io_context& io() { return env->io; }
  Page& page() { return *env->page; }
  std::string url(const std::string& path) { return env->server->base_url() + path; }
  // Navigation in these tests allows 15 s instead of DEFAULT_TIMEOUT_MS.
  void go(const std::string& path, const std::string& wait_until = "load") {
    run(io(), page().goto_(url(path), {.wait_until = wait_until, .timeout = 15000}));
  }
  template <class T>
  T sync(Task<T> task) {
    return run(io(), std::move(task));
  }
};

// A case with an empty first_text checks only the count.
TEST_F(DriverTest, SelectorFormsMatchTheExpectedElements) {
  go("/selectors");
  struct Case {
    std::string selector;
    int count;
    std::string first_text;
  };
  const std::vector<Case> cases = {
      {"button.go", 2, "立即查询"},
      {"button:has-text('立即查询')", 2, "立即查询"},
      {"button:visible:has-text('立即查询')", 1, "立即查询"},
      {"button:visible:has-text('登录'), button:visible:has-text('登 录')", 1, "登 录"},
      {"label.el-radio:has-text('一个词')", 1, "一个词"},
      {"label.el-radio:has(input[value='custom'])", 1, "自定义"},
      {".el-select-dropdown__item:visible", 2, "美国站"},
      {".el-select-dropdown__item", 3, ""},
      {"#menu > button:not(.login):visible", 1, "立即查询"},
      {"input[placeholder*='账号']:visible:not([readonly]):not([disabled]), "
       "input[placeholder*='关键词']:visible:not([readonly])",
       1, ""},
      {".icon-historical-trend:visible", 2, "t"},
      {".el-input-group__prepend .el-select:not(.date-select) .el-input", 1, "选择站点"},
      {".el-input-group__prepend .date-select .el-input", 1, "最近30天"},
      {"p:has-text('HELLO   world')", 1, "Hello World again"},
      {"xpath=//td[contains(., 'row two')]", 1, "row two"},
      {".captcha", 1, ""},
      {".captcha:visible", 0, ""},
  };
  // Each locator is resolved afresh by count() and again by inner_text().
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto loc = page().locator(c.selector);
    EXPECT_EQ(sync(loc.count()), c.count);
    if (!c.first_text.empty()) {
      // inner_text waits only for attachment, so the first match is read even when it is hidden.
      EXPECT_EQ(sync(loc.first().inner_text({.timeout = 2000})), c.first_text);
    }
  }
}

// nth(1) picks the second visible icon. Its xpath ancestor is that icon's row, whose rendered text
// joins the two cells with a tab.
TEST_F(DriverTest, LocatorChainsNarrowTheMatches) {
  go("/selectors");
  auto icons = page().locator(".icon-historical-trend:visible");
  EXPECT_EQ(sync(icons.nth(1).locator("xpath=ancestor::tr[1]").inner_text({.timeout = 2000})),
            "row two\tt");
  EXPECT_EQ(sync(page()
                     .locator(".el-select-dropdown__item:visible")
                     .filter({.has_text = "日本"})
                     .first()
                     .inner_text()),
            "日本站");
  EXPECT_EQ(sync(page().locator("#menu").locator("label").count()), 2);
  EXPECT_EQ(sync(page().locator("li").last().inner_text()), "日本站");
  // get_by_text finds the smallest element holding the text, case ignored.
  auto world = page().get_by_text("world");
  EXPECT_EQ(sync(world.count()), 1);
  EXPECT_EQ(sync(world.first().evaluate("el => el.tagName")), Json("B"));
  // The first match decides, even when a later one is visible.
  EXPECT_FALSE(sync(page().get_by_text("美国站").first().is_visible()));
  EXPECT_TRUE(sync(page().get_by_text("美国站").nth(1).is_visible()));
  EXPECT_FALSE(sync(page().get_by_text("nowhere").first().is_visible()));
  // query_selector sees hidden elements and answers at once.
  EXPECT_TRUE(sync(page().query_selector(".captcha")).has_value());
  EXPECT_FALSE(sync(page().query_selector("#captcha")).has_value());
}

// A malformed selector must fail as a BrowserError well before the 5000 ms click limit, rather
// than being retried until timeout.
TEST_F(DriverTest, BadSelectorFailsAtOnce) {
  go("/selectors");
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(sync(page().locator("button[").click({.timeout = 5000})), BrowserError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(DriverTest, FillFiresInputAndClickWaitsUntilEnabled) {
  go("/form");
  sync(page().locator("#q").fill("新关键词"));
  EXPECT_EQ(sync(page().locator("#mirror").inner_text()), "input:新关键词");
  EXPECT_EQ(sync(page().locator("#q").evaluate("el => el.value")), Json("新关键词"));
  // Filling an empty value still fires "input", so the mirror shows the bare prefix.
  sync(page().locator("#q").fill(""));
  EXPECT_EQ(sync(page().locator("#mirror").inner_text()), "input:");

  sync(page().locator("#inc").click());
  sync(page().locator("#inc").click());
  EXPECT_EQ(sync(page().locator("#n").inner_text()), "2");

  // Disabled for its first 300 ms: the click waits for it.
  sync(page().locator("#later").click({.timeout = 5000}));
  EXPECT_EQ(sync(page().locator("#later").inner_text()), "clicked");

  // A readonly input never becomes editable and a missing element never attaches, so both actions
  // run out their 300 ms.
  EXPECT_THROW(sync(page().locator("#ro").fill("x", {.timeout = 300})), TimeoutError);
  EXPECT_THROW(sync(page().locator("#missing").click({.timeout = 300})), TimeoutError);
}

TEST_F(DriverTest, VisibleAndHiddenWaitsAndTheirTimeouts) {
  go("/form");
  sync(page().locator("#appear").wait_for({.state = "visible", .timeout = 5000}));
  sync(page().locator("#vanish").wait_for({.state = "hidden", .timeout = 5000}));
  EXPECT_TRUE(sync(page().locator("#appear").is_visible()));

  // The failing wait must last at least its 400 ms limit but end well before 3 s.
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(sync(page().locator("#nothing").wait_for({.state = "visible", .timeout = 400})),
               TimeoutError);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_THROW(sync(page().locator("#appear").wait_for({.state = "hidden", .timeout = 300})),
               TimeoutError);
  // An unknown state is rejected as a ValueError rather than being waited on.
  EXPECT_THROW(sync(page().locator("#appear").wait_for({.state = "shown"})), ValueError);
}

TEST_F(DriverTest, CancellationPassesThroughAWait) {
  go("/form");
  using namespace asio::experimental::awaitable_operators;
  // The awaitable || operator cancels whichever side loses. The 200 ms timer wins (index 1), so
  // the 10 s wait_for must end on that cancellation instead of absorbing it.
  auto race = [&]() -> Task<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    auto r = co_await (page().locator("#nothing").wait_for({.timeout = 10000}) ||
                       timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sync(race()), 1);
  // Finishing in under 3 s shows the cancelled wait did not run to its 10 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(DriverTest, NavigationStatesUrlAndContent) {
  go("/selectors", "domcontentloaded");
  EXPECT_EQ(page().url(), url("/selectors"));
  go("/fetch", "networkidle");
  EXPECT_EQ(sync(page().evaluate("() => document.body.dataset.done")), Json("1"));
  sync(page().wait_for_load_state("load"));
  std::string html = sync(page().content());
  // The serialized document starts with "<!DOCTYPE html>" in upper case, although the served page
  // writes "<!doctype html>".
  EXPECT_EQ(html.rfind("<!DOCTYPE html><html>", 0), 0u) << html.substr(0, 40);
  EXPECT_NE(html.find("fetching"), std::string::npos);
  EXPECT_THROW(sync(page().goto_(url("/slow"), {.timeout = 300})), TimeoutError);
  EXPECT_THROW(sync(page().goto_(url("/x"), {.wait_until = "idle"})), ValueError);
  // A closed port is a navigation error, not a time-out.
  EXPECT_THROW(sync(page().goto_("http://127.0.0.1:1/", {.timeout = 10000})), BrowserError);
}

// Each handler call records the response and whether its body parsed as JSON. The handler copies
// the shared vector pointer, so its calls do not rely on the test's stack.
TEST_F(DriverTest, ResponseEventsCarryJsonBodies) {
  struct Seen {
    std::string url;
    int status;
    std::optional<Json> json;
    bool failed = false;
  };
  auto seen = std::make_shared<std::vector<Seen>>();
  auto id = page().on("response", [seen](Response r) -> Task<void> {
    Seen s{r.url(), r.status(), std::nullopt};
    try {
      s.json = co_await r.json();
    } catch (const std::exception&) {
      s.failed = true;
    }
    seen->push_back(std::move(s));
  });
  go("/fetch", "networkidle");
  // Handlers run as separate tasks that may still be reading bodies after networkidle, so a short
  // pause lets them finish.
  sync(page().wait_for_timeout(300));
  page().remove_listener("response", id);
  std::map<std::string, Seen> by_path;
  // Responses are keyed by path, with the server's base URL cut off.
  for (auto& s : *seen) by_path[s.url.substr(url("").size())] = s;
  ASSERT_TRUE(by_path.count("/api/data.json"));
  ASSERT_TRUE(by_path.count("/api/plain"));
  ASSERT_TRUE(by_path.count("/fetch"));
  EXPECT_EQ(by_path["/api/data.json"].status, 200);
  ASSERT_TRUE(by_path["/api/data.json"].json.has_value());
  EXPECT_EQ(by_path["/api/data.json"].json->dump(), R"({"data":{"items":[1,2]},"名":"值"})");
  EXPECT_TRUE(by_path["/api/plain"].failed);
  EXPECT_TRUE(by_path["/fetch"].failed);  // HTML is not JSON

  // After remove_listener, a second load of the same page must add no entries.
  std::size_t before = seen->size();
  go("/fetch", "networkidle");
  sync(page().wait_for_timeout(200));
  EXPECT_EQ(seen->size(), before);

  // A listener removed while a response is on its way to it gets no call for that response.
  auto late_calls = std::make_shared<int>(0);
  // The id is shared through a pointer because the second listener is registered only after the
  // first one captures it.
  auto late_id = std::make_shared<ListenerId>(0);
  Page p = page();
  // This listener is registered first, and it removes the counting listener during the first
  // response. late_calls staying 0 shows that dispatch checks registration when each call would
  // start.
  ListenerId remover = p.on("response", [p, late_id](Response) mutable -> Task<void> {
    p.remove_listener("response", *late_id);
    co_return;
  });
  *late_id = p.on("response", [late_calls](Response) -> Task<void> {
    ++*late_calls;
    co_return;
  });
  go("/selectors");
  sync(page().wait_for_timeout(100));
  p.remove_listener("response", remover);
  EXPECT_EQ(*late_calls, 0);
}

TEST_F(DriverTest, ScreenshotsArePngsOfTheRightSize) {
  go("/tall");
  core::files::TempDir dir;
  std::string full =
      sync(page().screenshot({.path = (dir.path() / "full.png").string(), .full_page = true}));
  ASSERT_GT(full.size(), 24u);
  EXPECT_EQ(full.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(core::files::read_file(dir.path() / "full.png"), full);
  auto [fw, fh] = png_size(full);
  EXPECT_GE(fw, 780u);  // the viewport less its scroll bar, or all of it
  EXPECT_LE(fw, 800u);
  // The 3000 px filler alone guarantees this height.
  EXPECT_GE(fh, 3000u);

  auto [vw, vh] = png_size(sync(page().screenshot()));
  // Without full_page the image is exactly the environment's 800×600 viewport.
  EXPECT_EQ(vw, 800u);
  EXPECT_EQ(vh, 600u);

  std::string element =
      sync(page().locator("#box").screenshot({.path = (dir.path() / "box.png").string()}));
  auto [ew, eh] = png_size(element);
  // The element screenshot covers the box's 120×80 border box, without its margin.
  EXPECT_EQ(ew, 120u);
  EXPECT_EQ(eh, 80u);
}

// Used as a response listener, so body reads are running while the page navigates and the context
// closes.
Task<void> read_body(Response r) { co_await r.body(); }

// Opens the profile, reads the first paragraph of /fetch (with a response listener running),
// and closes everything again.
Task<std::string> open_read_and_close(std::string profile, std::string base, int* pgid) {
  Driver driver = co_await start();
  BrowserContext context = co_await driver.chromium().launch_persistent_context(profile);
  *pgid = context.browser_pid();
  std::vector<Page> pages = context.pages();
  // A persistent profile may open with no page, so one is created when needed.
  if (pages.empty()) pages.push_back(co_await context.new_page());
  Page page = pages[0];
  ListenerId id = page.on("response", read_body);
  std::string url = base + "/fetch";
  co_await page.goto_(url, {.wait_until = "domcontentloaded"});
  Json text = co_await page.locator("p").first().evaluate("el => el.textContent");
  page.remove_listener("response", id);
  co_await context.close();
  co_await driver.stop();
  co_return text.get<std::string>();
}

TEST(DriverLaunchTest, ProfilePersistsAndNoProcessOutlivesTheContext) {
  HttpStubServer server(serve);
  core::files::TempDir dir;
  std::string profile = (dir.path() / "profile").string();
  asio::io_context io;
  Driver driver = run(io, start());
  BrowserContext first = run(io, driver.chromium().launch_persistent_context(profile));
  // The profile folder did not exist before, so the launch created it with mode 0700.
  EXPECT_EQ(core::files::get_mode(profile), std::optional<mode_t>(0700));
  int pgid = first.browser_pid();
  // The group id is kept so that the check after close can find any process of this browser still
  // alive.
  EXPECT_GT(live_processes_in_group(pgid), 0);
  {
    Page p = first.pages().empty() ? run(io, first.new_page()) : first.pages()[0];
    run(io, p.goto_(server.base_url() + "/set-cookie"));
  }
  // The folder is taken while the first browser runs.
  EXPECT_THROW(run(io, driver.chromium().launch_persistent_context(profile)), ProfileInUseError);
  run(io, first.close());
  // close() must have ended every process in the browser's group.
  EXPECT_EQ(live_processes_in_group(pgid), 0);

  run(io, driver.stop());

  // The relaunch runs as a blocking twin does, on a fresh loop that returns only when no work
  // is left: a closed context must leave nothing behind on it.
  server.clear_requests();
  int second_pgid = -1;
  std::string text = core::async::run_sync(
      [&] { return open_read_and_close(profile, server.base_url(), &second_pgid); });
  EXPECT_EQ(text, "fetching");
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The cookie was set with Max-Age on the first run, so it persisted in the profile folder and is
  // sent by the relaunched browser.
  EXPECT_NE(requests.front().header("Cookie").find("session=kept"), std::string::npos);
  // run_sync has returned, and the second browser's group must be empty as well.
  EXPECT_EQ(live_processes_in_group(second_pgid), 0);
}

TEST(DriverLaunchTest, MissingChromiumFailsTheLaunchAlone) {
  detail::set_chromium_lookup([] { return std::nullopt; });
  core::files::TempDir dir;
  asio::io_context io;
  // Starting the driver needs no browser, so only the launch fails here.
  Driver driver = run(io, start());  // starting the driver needs no browser
  EXPECT_FALSE(find_chromium().has_value());
  EXPECT_THROW(run(io, driver.chromium().launch_persistent_context((dir.path() / "p").string())),
               BrowserNotFoundError);
  // Restores the PATH lookup; the following check assumes this machine has Chromium installed.
  detail::set_chromium_lookup(nullptr);
  EXPECT_TRUE(find_chromium().has_value());
}

TEST(DriverLaunchTest, BrowserThatNeverAnswersLeavesNothingBehind) {
  core::files::TempDir dir;
  auto fake = dir.path() / "chromium";
  auto pid_file = dir.path() / "pid";
  auto args_file = dir.path() / "args";
  // The script writes one argument per line and records its own pid, which the test later uses as
  // the group id. It then idles with a background child, so the driver's cleanup must end both
  // processes.
  core::files::write_file(fake,
                          "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " +
                              args_file.string() + "\necho $$ > " + pid_file.string() +
                              "\nsleep 30 &\nsleep 30\n",
                          0755);
  detail::set_chromium_lookup([fake] { return fake; });
  asio::io_context io;
  Driver driver = run(io, start());
  // The script never answers on the DevTools pipe, so the 1000 ms launch limit must end in a
  // BrowserError.
  EXPECT_THROW(run(io, driver.chromium().launch_persistent_context((dir.path() / "p").string(),
                                                                   {.timeout = 1000})),
               BrowserError);
  detail::set_chromium_lookup(nullptr);
  int pgid = std::stoi(core::files::read_file(pid_file));
  EXPECT_EQ(live_processes_in_group(pgid), 0);

  // The flags this machine and CI need come from the driver, not from its callers.
  std::string args = "\n" + core::files::read_file(args_file);
  for (const char* flag :
       {"--remote-debugging-pipe", "--headless=new", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic"}) {
    EXPECT_NE(args.find(std::string("\n") + flag + "\n"), std::string::npos) << flag;
  }
  EXPECT_NE(args.find("\n--user-data-dir=" + (dir.path() / "p").string() + "\n"),
            std::string::npos);
  // --no-sandbox must appear only when the tests run as root.
  EXPECT_EQ(args.find("\n--no-sandbox\n") != std::string::npos, ::geteuid() == 0);
}

}  // namespace
}  // namespace quorix::browser::driver

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Allocated with new because gtest owns registered environments. Registering it as a global
  // environment makes its SetUp run once before all tests and its TearDown once after them.
  quorix::browser::driver::env = new quorix::browser::driver::Browser();
  ::testing::AddGlobalTestEnvironment(quorix::browser::driver::env);
  return RUN_ALL_TESTS();
}
