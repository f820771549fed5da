/*
 * Saves and restores environment variables around a test: each guard reads the old values when
 * built, with nullopt meaning unset, and its destructor sets or unsets them back.
 */
#include "quorix/testing/env_guard.h"

#include <cstdlib>

namespace quorix::testing {
namespace {

std::optional<std::string> get(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

// name_ is declared before old_, so it is already set when get(name_) reads the old value; `name`
// itself has been moved from.
EnvGuard::EnvGuard(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(get(name_)) {
  put(name_, value);
}

EnvGuard::~EnvGuard() { put(name_, old_); }

EnvSnapshot::EnvSnapshot(std::vector<std::string> names) : names_(std::move(names)) {
  for (const std::string& name : names_) saved_.push_back(get(name));
}

EnvSnapshot::~EnvSnapshot() {
  for (std::size_t i = 0; i < names_.size(); ++i) put(names_[i], saved_[i]);
}

}  // namespace quorix::testing
