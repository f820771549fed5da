// Message digests (OpenSSL).
#pragma once

#include <string>
#include <string_view>

namespace quorix::core::digest {

// Lower-case hex of the SHA-256 digest of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace quorix::core::digest
