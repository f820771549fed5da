// Secure random bytes and identifiers (OpenSSL RAND_bytes).
#pragma once

#include <cstddef>
#include <string>

namespace quorix::core::random {

// `n` cryptographically secure random bytes. Throws quorix::Error when the source fails.
std::string bytes(std::size_t n);
// Lower-case hex of `n` random bytes.
std::string hex(std::size_t n);
// URL-safe base64 without padding of `n` random bytes.
std::string urlsafe_token(std::size_t n);
// A random version-4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid4();

}  // namespace quorix::core::random
