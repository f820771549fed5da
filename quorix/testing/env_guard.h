// Environment changes for the length of one test scope, undone on every path.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorix::testing {

// Sets one variable (unsets it when `value` is nullopt) and restores the old value or its
// absence when destroyed.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Remembers the given variables and puts them back as they were when destroyed; the test
// changes them freely in between.
class EnvSnapshot {
 public:
  explicit EnvSnapshot(std::vector<std::string> names);
  EnvSnapshot(const EnvSnapshot&) = delete;
  EnvSnapshot& operator=(const EnvSnapshot&) = delete;
  ~EnvSnapshot();

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace quorix::testing
