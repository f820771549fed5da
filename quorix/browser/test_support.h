// Test-only helpers for code that drives the browser: running a task on a loop that also
// keeps the browser's pipe reader, and one headless browser shared by a whole test binary.
// Header-only; included by tests, never by modules.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "quorix/browser/driver.h"
#include "quorix/core/files.h"

namespace quorix::browser::test_support {

// Runs `task` on `io` until it finishes; other work on the loop (the browser's pipe reader,
// response listeners) stays pending for the next call.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return future.get();
}

// One headless Chromium on a temporary profile for the whole test binary.
class SharedBrowser : public ::testing::Environment {
 public:
  explicit SharedBrowser(driver::Viewport viewport = driver::Viewport{1000, 700},
                         std::optional<std::string> locale = std::nullopt)
      : viewport_(viewport), locale_(std::move(locale)) {}

  void SetUp() override {
    profile = std::make_unique<core::files::TempDir>("quorix-browser-test-");
    driver = run(io, driver::start());
    std::optional<std::string_view> locale;
    if (locale_) locale = *locale_;
    context = run(io, driver->chromium().launch_persistent_context(
                          (profile->path() / "profile").string(),
                          {.headless = true, .viewport = viewport_, .locale = locale}));
    auto pages = context->pages();
    page = pages.empty() ? run(io, context->new_page()) : pages.front();
  }
  void TearDown() override {
    if (context) run(io, context->close());
    if (driver) run(io, driver->stop());
    page.reset();
    context.reset();
    driver.reset();
    profile.reset();
  }

  boost::asio::io_context io;
  std::unique_ptr<core::files::TempDir> profile;
  std::optional<driver::Driver> driver;
  std::optional<driver::BrowserContext> context;
  std::optional<driver::Page> page;

 private:
  driver::Viewport viewport_;
  std::optional<std::string> locale_;
};

}  // namespace quorix::browser::test_support
