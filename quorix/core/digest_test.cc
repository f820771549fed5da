#include "quorix/core/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace quorix::core::digest {
namespace {

TEST(DigestTest, Sha256HexMatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view("a\0b", 3)).size(), 64u);
}

// Every length around the word size, a difference at every position (low bit, high bit, a
// NUL against a non-NUL byte), and lengths that differ.
TEST(DigestTest, ConstantTimeEqualFindsEveryDifference) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<char>('A' + i % 26));
    const std::string same = a;
    EXPECT_TRUE(constant_time_equal(a, same)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      for (unsigned char flip : {0x01, 0x80, 0x41}) {
        std::string b = a;
        b[i] = static_cast<char>(static_cast<unsigned char>(b[i]) ^ flip);
        EXPECT_FALSE(constant_time_equal(a, b)) << n << " at " << i;
      }
    }
    EXPECT_FALSE(constant_time_equal(a, a + "x")) << n;
    EXPECT_FALSE(constant_time_equal(a + std::string(1, '\0'), a + "A")) << n;
  }
  EXPECT_TRUE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace quorix::core::digest
