/*
 * Tests the probing loop of detect_with through a scripted fake page, with no browser involved,
 * and checks the fixed error of the disabled solver. Each probe is recorded, so the tests can
 * check both the order of the probes and where the loop stops.
 */
#include "quorix/seller_sprite_legacy/scraping/captcha.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quorix::seller_sprite_legacy::scraping::captcha {
namespace {

using Task = boost::asio::awaitable<bool>;

// Uses a fresh io_context per task. With use_future, an exception that escapes the coroutine is
// rethrown by future.get(), which the cancellation test relies on.
bool run(Task task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Probes answered from a table; records the order of the probes.
struct FakePage {
  // With the defaults no probe hits or fails, since none of the selectors is empty.
  explicit FakePage(std::string hit_selector = "", std::string failing_selector = "")
      : hit(std::move(hit_selector)), failing(std::move(failing_selector)) {}
  std::vector<std::string> probes;
  std::string hit;      // selector that finds an element
  std::string failing;  // selector whose probe fails
  std::function<Task(std::string)> query() {
    // Captures this, so the FakePage must outlive the run, which each block scope below ensures.
    // The probe is recorded before the throw, so failing probes are counted too.
    return [this](std::string selector) -> Task {
      probes.push_back(selector);
      if (selector == failing) throw std::runtime_error("page is navigating");
      co_return selector == hit;
    };
  }
};

// Covers four cases. When nothing is found, all four selectors are probed in order. A hit on the
// last one still takes four probes, and a hit on the first stops after one. When the first probe
// fails, it is passed over and the hit on the third stops the loop there.
TEST(CaptchaDetector, ProbesInOrderAndStopsAtTheFirstHit) {
  const std::vector<std::string> all = {"input[name*='captcha']", "img[src*='captcha']", ".captcha",
                                        "#captcha"};
  {
    FakePage page;
    EXPECT_FALSE(run(detail::detect_with(page.query())));
    EXPECT_EQ(page.probes, all);
  }
  {
    FakePage page("#captcha");
    EXPECT_TRUE(run(detail::detect_with(page.query())));
    EXPECT_EQ(page.probes.size(), 4u);
  }
  {
    FakePage page("input[name*='captcha']");
    EXPECT_TRUE(run(detail::detect_with(page.query())));
    EXPECT_EQ(page.probes.size(), 1u);
  }
  {
    FakePage page(".captcha", "input[name*='captcha']");
    EXPECT_TRUE(run(detail::detect_with(page.query())));
    EXPECT_EQ(page.probes.size(), 3u);
  }
}

TEST(CaptchaDetector, CancellationIsNotAbsorbed) {
  // The unreachable co_return makes the lambda a coroutine, so the error comes out when
  // detect_with awaits it, as it would from a real query.
  auto cancelled = [](std::string) -> Task {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return false;
  };
  EXPECT_THROW(run(detail::detect_with(cancelled)), boost::system::system_error);
}

TEST(CaptchaProvider, SolveImageIsNotEnabled) {
  SellerSpriteCaptchaProvider provider;
  try {
    // The path does not exist, which makes no difference since it is never read.
    provider.solve_image("/no/such/file.png");
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "当前版本未启用自动验证码识别");
  }
}

}  // namespace
}  // namespace quorix::seller_sprite_legacy::scraping::captcha
