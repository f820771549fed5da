/*
 * Draws secure random bytes from OpenSSL RAND_bytes and turns them into lower-case hex, unpadded
 * base64url tokens and version-4 UUID strings. Every helper goes through bytes, so a failure of
 * the source reaches each caller as a quorix Error.
 */
#include "quorix/core/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "quorix/core/errors.h"

namespace quorix::core::random {

std::string bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so larger requests are filled in chunks of at most INT_MAX
    // bytes.
    int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      throw Error("the secure random source failed (error " + std::to_string(ERR_get_error()) +
                  ")");
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string hex(std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string raw = bytes(n);
  std::string out;
  out.reserve(2 * n);
  // Two digits per byte, high nibble first: 0xa7 gives "a7", and n bytes give 2n characters.
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string urlsafe_token(std::size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string raw = bytes(n);
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  // Each full group of three bytes makes 24 bits, which become four 6-bit alphabet indices.
  for (; i + 3 <= n; i += 3) {
    unsigned v = (static_cast<unsigned char>(raw[i]) << 16) |
                 (static_cast<unsigned char>(raw[i + 1]) << 8) |
                 static_cast<unsigned char>(raw[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A trailing single byte gives 2 characters and two bytes give 3, without '=' padding; for n =
  // 16 that is five groups (20) plus 2, making 22, which matches the reserve (64 + 2) / 3.
  std::size_t left = n - i;
  if (left == 1) {
    unsigned v = static_cast<unsigned char>(raw[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (left == 2) {
    unsigned v =
        (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string uuid4() {
  std::string raw = bytes(16);
  // The top nibble of byte 6 becomes 4 (the version), and the top two bits of byte 8 become 10, so
  // its hex digit is 8, 9, a or b.
  raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0f) | 0x40);
  raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3f) | 0x80);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 hex digits plus 4
    // dashes make 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    unsigned char c = static_cast<unsigned char>(raw[i]);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace quorix::core::random
