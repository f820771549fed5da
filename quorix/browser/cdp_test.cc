// The DevTools pipe against real headless chromium.
#include "quorix/browser/cdp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <string>

#include "quorix/browser/driver.h"
#include "quorix/browser/test_support.h"
#include "quorix/core/files.h"

namespace quorix::browser::cdp {
namespace {

using test_support::run;

// A browser on a fresh profile whose messages may be at most `max_message_bytes` long, with
// a session on its first page.
struct Browser {
  explicit Browser(std::size_t max_message_bytes) {
    auto chromium = driver::find_chromium();
    if (!chromium) throw BrowserNotFoundError("chromium is not installed");
    std::vector<std::string> args = {"--user-data-dir=" + (profile.path() / "p").string(),
                                     "--headless=new",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--no-first-run",
                                     "--disable-quic",
                                     "--disable-gpu",
                                     "about:blank"};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    conn = run(io, Connection::launch(*chromium, args, deadline_after(60000), max_message_bytes));
    for (int attempt = 0; attempt < 100 && session.empty(); ++attempt) {
      Json targets = send("Target.getTargets", Json::object(), "");
      for (const Json& info : targets["targetInfos"]) {
        if (info["type"] == "page") {
          Json attached = send("Target.attachToTarget",
                               Json{{"targetId", info["targetId"]}, {"flatten", true}}, "");
          session = attached["sessionId"].get<std::string>();
          break;
        }
      }
      if (session.empty()) ::usleep(50000);
    }
    if (session.empty()) throw BrowserError("no page target");
  }

  Json send(const std::string& method, Json params, const std::string& session_id) {
    return run(io, conn->send(method, std::move(params), session_id, deadline_after(30000)));
  }
  // The page's value of "'x'.repeat(n)", read back through the pipe.
  std::string repeat_in_page(std::size_t n) {
    Json r =
        send("Runtime.evaluate",
             Json{{"expression", "'x'.repeat(" + std::to_string(n) + ")"}, {"returnByValue", true}},
             session);
    return r["result"]["value"].get<std::string>();
  }

  core::files::TempDir profile{"quorix-cdp-test-"};
  boost::asio::io_context io;
  std::shared_ptr<Connection> conn;
  std::string session;
};

TEST(CdpConnection, MessageOverTheLimitClosesTheConnection) {
  constexpr std::size_t kLimit = 1 << 20;
  Browser browser(kLimit);
  // Below the limit, with the message's own framing, a value passes whole.
  EXPECT_EQ(browser.repeat_in_page(kLimit - 4096).size(), kLimit - 4096);

  const std::string limit_text = "larger than " + std::to_string(kLimit) + " bytes";
  try {
    browser.repeat_in_page(kLimit + 1);
    FAIL() << "no error";
  } catch (const BrowserError& error) {
    EXPECT_NE(std::string(error.what()).find(limit_text), std::string::npos) << error.what();
  }
  EXPECT_TRUE(browser.conn->closed());
  // The browser has ended (and been reaped), and later commands fail with the same reason.
  EXPECT_EQ(::kill(browser.conn->pid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  try {
    browser.send("Browser.getVersion", Json::object(), "");
    FAIL() << "no error";
  } catch (const BrowserError& error) {
    EXPECT_NE(std::string(error.what()).find(limit_text), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace quorix::browser::cdp
