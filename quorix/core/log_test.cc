/*
 * Checks that get returns one logger per name even when eight threads race for it, that the level
 * comes from QUORIX_LOG_LEVEL when a name is first created, and that messages reach an added sink
 * with the logger's name.
 */
#include "quorix/core/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <thread>
#include <vector>

#include "quorix/testing/env_guard.h"

namespace quorix::core::log {
namespace {

using quorix::testing::EnvGuard;

TEST(LogTest, SameLoggerPerNameAlsoUnderRaces) {
  std::vector<std::shared_ptr<spdlog::logger>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = get("quorix.race"); });
  for (auto& t : threads) t.join();
  for (const auto& l : got) {
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l, got[0]);
  }
  EXPECT_EQ(got[0]->name(), "quorix.race");
  // A different name gives a different logger.
  EXPECT_NE(get("quorix.other"), got[0]);
}

TEST(LogTest, LevelFromEnvironmentDefaultWarn) {
  ::unsetenv("QUORIX_LOG_LEVEL");
  // Each case uses a fresh name, because a name already made returns its cached logger with the
  // level it was first given.
  EXPECT_EQ(get("quorix.level.default")->level(), spdlog::level::warn);
  {
    // Upper case is accepted because the name is lower-cased before matching.
    EnvGuard env("QUORIX_LOG_LEVEL", "DEBUG");
    EXPECT_EQ(get("quorix.level.debug")->level(), spdlog::level::debug);
  }
  {
    EnvGuard env("QUORIX_LOG_LEVEL", "error");
    EXPECT_EQ(get("quorix.level.error")->level(), spdlog::level::err);
  }
  {
    EnvGuard env("QUORIX_LOG_LEVEL", "nonsense");
    // An unknown name gives warn rather than failing.
    EXPECT_EQ(get("quorix.level.bad")->level(), spdlog::level::warn);
  }
}

TEST(LogTest, MessagesReachTheSinksWithTheLoggerName) {
  auto logger = get("quorix.capture");
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n %l %v");
  // The capture sink is added to this logger only and removed again, so other loggers sharing the
  // registry's sink are not affected.
  logger->sinks().push_back(sink);
  logger->warn("disk {} full", "D");
  // Below warn, the expected level here, so it does not appear in the output.
  logger->debug("hidden");
  logger->sinks().pop_back();
  // The pattern "%n %l %v" prints name, level and message, and spdlog spells the warn level
  // "warning".
  EXPECT_EQ(out.str(), "quorix.capture warning disk D full\n");
}

}  // namespace
}  // namespace quorix::core::log
