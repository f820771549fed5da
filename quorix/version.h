// The installed tool's own version.
#pragma once

#include <string>

namespace quorix::version {

// The version this build was made from, as text such as "0.1.0" (the CMake project version).
std::string get_version();

}  // namespace quorix::version
