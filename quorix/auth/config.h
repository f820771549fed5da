// Authentication configuration: the built-in backend systems.
#pragma once

#include <vector>

#include "quorix/core/json.h"

namespace quorix::auth::config {

// Token endpoint of the built-in systems.
inline constexpr const char* DEFAULT_TOKEN_ENDPOINT = "/api/auth/cli-token";

// The built-in system records, in this order: `zem` (the operations backend) and `brask`.
// Each has `alias`, `system_key`, `url` and `token_endpoint`. The base addresses are the
// real HTTPS origins unless QUORIX_ZEM_URL / QUORIX_BRASK_URL name others (read at each call).
std::vector<Json> get_builtin_systems();

}  // namespace quorix::auth::config
