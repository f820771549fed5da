// Message digests (OpenSSL), and comparing secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorix::core::digest {

// Lower-case hex of the SHA-256 digest of `data`.
std::string sha256_hex(std::string_view data);

// True when `a` and `b` hold the same bytes. The time taken depends on their length only,
// never on where they differ: for comparing a presented secret with the real one. Whole
// 8-byte words are compared (the last word overlapping the one before it), which keeps a
// key check on the hot path of a server short.
inline bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  const auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  std::uint64_t diff = 0;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      diff |= word(a.data() + i) ^ word(b.data() + i);
      // An empty barrier: the compiler cannot see `diff`, so it cannot stop at the first
      // difference.
      __asm__("" : "+r"(diff));
    }
    diff |= word(a.data() + n - 8) ^ word(b.data() + n - 8);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      diff |= static_cast<unsigned char>(a[i] ^ b[i]);
      __asm__("" : "+r"(diff));
    }
  }
  __asm__("" : "+r"(diff));
  return diff == 0;
}

}  // namespace quorix::core::digest
