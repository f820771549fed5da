/*
 * Hands out named spdlog loggers, one per name for the whole process, all writing to one shared
 * colored standard-error sink. A private registry guarded by a mutex caches each logger. A name
 * already registered directly with spdlog is reused rather than replaced. The level comes from
 * QUORIX_LOG_LEVEL, read once when a logger is first made.
 */
#include "quorix/core/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

namespace quorix::core::log {

namespace {

// Removes all whitespace and lower-cases before matching, so " DeBug\n" becomes "debug"; an unset
// or unknown name falls back to warn.
spdlog::level::level_enum level_from_env() {
  const char* raw = std::getenv("QUORIX_LOG_LEVEL");
  if (raw == nullptr) return spdlog::level::warn;
  std::string name;
  for (const char* p = raw; *p; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p))) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
  }
  if (name == "warn" || name == "warning") return spdlog::level::warn;
  if (name == "trace") return spdlog::level::trace;
  if (name == "debug") return spdlog::level::debug;
  if (name == "info") return spdlog::level::info;
  if (name == "error" || name == "err") return spdlog::level::err;
  if (name == "critical" || name == "fatal") return spdlog::level::critical;
  if (name == "off") return spdlog::level::off;
  return spdlog::level::warn;
}

// Our loggers. Never destroyed, so that a detached thread may still log while the process
// exits.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::sink> sink =
      std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
};

Registry& registry() {
  // Made once, on the first call, and never deleted, so the registry stays usable during process
  // exit.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
  // A logger registered directly with spdlog under this name is used as is, with its own sinks and
  // level.
  std::shared_ptr<spdlog::logger> logger = spdlog::get(name);
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(name, r.sink);
    // The environment is read only here, so a later change to QUORIX_LOG_LEVEL leaves cached
    // loggers unchanged.
    logger->set_level(level_from_env());
    try {
      spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
      // Someone registered the name directly meanwhile: use theirs.
      if (auto other = spdlog::get(name)) logger = other;
    }
  }
  // Cached while still under the lock, so callers racing on one name all get the same pointer.
  r.loggers.emplace(name, logger);
  return logger;
}

}  // namespace quorix::core::log
