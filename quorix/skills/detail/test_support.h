// Test-only helpers for code that takes skills' install locks. Header-only; included by tests,
// never by modules.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "quorix/core/files.h"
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

// Fails a check made in a child process, where a test's own assertions are not seen.
inline void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Makes what the folder `target` holds the lower layer of an overlay mounted at `target`, as
// in a container whose image was built with it: its folders cannot be renamed (EXDEV), though
// they stay on one mount with everything made later, in the upper layer. The layers live on a
// tmpfs mounted at ".<name>.layers" beside `target`. For a child process of its own: the mount
// namespace is made private to the calling process, which must have no other threads. Where
// this process may not mount, mounted() is false and nothing has changed. `tmpfs_options`
// (such as "nr_inodes=400") are added to the tmpfs's, to make the layers small.
class LowerLayer {
 public:
  explicit LowerLayer(const std::filesystem::path& target, const std::string& tmpfs_options = "")
      : target_(target),
        layers_(target.parent_path() / ("." + target.filename().string() + ".layers")) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return;
    }
    std::filesystem::create_directory(layers_);
    const std::string tmpfs = "mode=0700" + (tmpfs_options.empty() ? "" : "," + tmpfs_options);
    if (::mount("tmpfs", layers_.c_str(), "tmpfs", 0, tmpfs.c_str()) != 0) {
      ::rmdir(layers_.c_str());
      return;
    }
    for (const char* part : {"upper", "work"}) std::filesystem::create_directory(layers_ / part);
    core::files::copy_tree(target, layers_ / "lower");
    // Without redirects, as container engines mount their images: a lower folder is not moved.
    const std::string options = "lowerdir=" + (layers_ / "lower").string() +
                                ",upperdir=" + (layers_ / "upper").string() +
                                ",workdir=" + (layers_ / "work").string() + ",redirect_dir=off";
    mounted_ = ::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == 0;
  }
  LowerLayer(const LowerLayer&) = delete;
  LowerLayer& operator=(const LowerLayer&) = delete;
  ~LowerLayer() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
    ::umount2(layers_.c_str(), MNT_DETACH);
    ::rmdir(layers_.c_str());
  }

  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path target_, layers_;
  bool mounted_ = false;
};

}  // namespace quorix::skills::detail::test_support
