// Sums and products of sizes that stop at the largest value instead of wrapping, so that a
// figure past the range still compares as too large.
#pragma once

#include <cstdint>
#include <limits>

namespace quorix::core {

constexpr std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

constexpr std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace quorix::core
