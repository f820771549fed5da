/*
 * Checks the version is three dot-separated numbers, such as "1.2.3", and that repeated calls give
 * the same text.
 */
#include "quorix/version.h"

#include <gtest/gtest.h>

#include <regex>

namespace quorix::version {
namespace {

TEST(VersionTest, IsTheBuildsDottedVersion) {
  const std::string v = get_version();
  EXPECT_TRUE(std::regex_match(v, std::regex(R"(\d+\.\d+\.\d+)"))) << v;
  EXPECT_EQ(v, get_version());
}

}  // namespace
}  // namespace quorix::version
