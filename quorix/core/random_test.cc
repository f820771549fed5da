/*
 * Checks output lengths and alphabets of the random helpers, that repeated draws differ, and that
 * uuid4 has the version and variant digits in place.
 */
#include "quorix/core/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quorix::core::random {
namespace {

TEST(RandomTest, LengthsAlphabetsAndUniqueness) {
  EXPECT_EQ(bytes(0), "");
  EXPECT_EQ(bytes(33).size(), 33u);
  // Two independent 16-byte draws; an equal pair is vanishingly unlikely.
  EXPECT_NE(bytes(16), bytes(16));
  EXPECT_TRUE(std::regex_match(hex(3), std::regex("[0-9a-f]{6}")));
  // Lengths of a padless base64url text of n bytes: ceil(4n/3).
  for (std::size_t n : {0u, 1u, 2u, 3u, 16u, 32u, 33u}) {
    std::string t = urlsafe_token(n);
    // (4n + 2) / 3 is ceil(4n/3): n = 1 gives 2, n = 2 gives 3, n = 33 gives 44.
    EXPECT_EQ(t.size(), (4 * n + 2) / 3) << n;
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]*"))) << t;
  }
  std::set<std::string> seen;
  // 200 tokens of 16 bytes must all be distinct.
  for (int i = 0; i < 200; ++i) seen.insert(urlsafe_token(16));
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomTest, Uuid4HasVersionAndVariant) {
  // The regex pins the version digit to 4 and the variant digit to 8, 9, a or b.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = uuid4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quorix::core::random
