// Named loggers ("quorix.mcp", "quorix.auth.storage", ...).
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace quorix::core::log {

// The logger of that name, created on first use (to standard error, level from
// QUORIX_LOG_LEVEL, "warn" when unset). Never null.
std::shared_ptr<spdlog::logger> get(const std::string& name);

}  // namespace quorix::core::log
