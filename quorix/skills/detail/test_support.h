// Test-only helpers for code that takes skills' install locks. Header-only; included by tests,
// never by modules.
#pragma once

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "quorix/skills/detail/staging.h"

namespace quorix::skills::detail::test_support {

// Holds the install lock of a skill on a thread of its own, so that to the test's thread it is
// another holder, as another process would be, until release() or destruction.
class LockOnAnotherThread {
 public:
  LockOnAnotherThread(const std::filesystem::path& central_root, std::string skill)
      : thread_([this, central_root, skill] {
          staging::SkillLock lock = staging::lock_skill(central_root, skill);
          taken_.set_value();
          release_.get_future().wait();
        }) {
    taken_.get_future().wait();
  }
  LockOnAnotherThread(const LockOnAnotherThread&) = delete;
  LockOnAnotherThread& operator=(const LockOnAnotherThread&) = delete;
  ~LockOnAnotherThread() { release(); }

  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> taken_, release_;
  std::thread thread_;
};

}  // namespace quorix::skills::detail::test_support
