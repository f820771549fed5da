/*
 * Returns QUORIX_VERSION as set by the build; building without it fails.
 */
#include "quorix/version.h"

#ifndef QUORIX_VERSION
#error "QUORIX_VERSION must be defined by the build"
#endif

namespace quorix::version {

std::string get_version() { return QUORIX_VERSION; }

}  // namespace quorix::version
