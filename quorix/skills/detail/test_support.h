// Test-only helpers for code that takes skills' install locks. Header-only; included by tests,
// never by modules.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorix/core/files.h"
#include "quorix/skills/detail/staging.h"
#include "quorix/testing/processes.h"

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

// What the layers of a LowerLayer live on, and what the lower one holds besides the target's
// tree.
struct Layers {
  // Options added to the tmpfs's (such as "nr_inodes=400"), to make the layers small.
  std::string tmpfs;
  // Where not empty, the layers live on a file system of this type instead, "ext4" (blocks of
  // 4 KiB, none kept for root) or "xfs", made in an image file of `image_mib` MiB beside the
  // target with `mkfs_options` besides, and mounted by way of a loop device.
  std::string image = "";
  int image_mib = 64;
  std::vector<std::string> mkfs_options = {};
  // Run on the lower layer's folder once it holds the target's tree, before the mount.
  std::function<void(const std::filesystem::path&)> prepare_lower = nullptr;
};

// Makes what the folder `target` holds the lower layer of an overlay mounted at `target`, as
// in a container whose image was built with it: its folders cannot be renamed (EXDEV), though
// they stay on one mount with everything made later, in the upper layer. The layers live on a
// file system (see Layers) mounted at ".<name>.layers" beside `target`. For a child process of
// its own: the mount namespace is made private to the calling process, which must have no
// other threads. Where this process may not mount, mounted() is false and nothing has changed.
class LowerLayer {
 public:
  explicit LowerLayer(const std::filesystem::path& target, const Layers& layers = {})
      : target_(target),
        layers_(target.parent_path() / ("." + target.filename().string() + ".layers")) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return;
    }
    std::filesystem::create_directory(layers_);
    if (!mount_layers(layers)) {
      ::rmdir(layers_.c_str());
      return;
    }
    for (const char* part : {"upper", "work"}) std::filesystem::create_directory(layers_ / part);
    core::files::copy_tree(target, layers_ / "lower");
    if (layers.prepare_lower) layers.prepare_lower(layers_ / "lower");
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
    if (!image_.empty()) ::unlink(image_.c_str());
  }

  bool mounted() const { return mounted_; }

 private:
  // Mounts the file system of the layers at `layers_`; false where it cannot.
  bool mount_layers(const Layers& layers) {
    if (layers.image.empty()) {
      const std::string tmpfs = "mode=0700" + (layers.tmpfs.empty() ? "" : "," + layers.tmpfs);
      return ::mount("tmpfs", layers_.c_str(), "tmpfs", 0, tmpfs.c_str()) == 0;
    }
    image_ = layers_.string() + "." + layers.image;
    const auto run = [](const std::string& program, const std::vector<std::string>& args) {
      return quorix::testing::wait_exit(quorix::testing::spawn_program(
                 program, args, {}, {},
                 {.stdout_path = "/dev/null", .stderr_path = "/dev/null"})) == 0;
    };
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool sized = ::ftruncate(fd, off_t{layers.image_mib} * 1024 * 1024) == 0;
    ::close(fd);
    std::vector<std::string> mkfs =
        layers.image == "ext4" ? std::vector<std::string>{"-q", "-F", "-b", "4096", "-m", "0"}
                               : std::vector<std::string>{"-q", "-f"};
    mkfs.insert(mkfs.end(), layers.mkfs_options.begin(), layers.mkfs_options.end());
    mkfs.push_back(image_.string());
    return sized && run("/sbin/mkfs." + layers.image, mkfs) &&
           run("/bin/mount",
               {"-t", layers.image, "-o", "loop", image_.string(), layers_.string()}) &&
           ::chmod(layers_.c_str(), 0700) == 0;
  }

  std::filesystem::path target_, layers_, image_;
  bool mounted_ = false;
};

}  // namespace quorix::skills::detail::test_support
