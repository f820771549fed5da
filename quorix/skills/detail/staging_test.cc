#include "quorix/skills/detail/staging.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quorix/core/digest.h"
#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/skills/detail/test_support.h"
#include "quorix/testing/processes.h"
#include "quorix/testing/restrictions.h"

// Another install acting at the worst moment, without a seam in the code: once armed, the next
// fstat of an open file named `name` (in whatever folder), or every one while `every` is set,
// runs `before` ahead of itself. This binary's fstat and fstatat stand in for libc's in every
// library it loads.
namespace fstat_trap {
std::atomic<bool> armed{false};
std::atomic<bool> every{false};
std::string name;
std::function<void()> before;

void arm(std::string file_name, std::function<void()> action, bool every_time = false) {
  name = "/" + std::move(file_name);
  before = std::move(action);
  every = every_time;
  armed = true;
}
void disarm() {
  armed = false;
  every = false;
}
}  // namespace fstat_trap

// A file whose removal is under way: the kernel has dropped its link count, yet a lookup of
// its name still finds it. The next `fstats` fstat calls of an open file named `name` and the
// next `fstatats` fstatat calls of that name report 0 links.
namespace unlinking {
std::string name;
std::atomic<int> fstats{0}, fstatats{0};

void arm(std::string file_name, int fstat_calls, int fstatat_calls) {
  name = std::move(file_name);
  fstats = fstat_calls;
  fstatats = fstatat_calls;
}
}  // namespace unlinking

namespace {
// The path /proc shows for the open file `fd`.
std::string fd_path(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}
}  // namespace

extern "C" int fstat(int fd, struct stat* st) {
  using Fn = int (*)(int, struct stat*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fstat"));
  const bool trapped = fstat_trap::armed.load(), faked = unlinking::fstats.load() > 0;
  const std::string path = trapped || faked ? fd_path(fd) : std::string();
  if (trapped && path.ends_with(fstat_trap::name) &&
      (fstat_trap::every.load() || fstat_trap::armed.exchange(false))) {
    fstat_trap::before();
  }
  const int rc = real(fd, st);
  if (rc == 0 && faked && path.ends_with("/" + unlinking::name) &&
      unlinking::fstats.fetch_sub(1) > 0) {
    st->st_nlink = 0;
  }
  return rc;
}

extern "C" int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  using Fn = int (*)(int, const char*, struct stat*, int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fstatat"));
  const int rc = real(dirfd, path, st, flags);
  if (rc == 0 && unlinking::fstatats.load() > 0 && unlinking::name == path &&
      unlinking::fstatats.fetch_sub(1) > 0) {
    st->st_nlink = 0;
  }
  return rc;
}

// A look into the staging folder that fails once, as it does in a process short of
// descriptors: once armed, the next openat that `matches` (given the path of its folder, the name
// and the flags) fails with `err`.
namespace open_fault {
std::atomic<bool> armed{false};
std::function<bool(const std::string&, std::string_view, int)> matches;
int err = 0;

void arm(std::function<bool(const std::string&, std::string_view, int)> match, int error) {
  matches = std::move(match);
  err = error;
  armed = true;
}
}  // namespace open_fault

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  using Fn = int (*)(int, const char*, int, ...);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "openat"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (open_fault::armed.load() && open_fault::matches(fd_path(dirfd), path, flags) &&
      open_fault::armed.exchange(false)) {
    errno = open_fault::err;
    return -1;
  }
  return real(dirfd, path, flags, mode);
}

// A removal that stops part-way, as on a file system that runs out of room for a whiteout:
// once armed, the next unlinkat of a folder named `name` fails with `err`.
namespace rmdir_fault {
std::atomic<bool> armed{false};
std::string name;
int err = 0;

void arm(std::string folder_name, int error) {
  name = std::move(folder_name);
  err = error;
  armed = true;
}
}  // namespace rmdir_fault

// Another program taking the room that is left while a removal is under way: once armed, after
// `unlinks` more unlinkat calls, `take` runs ahead of the next.
namespace room_taker {
std::atomic<int> countdown{0};
std::function<void()> take;

void arm(int unlinks, std::function<void()> action) {
  take = std::move(action);
  countdown = unlinks + 1;
}
}  // namespace room_taker

extern "C" int unlinkat(int dirfd, const char* path, int flags) {
  using Fn = int (*)(int, const char*, int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "unlinkat"));
  if ((flags & AT_REMOVEDIR) != 0 && rmdir_fault::armed.load() && rmdir_fault::name == path &&
      rmdir_fault::armed.exchange(false)) {
    errno = rmdir_fault::err;
    return -1;
  }
  if (room_taker::countdown.load() > 0 && room_taker::countdown.fetch_sub(1) == 1) {
    room_taker::take();
  }
  return real(dirfd, path, flags);
}

// A process killed as it moves entries: once armed, the process ends ahead of the rename that
// `kills` (given the folder and the name of what would move) picks.
namespace rename_killer {
std::atomic<bool> armed{false};
std::function<bool(int, const char*)> kills;

void arm(std::function<bool(int, const char*)> pick) {
  kills = std::move(pick);
  armed = true;
}
}  // namespace rename_killer

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) {
  using Fn = int (*)(int, const char*, int, const char*, unsigned);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "renameat2"));
  if (rename_killer::armed.load() && rename_killer::kills(from_dir, from)) ::_exit(0);
  return real(from_dir, from, to_dir, to, flags);
}

namespace quorix::skills::detail::staging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using core::files::read_file;
using test_support::LockOnAnotherThread;

// Writes the file `p`, making its folders.
void put(const fs::path& p, std::string_view data) {
  core::files::make_dirs(p.parent_path());
  core::files::write_file(p, data);
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class StagingTest : public ::testing::Test {
 protected:
  core::files::TempDir tmp_{"staging-test-"};
  fs::path top_ = core::files::real_path(tmp_.path());
  fs::path root_ = top_ / "skills";
  fs::path staging_ = top_ / ".skills.staging";
  fs::path dest_ = root_ / "zem-auth";

  void SetUp() override { core::files::make_dirs(root_); }
  void TearDown() override {
    set_rename_flags_refused(false);
    fail_renames_after(0, 0);
    set_install_lock_timeout(INSTALL_LOCK_TIMEOUT);
  }

  fs::path skill_lock_file(std::string_view skill) const {
    return staging_ / ("skill-" + core::digest::sha256_hex(skill) + ".lock");
  }
};

// Another user's id, for entries that root makes for someone else.
constexpr uid_t kOtherUser = 65534;

TEST_F(StagingTest, PutInPlaceWithAndWithoutRenameFlags) {
  for (const bool refused : {false, true}) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(std::string(refused ? "flags refused" : "flags known") +
                   (existing ? ", replacing" : ", new"));
      set_rename_flags_refused(refused);
      fs::remove_all(dest_);
      if (existing) put(dest_ / "old.txt", "old");
      {
        HeldDir staging = make_staging(root_);
        EXPECT_EQ(staging.path().parent_path(), staging_);
        EXPECT_EQ(staging.path().filename(), "tmp-" + staging.suffix());
        put(staging.path() / "SKILL.md", "new");
        put_in_place(staging, dest_);
      }
      EXPECT_EQ(read_file(dest_ / "SKILL.md"), "new");
      EXPECT_FALSE(fs::exists(dest_ / "old.txt"));
      EXPECT_THAT(entries(root_), ElementsAre("zem-auth"));
      EXPECT_THAT(entries(staging_), IsEmpty());  // no build, aside or lock file left
    }
  }
  EXPECT_EQ(fs::status(staging_).permissions(), fs::perms::owner_all);
}

TEST_F(StagingTest, TwoStepSwapPutsTheOldFolderBackWhenTheNewOneCannotMoveIn) {
  set_rename_flags_refused(true);
  put(dest_ / "SKILL.md", "old");
  {
    HeldDir staging = make_staging(root_);
    fs::remove(staging.path());  // nothing to move in
    EXPECT_THROW(put_in_place(staging, dest_), FileNotFoundError);
  }
  EXPECT_EQ(read_file(dest_ / "SKILL.md"), "old");
  EXPECT_THAT(entries(root_), ElementsAre("zem-auth"));
  EXPECT_THAT(entries(staging_), IsEmpty());
}

TEST_F(StagingTest, AsideFolderThatCannotBePutBackKeepsItsRecordForTheSweep) {
  set_rename_flags_refused(true);
  put(dest_ / "SKILL.md", "old");
  std::string suffix;
  {
    HeldDir staging = make_staging(root_);
    suffix = staging.suffix();
    put(staging.path() / "SKILL.md", "new");
    fail_renames_after(1, EIO);  // aside it goes; in and back both fail
    try {
      put_in_place(staging, dest_);
      FAIL();
    } catch (const OSError& e) {
      EXPECT_EQ(e.code(), EIO);
    }
  }
  fail_renames_after(0, 0);
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_THAT(entries(staging_), ElementsAre("old-" + suffix, "tmp-" + suffix + ".lock"));
  EXPECT_EQ(read_file(staging_ / ("tmp-" + suffix + ".lock")), "zem-auth");
  sweep_staging(root_);
  EXPECT_EQ(read_file(dest_ / "SKILL.md"), "old");
  EXPECT_THAT(entries(staging_), IsEmpty());
}

// A central folder mounted on its own, as a bind mount of a folder of the same file system is,
// takes no folder from the staging folder by a rename: the error names the staging folder and
// what to change, and nothing is changed or left behind. It is told apart from a folder that
// cannot be renamed by the mount, so it needs a real bind mount.
TEST_F(StagingTest, CentralFolderMountedOnItsOwnIsRefusedAtTheSwap) {
  const fs::path real = top_ / "real-skills";
  const fs::path not_mounted = top_ / "not-mounted";
  core::files::make_dirs(real);
  const auto swap_refused = [&](int) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(real.c_str(), root_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      core::files::write_file(not_mounted, "");
      return;
    }
    for (const bool refused : {false, true}) {
      for (const bool existing : {true, false}) {
        set_rename_flags_refused(refused);
        fs::remove_all(dest_);
        if (existing) put(dest_ / "SKILL.md", "old");
        {
          SkillLock lock = lock_skill(root_, "zem-auth");
          HeldDir staging = make_staging(root_);
          put(staging.path() / "SKILL.md", "new");
          try {
            put_in_place(staging, dest_);
            throw Error("moved in");
          } catch (const OSError& e) {
            const std::string what = e.what();
            if (e.code() != EXDEV ||
                what.find("'" + staging_.string() + "'") == std::string::npos ||
                what.find("挂载点") == std::string::npos ||
                what.find("QUORIX_CENTRAL_SKILLS_DIR") == std::string::npos) {
              throw;
            }
          }
        }
        if (existing ? read_file(dest_ / "SKILL.md") != "old" : fs::exists(dest_)) {
          throw Error("the skill changed");
        }
        if (!entries(staging_).empty()) throw Error("left in the staging folder");
      }
    }
  };
  EXPECT_TRUE(quorix::testing::in_processes(1, swap_refused));
  if (fs::exists(not_mounted)) GTEST_SKIP() << "this process may not make a bind mount";
}

// A row of the tables of the check before a replace by copy: how much room is left as the
// replace begins, and whether the replace must finish or may be refused beforehand.
struct CheckCase {
  bool inodes;  // else blocks
  std::uint64_t free;
  bool must_finish;
  const char* name;
  std::size_t label = 0;   // the size of a label on each folder of the lower layer
  std::string image = "";  // the layers on an image of this file system ("ext4", "xfs"), else tmpfs
  bool huge = false;       // two sparse files of the largest size in the skill besides
};

// A row of the tables of replaces that run out of room after the check: where, and on what.
struct RoomCase {
  const char* name;
  std::string image;      // the layers on an image of this file system ("ext4", "xfs"), else tmpfs
  std::string_view step;  // "copy", or "remove": after `removed` entries of the installed folder
  int removed = 0;
  // Where the install is killed as it puts the copy back, before a sweep puts it back whole.
  enum class Kill { none, second_move, first_folder_move } kill = Kill::none;
  std::vector<std::string> mkfs_options = {};
};

// Skills that came with a container image lie in an overlay's lower layer, on the mount of
// the staging folder, and the file system will not rename their folders. These tests run a
// child process with a real overlay where this process may mount one, else with the next
// rename of a folder failing with EXDEV, as there.
class LowerLayerTest : public StagingTest {
 protected:
  static constexpr std::string_view kSteps[] = {
      "copy", "record", "remove", "record removal", "move in", "clear record", "delete copy"};

  void SetUp() override {
    StagingTest::SetUp();
    put_old();
  }

  // The old folder at `dest_`, and nothing in the staging folder: for each case, where a child
  // without an overlay changed the test folder itself.
  void put_old() {
    fs::remove_all(dest_);
    fs::remove_all(staging_);
    put(dest_ / "SKILL.md", "old");
    put(dest_ / "data" / "old.txt", "old");
  }
  void TearDown() override {
    set_replace_step_hook(nullptr);
    StagingTest::TearDown();
  }

  // Runs `body` in a child process in which what the test folder holds lies in the lower layer.
  bool in_lower_layer(const std::function<void()>& body) {
    return quorix::testing::in_processes(1, [&](int) {
      test_support::LowerLayer layer(top_);
      if (!layer.mounted()) fail_renames_after(0, EXDEV, 1);
      body();
    });
  }

  // Runs `body` as in_lower_layer, over a real overlay only, whose layers are as `layers` says.
  // Sets `not_mounted` where this process may not mount one.
  bool in_real_overlay(const test_support::Layers& layers, const std::function<void()>& body,
                       bool& not_mounted) {
    void* shared =
        ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return false;
    auto* flag = static_cast<volatile int*>(shared);
    *flag = 0;
    const bool ok = quorix::testing::in_processes(1, [&](int) {
      test_support::LowerLayer layer(top_, layers);
      if (!layer.mounted()) {
        *flag = 1;
        return;
      }
      body();
    });
    not_mounted = *flag != 0;
    ::munmap(shared, sizeof(int));
    return ok;
  }

  // Makes empty files in the folder `filler` until no more than `left` inodes are free on its
  // file system, as another program using them up would.
  void leave_free_inodes(const fs::path& filler, std::uint64_t left) {
    core::files::make_dirs(filler);
    for (;;) {
      struct statvfs vfs;
      test_support::require(::statvfs(filler.c_str(), &vfs) == 0, "statvfs");
      if (vfs.f_ffree <= left) return;
      const fs::path file = filler / std::to_string(fillers_++);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      test_support::require(fd >= 0, "cannot fill the file system");
      ::close(fd);
    }
  }

  // Leaves `left` free inodes as leave_free_inodes does and, where the file system takes
  // extended attributes from its inodes by their size (tmpfs, Linux 6.6 on), not a byte more:
  // an attribute of a file in `filler` takes the rest, as another program's would.
  void leave_free_inodes_to_the_byte(const fs::path& filler, std::uint64_t left) {
    const fs::path holder = filler / "attributes";
    put(holder, "");
    leave_free_inodes(filler, left + 1);
    static const std::string value(4096, 'v');
    // Free inodes after an attribute of `size` bytes; nullopt where it cannot be set.
    const auto free_with = [&](std::size_t size) -> std::optional<std::uint64_t> {
      if (::lsetxattr(holder.c_str(), "user.taken", value.data(), size, 0) != 0) {
        return std::nullopt;
      }
      struct statvfs vfs;
      test_support::require(::statvfs(filler.c_str(), &vfs) == 0, "statvfs");
      return vfs.f_ffree;
    };
    if (!free_with(0)) return leave_free_inodes(filler, left);  // no such attributes here
    // The largest attribute that leaves `left` free takes the rest to the byte: its size counts
    // whole, and one more byte would take an inode more.
    std::size_t fits = 0, too_big = value.size();
    while (too_big - fits > 1) {
      const std::size_t size = (fits + too_big) / 2;
      ::lremovexattr(holder.c_str(), "user.taken");
      const auto free = free_with(size);
      (free && *free >= left ? fits : too_big) = size;
    }
    ::lremovexattr(holder.c_str(), "user.taken");
    test_support::require(free_with(fits) == left, "cannot take the attribute budget");
  }

  // Fills the file system of the folder `filler` until `left` blocks are available, as df shows
  // them (on tmpfs all free blocks are). The most goes to one file, whose metadata may take a
  // block or two more once written out; the rest a block to a file, which takes only that block.
  void leave_free_blocks(const fs::path& filler, std::uint64_t left) {
    core::files::make_dirs(filler);
    struct statvfs vfs;
    const auto available = [&] {
      test_support::require(::statvfs(filler.c_str(), &vfs) == 0, "statvfs");
      return vfs.f_bavail;
    };
    // Writes the new file `name` of `blocks` blocks, durably.
    const auto write_blocks = [&](const std::string& name, std::uint64_t blocks) {
      const int fd = ::open((filler / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      test_support::require(fd >= 0, "cannot fill the file system");
      const std::string block(vfs.f_bsize, 'x');
      for (std::uint64_t i = 0; i < blocks; ++i) {
        test_support::require(
            ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()),
            "cannot fill the file system");
      }
      test_support::require(::fsync(fd) == 0, "fsync");
      ::close(fd);
    };
    constexpr std::uint64_t kMargin = 16;
    if (available() > left + kMargin) write_blocks("space", vfs.f_bavail - left - kMargin);
    for (int i = 0; available() > left; ++i) write_blocks("block-" + std::to_string(i), 1);
    test_support::require(vfs.f_bavail == left, "not filled to the block");
  }

  // The copy of the installed folder that a replace left, and its record.
  std::pair<fs::path, fs::path> replace_leftovers() const {
    for (const auto& name : entries(staging_)) {
      if (name.starts_with("old-")) {
        return {staging_ / name, staging_ / ("tmp-" + name.substr(4) + ".lock")};
      }
    }
    throw Error("no copy left");
  }

  // Builds a folder holding SKILL.md `text` and puts it in the place of `dest`.
  void install(const fs::path& dest, const std::string& text) {
    HeldDir staging = make_staging(root_);
    put(staging.path() / "SKILL.md", text);
    put_in_place(staging, dest);
  }

  // Whether the skill is whole: the old folder, or the new one with SKILL.md `text` only.
  bool is_old() const {
    return entries(dest_) == std::vector<std::string>{"SKILL.md", "data"} &&
           read_file(dest_ / "SKILL.md") == "old" && read_file(dest_ / "data" / "old.txt") == "old";
  }
  // Every entry below `dir` by its path from there: a file's content, or "/" for a folder.
  static std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      out[fs::relative(e.path(), dir)] = e.is_directory() ? "/" : read_file(e.path());
    }
    return out;
  }
  bool is_new(const std::string& text) const {
    return entries(dest_) == std::vector<std::string>{"SKILL.md"} &&
           read_file(dest_ / "SKILL.md") == text;
  }

  // Why a row whose layers live on an image of `image` (tmpfs where empty) was skipped.
  static std::string cannot_mount(const std::string& image) {
    return "this process may not mount " +
           (image.empty() ? "an overlay" : "an overlay on an image of " + image);
  }

  // Runs the rows `cases` of the check's tables (see CheckCase).
  void check_cases(const std::vector<CheckCase>& cases);
  // Runs the rows `cases` of the tables of replaces that run out of room (see RoomCase).
  void room_cases(const std::vector<RoomCase>& cases);

  // Takes every block left on the file system of the folder `filler`, as another program that
  // writes a file until it is told that no room is left.
  void take_all_blocks(const fs::path& filler) {
    core::files::make_dirs(filler);
    const int fd = ::open((filler / "all").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    test_support::require(fd >= 0, "cannot fill the file system");
    struct statvfs vfs;
    test_support::require(::fstatvfs(fd, &vfs) == 0, "statvfs");
    constexpr std::uint64_t kMargin = 16;
    off_t at = 0;
    if (vfs.f_bavail > kMargin) {
      at = static_cast<off_t>((vfs.f_bavail - kMargin) * vfs.f_bsize);
      test_support::require(::posix_fallocate(fd, 0, at) == 0, "cannot fill the file system");
    }
    const std::string block(vfs.f_bsize, 'x');
    while (::pwrite(fd, block.data(), block.size(), at) == static_cast<ssize_t>(block.size())) {
      at += static_cast<off_t>(block.size());
    }
    test_support::require(errno == ENOSPC, "cannot fill the file system");
    ::fsync(fd);
    ::close(fd);
  }

  int fillers_ = 0;
};

// Also where a system-call filter refuses the newer access call with EPERM, as the filters of
// older container runtimes do.
TEST_F(LowerLayerTest, InstalledFolderIsReplacedByWayOfACopy) {
  const struct {
    bool refused, filtered;
    const char* name;
  } cases[] = {{false, false, "exchange"},
               {true, false, "two-step"},
               {false, true, "exchange, faccessat2 filtered"}};
  for (const auto& [refused, filtered, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(in_lower_layer([&] {
      if (filtered && !quorix::testing::fail_syscall(SYS_faccessat2, EPERM)) return;
      std::vector<std::string> steps;
      set_replace_step_hook([&](std::string_view step) { steps.emplace_back(step); });
      set_rename_flags_refused(refused);
      install(dest_, "new");
      test_support::require(is_new("new"), "not replaced");
      test_support::require(steps == std::vector<std::string>(std::begin(kSteps), std::end(kSteps)),
                            "not replaced by way of a copy");
      test_support::require(entries(staging_).empty(), "left in the staging folder");
      // A new skill moves in by a rename, and a folder made since is renamed as usual.
      steps.clear();
      install(root_ / "fresh", "fresh");
      install(dest_, "newer");
      test_support::require(steps.empty() && is_new("newer"), "not moved in by a rename");
      test_support::require(entries(root_) == std::vector<std::string>{"fresh", "zem-auth"},
                            "the central folder holds more");
    }));
  }
}

// A failure at any step before the copy's record is cleared puts the old folder back, also
// after a partial removal; a removal that failed before it removed anything leaves the folder
// alone (nothing to put back) and keeps no copy, unless the record cannot be cleared: then the
// copy and its record stay, and a sweep puts the copy back. A failure after the record is
// cleared leaves the new folder and a copy that the next sweep removes.
TEST_F(LowerLayerTest, FailureAtAnyStepOfTheReplaceLeavesOneWholeFolder) {
  enum class How { thrown, part_way, record_kept };
  struct Case {
    std::string_view step;
    How how;  // part_way: the removal itself fails, after it removed data/old.txt; record_kept:
              // clearing the record fails too
  };
  std::vector<Case> cases;
  for (const std::string_view step : kSteps) cases.push_back({step, How::thrown});
  cases.push_back({"remove", How::part_way});
  cases.push_back({"remove", How::record_kept});
  for (const auto& [failing, how] : cases) {
    SCOPED_TRACE(std::string(failing) + ", " + std::to_string(static_cast<int>(how)));
    put_old();
    EXPECT_TRUE(in_lower_layer([&] {
      struct stat before;
      test_support::require(::lstat(dest_.c_str(), &before) == 0, "lstat");
      set_replace_step_hook([&](std::string_view step) {
        if (how == How::record_kept && step == "clear record") throw OSError("injected", EROFS);
        if (step != failing) return;
        if (how == How::part_way) return rmdir_fault::arm("data", EIO);
        throw OSError("injected", EIO);
      });
      std::string what;
      try {
        install(dest_, "new");
        throw Error("replaced");
      } catch (const OSError& e) {
        if (e.code() != EIO) throw;
        what = e.what();
      }
      set_replace_step_hook(nullptr);
      rmdir_fault::armed = false;
      if (how == How::record_kept) {
        const auto [copy, record] = replace_leftovers();
        test_support::require(what.find("保持原样") != std::string::npos &&
                                  what.find("'" + copy.string() + "'") != std::string::npos &&
                                  read_file(record) == "zem-auth\nremoval",
                              what);
        fail_renames_after(0, 0);
        sweep_staging(root_);
      }
      if (failing == "delete copy") {
        test_support::require(is_new("new"), "not replaced");
        sweep_staging(root_);
      } else {
        test_support::require(is_old(), "the old folder is not back");
      }
      if (failing == "remove" && how == How::thrown) {
        struct stat after;
        test_support::require(::lstat(dest_.c_str(), &after) == 0 &&
                                  after.st_dev == before.st_dev && after.st_ino == before.st_ino,
                              "the folder that nothing was removed from was replaced");
      }
      test_support::require(entries(staging_).empty(), "left in the staging folder");
    }));
  }
}

// An install that dies at any step of the replace: the next sweep ends with one whole folder
// and an empty staging folder.
TEST_F(LowerLayerTest, CrashAtAnyStepOfTheReplaceEndsWholeAfterTheSweep) {
  for (const std::string_view dying : kSteps) {
    SCOPED_TRACE(dying);
    EXPECT_TRUE(in_lower_layer([&] {
      quorix::testing::in_processes(1, [&](int) {
        set_replace_step_hook([&](std::string_view step) {
          if (step != dying) return;
          if (step == "remove") fs::remove(dest_ / "data" / "old.txt");
          ::_exit(0);
        });
        install(dest_, "new");
      });
      fail_renames_after(0, 0);
      sweep_staging(root_);
      test_support::require(dying == "delete copy" ? is_new("new") : is_old(),
                            "not the whole folder expected");
      test_support::require(entries(staging_).empty(), "left in the staging folder");
    }));
  }
}

// An install that died while it removed the installed folder leaves the complete copy and its
// record. The next install of the skill settles that record before it goes on: it waits while a
// sweep elsewhere holds the record for a moment; when the copy cannot be put back it fails,
// naming the copy, and when it cannot look through the staging folder for records (short of
// descriptors as it lists the folder or opens a lock file) it fails, naming the staging folder,
// with the copy and its record kept. What it installs then survives every later sweep.
TEST_F(LowerLayerTest, InstallThatDiedDuringTheRemovalIsSettledBeforeTheNextGoesOn) {
  enum class Case { not_put_back_once, held_for_a_moment, not_listed_once, lock_not_opened_once };
  for (const Case c : {Case::not_put_back_once, Case::held_for_a_moment, Case::not_listed_once,
                       Case::lock_not_opened_once}) {
    const bool held = c == Case::held_for_a_moment;
    SCOPED_TRACE(static_cast<int>(c));
    put_old();
    EXPECT_TRUE(in_lower_layer([&] {
      quorix::testing::in_processes(1, [&](int) {
        set_replace_step_hook([&](std::string_view step) {
          if (step != "remove") return;
          fs::remove(dest_ / "data" / "old.txt");
          ::_exit(0);
        });
        install(dest_, "new");
      });
      fail_renames_after(0, 0);
      const auto [copy, record] = replace_leftovers();
      std::promise<void> taken;
      std::jthread holder;  // joined also when a check fails
      if (held) {
        // Another install's sweep has taken the record's lock file and tries the skill's lock.
        holder = std::jthread([&, record = record] {
          const int fd = ::open(record.c_str(), O_RDWR | O_CLOEXEC);
          ::flock(fd, LOCK_EX);
          taken.set_value();
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          ::close(fd);
        });
        taken.get_future().wait();
      } else {
        const bool looking = c != Case::not_put_back_once;
        if (c == Case::not_put_back_once) fail_renames_after(0, EIO, 1);
        if (c == Case::not_listed_once) {
          open_fault::arm([&](const std::string& dir, std::string_view name,
                              int) { return dir == staging_.string() && name == "."; },
                          EMFILE);
        }
        if (c == Case::lock_not_opened_once) {
          open_fault::arm(
              [&](const std::string& dir, std::string_view name, int) {
                return dir == staging_.string() && name.starts_with("tmp-") &&
                       name.ends_with(".lock");
              },
              EMFILE);
        }
        try {
          SkillLock lock = lock_skill(root_, "zem-auth");
          throw Error("went on");
        } catch (const OSError& e) {
          const std::string what = e.what();
          const fs::path named = looking ? staging_ : copy;
          test_support::require(
              e.code() == (looking ? EMFILE : EIO) &&
                  what.find("'" + named.string() + "'") != std::string::npos &&
                  what.find(looking ? "无法确认" : "没有完成") != std::string::npos,
              what);
        }
        open_fault::armed = false;
        fail_renames_after(0, 0);
        test_support::require(read_file(copy / "data" / "old.txt") == "old" &&
                                  read_file(record) == "zem-auth\nremoval",
                              "the copy or its record is gone");
      }
      {
        SkillLock lock = lock_skill(root_, "zem-auth");
        test_support::require(is_old(), "the earlier version is not back");
        sweep_staging(root_);
        install(dest_, "newer");
      }
      if (holder.joinable()) holder.join();
      sweep_staging(root_);
      { SkillLock other = lock_skill(root_, "other"); }
      sweep_staging(root_);
      test_support::require(is_new("newer"), "the install that went on was undone");
      test_support::require(entries(staging_).empty(), "left in the staging folder");
    }));
  }
}

// The overlay's upper layer runs out of inodes as the installed folder is removed (each removed
// entry of the lower layer leaves a whiteout, until its folder goes). What the check lets
// through finishes, and it asks for little more than the peak of the depth-first removal: a
// little above it the replace goes through. Known beforehand, the replace is refused with
// nothing changed. Found part-way, the copy is put back and the error says that room ran out;
// where the put-back fails too (here for another cause), the error says that the skill is
// partly removed, and where the rest of it is; the next install of the skill fails naming that
// copy and stacks no record on it, and with the cause gone one sweep puts the copy back. Found
// at the removal's first entry, the skill stands as it was and no copy is kept: an edit made in
// it since survives the next install and sweep.
TEST_F(LowerLayerTest, RemovalShortOfInodesLeavesTheOldVersionWholeOrSaysItIsNot) {
  // 100 entries in 8 folders: the copy takes 100 inodes; the removal at most 55 more (the path
  // down to one of data/s*: 3 + 38 + 11 folders and whiteouts, the central folder and 2 more),
  // and the check allows 3 for the attributes of the 4 folders copied up and of the clone.
  for (int i = 0; i < 30; ++i) put(dest_ / "data" / ("f" + std::to_string(i)), "old");
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 10; ++j) {
      put(dest_ / "data" / ("s" + std::to_string(i)) / ("g" + std::to_string(j)), "old");
    }
  }
  const auto old_tree = tree(dest_);
  enum class Case {
    below_the_peak,
    a_little_above_the_peak,
    freed_by_the_new_folder,
    not_put_back,
    nothing_removed
  };
  for (const Case c : {Case::below_the_peak, Case::a_little_above_the_peak,
                       Case::freed_by_the_new_folder, Case::not_put_back, Case::nothing_removed}) {
    SCOPED_TRACE(static_cast<int>(c));
    bool not_mounted = false;
    EXPECT_TRUE(in_real_overlay(
        {.tmpfs = "nr_inodes=400"},
        [&] {
          const fs::path filler = top_ / "filler";
          std::string what;
          {
            HeldDir staging = make_staging(root_);
            put(staging.path() / "SKILL.md", "new");
            if (c == Case::freed_by_the_new_folder) {
              for (int i = 0; i < 60; ++i) put(staging.path() / "more" / std::to_string(i), "");
            }
            if (c == Case::below_the_peak) leave_free_inodes(filler, 100 + 20);
            if (c == Case::a_little_above_the_peak) leave_free_inodes(filler, 160);
            if (c == Case::freed_by_the_new_folder || c == Case::not_put_back ||
                c == Case::nothing_removed) {
              set_replace_step_hook([&](std::string_view step) {
                if (step != "remove") return;
                leave_free_inodes(filler, c == Case::nothing_removed ? 0 : 8);
                // The put-back's first move fails, and so does the next install's.
                if (c == Case::not_put_back) fail_renames_after(0, EIO, 2);
              });
            }
            try {
              put_in_place(staging, dest_);
            } catch (const OSError& e) {
              what = e.what();
              if (e.code() != ENOSPC) throw;
            }
            set_replace_step_hook(nullptr);
          }
          if (c == Case::a_little_above_the_peak) {
            test_support::require(what.empty() && is_new("new"), "not replaced: " + what);
            test_support::require(entries(staging_).empty(), "left in the staging folder");
            return;
          }
          test_support::require(!what.empty(), "replaced");
          if (c == Case::below_the_peak || c == Case::freed_by_the_new_folder) {
            test_support::require(tree(dest_) == old_tree, "the old version is not whole: " + what);
            test_support::require(entries(staging_).empty(), "left in the staging folder");
            test_support::require(c == Case::below_the_peak
                                      ? what.find("inode") != std::string::npos
                                      : what.find("空间不足") != std::string::npos &&
                                            what.find("已恢复原样") != std::string::npos,
                                  what);
            return;
          }
          if (c == Case::nothing_removed) {
            test_support::require(tree(dest_) == old_tree, "the old version changed");
            test_support::require(what.find("保持原样") != std::string::npos &&
                                      what.find("没有保留它的副本") != std::string::npos,
                                  what);
            test_support::require(entries(staging_).empty(), "a copy was kept");
            fs::remove_all(filler);
            put(dest_ / "SKILL.md", "edited");
            { SkillLock lock = lock_skill(root_, "zem-auth"); }
            sweep_staging(root_);
            test_support::require(read_file(dest_ / "SKILL.md") == "edited",
                                  "the edit made since was undone");
            return;
          }
          const fs::path copy = replace_leftovers().first;
          test_support::require(what.find("只剩部分文件") != std::string::npos &&
                                    what.find("'" + copy.string() + "'") != std::string::npos &&
                                    what.find("下一次安装任何技能") != std::string::npos,
                                what);
          try {
            SkillLock lock = lock_skill(root_, "zem-auth");
            throw Error("went on");
          } catch (const OSError& e) {
            const std::string again = e.what();
            test_support::require(again.find("'" + copy.string() + "'") != std::string::npos &&
                                      again.find("没有完成") != std::string::npos,
                                  again);
          }
          const auto left = entries(staging_);
          test_support::require(
              std::count_if(left.begin(), left.end(),
                            [](const std::string& n) { return n.starts_with("old-"); }) == 1,
              "a second copy was kept");
          fs::remove_all(filler);
          sweep_staging(root_);
          test_support::require(tree(dest_) == old_tree, "the old version is not back");
          test_support::require(entries(staging_).empty(), "left in the staging folder");
        },
        not_mounted));
    if (not_mounted) {
      GTEST_SKIP() << "this process may not mount an overlay";
    }
  }
}

// Runs the rows `cases` on a flat skill, where the count of inodes is tightest: 100 files of
// 3,000 bytes beside SKILL.md. Each row's replace finishes, or is refused with nothing changed
// (and must not be where it must finish). Skips the rest where this process may not mount.
// Runs the rows `cases` on a skill of files and folders: SKILL.md, data/VERSION.json (1.0.0),
// 20 files and 4 folders of 20 files, of 3,000 bytes. Room runs out after the check has let the
// replace through: every inode to the byte on tmpfs, every block of an image. Each row ends with
// the installed version whole and the staging folder empty, and says that room ran out. Skips
// the rest where this process may not mount.
void LowerLayerTest::room_cases(const std::vector<RoomCase>& cases) {
  fs::remove_all(dest_);
  put(dest_ / "SKILL.md", "old");
  put(dest_ / "data" / "VERSION.json", R"({"version": "1.0.0", "name": "zem-auth"})");
  const std::string content(3000, 'o');
  for (int i = 0; i < 20; ++i) put(dest_ / ("f" + std::to_string(i)), content);
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 20; ++i) {
      put(dest_ / ("d" + std::to_string(d)) / ("g" + std::to_string(i)), content);
    }
  }
  const auto old_tree = tree(dest_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::Layers layers{.tmpfs = "nr_inodes=1000",
                                      .image = c.image,
                                      .image_mib = c.image == "xfs" ? 300 : 64,
                                      .mkfs_options = c.mkfs_options};
    bool not_mounted = false;
    EXPECT_TRUE(in_real_overlay(
        layers,
        [&] {
          const fs::path filler = top_ / "filler";
          const auto take_room = [&] {
            if (c.image.empty()) {
              leave_free_inodes_to_the_byte(filler, 0);
            } else {
              take_all_blocks(filler);
            }
            // Only the put-back moves entries from here on.
            if (c.kill == RoomCase::Kill::none) return;
            rename_killer::arm([&, moves = 0](int dir, const char* name) mutable {
              struct stat st;
              if (c.kill == RoomCase::Kill::second_move) return ++moves == 2;
              return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            });
          };
          std::string what;
          int err = 0;
          const auto replace = [&] {
            SkillLock lock = lock_skill(root_, "zem-auth");
            HeldDir staging = make_staging(root_);
            put(staging.path() / "SKILL.md", "new");
            set_replace_step_hook([&](std::string_view step) {
              if (step != c.step) return;
              if (step == "copy") return take_room();
              room_taker::arm(c.removed, take_room);
            });
            try {
              put_in_place(staging, dest_);
            } catch (const OSError& e) {
              what = e.what();
              err = e.code();
            }
            set_replace_step_hook(nullptr);
          };
          if (c.kill == RoomCase::Kill::none) {
            replace();
            test_support::require(
                err == ENOSPC && what.find("空间不足") != std::string::npos &&
                    what.find("释放空间后重试") != std::string::npos &&
                    (c.step == "copy"
                         ? what.find("没有任何更改") != std::string::npos
                         : what.find("已恢复原样（版本 '1.0.0'）") != std::string::npos),
                "not said as room that ran out: " + what);
          } else {
            test_support::require(
                quorix::testing::in_processes(1,
                                              [&](int) {
                                                replace();
                                                throw Error("not killed: " + what);
                                              }),
                "not killed as it put the copy back");
            sweep_staging(root_);
          }
          test_support::require(tree(dest_) == old_tree, "the installed version is not whole");
          test_support::require(entries(staging_).empty(), "left in the staging folder");
        },
        not_mounted));
    if (not_mounted) {
      GTEST_SKIP() << cannot_mount(c.image);
    }
  }
}

void LowerLayerTest::check_cases(const std::vector<CheckCase>& cases) {
  const fs::path dest = dest_;
  fs::remove_all(dest);
  put(dest / "SKILL.md", "old");
  for (int i = 0; i < 100; ++i) put(dest / ("f" + std::to_string(i)), std::string(3000, 'o'));
  const auto old_tree = tree(dest);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::Layers layers{.tmpfs = c.inodes ? "nr_inodes=1000" : "size=2m",
                                .image = c.image,
                                .image_mib = c.image == "xfs" ? 300 : 64};
    if (c.label != 0) {
      layers.prepare_lower = [&](const fs::path& lower) {
        const std::string label(c.label, 'l');
        const auto set = [&](const fs::path& folder) {
          test_support::require(
              ::lsetxattr(folder.c_str(), "user.label", label.data(), label.size(), 0) == 0,
              "cannot set a label");
        };
        set(lower);
        for (const auto& e : fs::recursive_directory_iterator(lower)) {
          if (e.is_directory()) set(e.path());
        }
      };
    }
    const std::vector<fs::path> huge = {dest / "huge-1", dest / "huge-2"};
    bool not_mounted = false;
    EXPECT_TRUE(in_real_overlay(
        layers,
        [&] {
          const fs::path filler = top_ / "filler";
          std::string what;
          int err = 0;
          for (const fs::path& file : c.huge ? huge : std::vector<fs::path>{}) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            test_support::require(
                fd >= 0 && ::ftruncate(fd, std::numeric_limits<off_t>::max()) == 0,
                "cannot make a sparse file of the largest size");
            ::close(fd);
          }
          {
            HeldDir staging = make_staging(root_);
            put(staging.path() / "SKILL.md", "new");
            if (c.inodes) {
              leave_free_inodes_to_the_byte(filler, c.free);
            } else {
              leave_free_blocks(filler, c.free);
            }
            try {
              put_in_place(staging, dest);
            } catch (const OSError& e) {
              what = e.what();
              err = e.code();
            }
          }
          if (what.empty()) {
            test_support::require(is_new("new"), "not replaced");
          } else {
            test_support::require(!c.must_finish, "refused: " + what);
            test_support::require(err == ENOSPC &&
                                      what.find(c.inodes ? "inode" : "空间") != std::string::npos &&
                                      what.find("没有任何更改") != std::string::npos,
                                  "not refused beforehand: " + what);
            test_support::require(
                !c.huge || (what.find("超出了可以计数的范围") != std::string::npos &&
                            what.find("18446744073709551615") == std::string::npos),
                "a sum that stopped is shown as an amount: " + what);
            for (const fs::path& file : c.huge ? huge : std::vector<fs::path>{}) fs::remove(file);
            test_support::require(tree(dest) == old_tree, "the old version changed");
          }
          test_support::require(entries(staging_).empty(), "left in the staging folder");
        },
        not_mounted));
    if (not_mounted) {
      GTEST_SKIP() << cannot_mount(c.image);
    }
  }
}

// The check is an estimate: where the file system takes more than it can see, the copy or the
// removal runs out of room. A copy that runs out changes nothing. A removal that runs out, at
// its start, in its middle or near its end, is put back whole with no room left, since each
// step of the put-back frees room or takes only what an earlier one freed (on tmpfs, each
// removed entry took an inode for its whiteout, the byte remainder spent). An install killed
// as it puts the copy back leaves what a sweep, with no room left either, puts back whole.
TEST_F(LowerLayerTest, RoomThatRunsOutAfterTheCheckChangesNothingOrIsPutBackWhole) {
  using Kill = RoomCase::Kill;
  room_cases({
      {"the copy runs out", "", "copy"},
      {"the removal runs out at its start", "", "remove", 3},
      {"the removal runs out in its middle", "", "remove", 54},
      {"the removal runs out near its end", "", "remove", 100},
      {"killed before the put-back's second move", "", "remove", 54, Kill::second_move},
      {"killed before the put-back moves a folder", "", "remove", 54, Kill::first_folder_move},
  });
}

// The same on ext4 (whose inodes of 128 bytes keep no attributes: the mark on each folder moved
// back takes a block) and on XFS, running out of blocks: the removal then stops where it next
// needs a block, as it copies up a folder or removes one.
TEST_F(LowerLayerTest, RoomThatRunsOutOnExt4OrXfsIsPutBackWhole) {
  using Kill = RoomCase::Kill;
  room_cases({
      {"ext4: the removal runs out at its start", "ext4", "remove", 3},
      {"ext4: the removal runs out in its middle", "ext4", "remove", 54},
      {"ext4: the removal runs out near its end", "ext4", "remove", 100},
      {"ext4, inodes of 128 bytes: in its middle", "ext4", "remove", 54, Kill::none, {"-I", "128"}},
      {"xfs: the copy runs out", "xfs", "copy"},
      {"xfs: the removal runs out at its start", "xfs", "remove", 3},
      {"xfs: the removal runs out in its middle", "xfs", "remove", 54},
      {"xfs: the removal runs out near its end", "xfs", "remove", 100},
      {"xfs: killed before the put-back moves a folder", "xfs", "remove", 54,
       Kill::first_folder_move},
  });
}

// What the check lets through finishes, also where tmpfs takes the overlay's extended
// attributes from its inodes, and an upgrade that fits with a tenth to spare goes through. The
// flat skill's replace takes 207 inodes (the copy's 102 and, at the skill folder's last removal,
// the folder copied up with 101 whiteouts, the central folder, the inode that whiteouts share
// and the folder's own whiteout), and a few hundred bytes for the attributes; with a label of
// 3,000 bytes on each folder of the lower layer, which the overlay copies along, 217. It takes
// 102 blocks of a tmpfs (the copy's files and the record). A skill whose files claim more bytes
// than a 64-bit count holds is refused, saying so, not let through by a sum that wraps.
TEST_F(LowerLayerTest, CheckBeforeTheReplaceLetsThroughOnlyWhatFinishes) {
  check_cases({
      {true, 207, false, "inodes: what it takes in whole inodes, no byte to spare"},
      {true, 208, false, "inodes: one to spare"},
      {true, 209, false, "inodes: two to spare"},
      {true, 228, true, "inodes: a tenth to spare"},
      {true, 209, false, "labels of 3,000 bytes: what the check asks without them", 3000},
      {true, 216, false, "labels of 3,000 bytes: one short of what it takes", 3000},
      {true, 239, true, "labels of 3,000 bytes: a tenth to spare", 3000},
      {false, 102, false, "blocks: what it takes"},
      {false, 113, true, "blocks: a tenth to spare"},
      {false, 113, false, "blocks: two sparse files of the largest size", 0, "", true},
  });
}

// The same on file systems in image files, where only what df shows as available counts, for
// root too: never the reserve that the file system keeps for itself. The flat skill's replace
// takes 107 blocks of ext4, and of XFS, which allocates by group and keeps more to itself than
// it shows, from 182 to 209 as the filler's blocks lie (the check asks 107 there too; what it
// lets through and does not fit is put back whole).
TEST_F(LowerLayerTest, CheckOnExt4AndXfsComparesWithWhatIsAvailable) {
  check_cases({
      {false, 50, false, "ext4: half of what it takes available, its reserve besides", 0, "ext4"},
      {false, 118, true, "ext4: a tenth to spare", 0, "ext4"},
      {false, 50, false, "xfs: half of what the check asks", 0, "xfs"},
      {false, 230, true, "xfs: a tenth to spare", 0, "xfs"},
  });
}

// A folder of the installed skill in which entries cannot be made or removed fails the replace
// before anything is removed, naming the folder and what to change for its cause: its mode bits
// (for a user who is not root), a read-only mount or the immutable attribute; so it does where a
// system-call filter refuses the newer access call with EPERM. A file that cannot be read fails
// it naming the skill's own file. Nothing changes either way. The rows for a user run as one
// where the test runs as root, in a process of its own, so that the mounts are undone as root;
// the others need root.
TEST_F(LowerLayerTest, FolderNotWritableOrFileNotReadableFailsBeforeAnythingIsRemoved) {
  // Why the rows for a user cannot run as another user, where the test runs as root.
  std::string unreachable;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
    unreachable = quorix::testing::unreachable_for(kOtherUser, top_);
  }
  enum class Block { folder_mode, file_mode, read_only_mount, immutable };
  const struct {
    Block block;
    bool filtered;
    int err;
    const char* remedy;
    const char* name;
  } cases[] = {
      {Block::folder_mode, false, EACCES, "chmod u+w", "folder not writable"},
      {Block::folder_mode, true, EACCES, "chmod u+w", "folder not writable, faccessat2 filtered"},
      {Block::file_mode, false, EACCES, "", "file not readable"},
      {Block::read_only_mount, false, EROFS, "mount -o remount,rw", "read-only mount"},
      {Block::immutable, false, EPERM, "chattr -i", "immutable folder"},
      {Block::immutable, true, EPERM, "chattr -i", "immutable folder, faccessat2 filtered"},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool as_user = c.block == Block::folder_mode || c.block == Block::file_mode;
    if (!as_user && !root) continue;                // needs root
    if (as_user && !unreachable.empty()) continue;  // skipped, and said so at the end
    put_old();
    put(dest_ / "data" / "d2" / "f3", "old");
    const fs::path blocked =
        c.block == Block::file_mode ? dest_ / "data" / "d2" / "f3" : dest_ / "data" / "d2";
    // Sets the block (or takes it off); false where this process cannot.
    const auto block = [&](bool on) {
      switch (c.block) {
        case Block::folder_mode:
        case Block::file_mode:
          return ::chmod(blocked.c_str(), on ? (c.block == Block::file_mode ? 0 : 0555)
                                             : (c.block == Block::file_mode ? 0644 : 0755)) == 0;
        case Block::read_only_mount:
          return on ? ::mount(blocked.c_str(), blocked.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                          ::mount(nullptr, blocked.c_str(), nullptr,
                                  MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0
                    : ::umount2(blocked.c_str(), MNT_DETACH) == 0;
        case Block::immutable:
          return quorix::testing::set_immutable(blocked, on);
      }
      return false;
    };
    const auto install_blocked = [&] {
      if (c.filtered && !quorix::testing::fail_syscall(SYS_faccessat2, EPERM)) return;
      if (!block(true)) return;
      std::string what;
      int err = 0;
      try {
        install(dest_, "new");
      } catch (const OSError& e) {
        what = e.what();
        err = e.code();
      }
      test_support::require(block(false), "cannot take the block off");
      test_support::require(err == c.err &&
                                what.find("'" + blocked.string() + "'") != std::string::npos &&
                                what.find(c.remedy) != std::string::npos,
                            what.empty() ? "replaced" : what);
      test_support::require(
          is_old() && entries(dest_ / "data") == std::vector<std::string>{"d2", "old.txt"} &&
              read_file(dest_ / "data" / "d2" / "f3") == "old",
          "the old version changed");
      test_support::require(entries(staging_).empty(), "left in the staging folder");
    };
    EXPECT_TRUE(in_lower_layer([&] {
      if (!root || !as_user) return install_blocked();
      test_support::require(::lchown(top_.c_str(), kOtherUser, kOtherUser) == 0, "chown");
      for (const auto& e : fs::recursive_directory_iterator(top_)) {
        test_support::require(::lchown(e.path().c_str(), kOtherUser, kOtherUser) == 0, "chown");
      }
      const auto as_other_user = [&](int) {
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) throw Error("setuid");
        install_blocked();
      };
      test_support::require(quorix::testing::in_processes(1, as_other_user),
                            "failed as another user");
    }));
  }
  if (!unreachable.empty()) {
    GTEST_SKIP() << "the rows for a user who is not root: the test folder is out of reach: "
                 << unreachable;
  }
}

TEST_F(StagingTest, StagingFolderOpenToOthersIsMadePrivateAgain) {
  core::files::make_dirs(staging_);
  ASSERT_EQ(::chmod(staging_.c_str(), 0777), 0);
  { HeldDir held = make_staging(root_); }
  EXPECT_EQ(fs::status(staging_).permissions(), fs::perms::owner_all);
  ASSERT_EQ(::chmod(staging_.c_str(), 0755), 0);
  sweep_staging(root_);
  EXPECT_EQ(fs::status(staging_).permissions(), fs::perms::owner_all);
}

// The errors name the staging folder and say what to change.
TEST_F(StagingTest, StagingFolderThatCannotBeUsedIsRefusedBeforeAnythingHappens) {
  // Another user's folder in its place.
  core::files::make_dirs(staging_);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(staging_.c_str(), kOtherUser, kOtherUser), 0);
    try {
      make_staging(root_);
      FAIL();
    } catch (const PermissionError& e) {
      EXPECT_THAT(e.what(), HasSubstr("'" + staging_.string() + "'"));
      EXPECT_THAT(e.what(), HasSubstr("属于另一个用户"));
      EXPECT_THAT(e.what(), HasSubstr("QUORIX_CENTRAL_SKILLS_DIR"));
    }
    EXPECT_THROW(lock_skill(root_, "zem-auth"), PermissionError);
    EXPECT_THAT(entries(staging_), IsEmpty());
  }
  fs::remove(staging_);
  // A parent folder the user cannot write to: as root, tried by another user in a child.
  const fs::path parent = top_ / "shared";
  const fs::path central = parent / "skills";
  core::files::make_dirs(central, 0755);
  const auto try_make = [&] {
    try {
      make_staging(central);
    } catch (const PermissionError& e) {
      const std::string what = e.what();
      const bool told =
          what.find("'" + (parent / ".skills.staging").string() + "'") != std::string::npos &&
          what.find("'" + parent.string() + "'") != std::string::npos &&
          what.find("QUORIX_CENTRAL_SKILLS_DIR") != std::string::npos;
      if (!told) throw;
      return;
    }
    throw Error("made");
  };
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(central.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
    const std::string unreachable = quorix::testing::unreachable_for(kOtherUser, top_);
    if (!unreachable.empty()) GTEST_SKIP() << "the test folder is out of reach: " << unreachable;
    EXPECT_TRUE(quorix::testing::in_processes(1, [&](int) {
      if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) throw Error("setuid");
      try_make();
    }));
  } else {
    ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
    EXPECT_NO_THROW(try_make());
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  }
  EXPECT_THAT(entries(parent), ElementsAre("skills"));
}

TEST_F(StagingTest, InstallLockOfOneSkillWaitsForItsHolderAndNoOther) {
  set_install_lock_timeout(std::chrono::milliseconds(200));
  {
    LockOnAnotherThread other(root_, "zem-auth");
    EXPECT_TRUE(fs::exists(skill_lock_file("zem-auth")));
    try {
      lock_skill(root_, "zem-auth");
      FAIL();
    } catch (const TimeoutError& e) {
      EXPECT_THAT(e.what(), HasSubstr("'zem-auth'"));
    }
    // Another skill's lock is free, and its holder may take it again.
    SkillLock mine = lock_skill(root_, "other");
    SkillLock again = lock_skill(root_, "other");
    // The sweep removes no lock that is held.
    sweep_staging(root_);
    EXPECT_TRUE(fs::exists(skill_lock_file("zem-auth")));
    EXPECT_TRUE(fs::exists(skill_lock_file("other")));
  }
  // Let go: the lock files are gone and the lock is free again.
  EXPECT_THAT(entries(staging_), IsEmpty());
  // A second holder waits for the first and takes the lock once the first lets go.
  set_install_lock_timeout(std::chrono::seconds(30));
  std::optional<SkillLock> first;
  first.emplace(lock_skill(root_, "zem-auth"));
  auto second =
      std::async(std::launch::async, [&] { SkillLock l = lock_skill(root_, "zem-auth"); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  first.reset();
  EXPECT_NO_THROW(second.get());
  EXPECT_THAT(entries(staging_), IsEmpty());
  // A lock file left by an install that died is swept.
  put(skill_lock_file("gone"), "");
  sweep_staging(root_);
  EXPECT_THAT(entries(staging_), IsEmpty());
}

// A lock file loses its name whenever its holder lets go or a sweep finds it unheld; one that
// loses it between a taker's open and its checks is like a name that moved on.
TEST_F(StagingTest, InstallLockFileLetGoOrSweptAsItIsOpenedIsOpenedAgain) {
  const std::string name = skill_lock_file("zem-auth").filename();
  {
    LockOnAnotherThread other(root_, "zem-auth");
    fstat_trap::arm(name, [&] { other.release(); });
    SkillLock mine = lock_skill(root_, "zem-auth");
    EXPECT_FALSE(fstat_trap::armed) << "the trap never went off";
    EXPECT_TRUE(fs::exists(skill_lock_file("zem-auth")));
  }
  // Another install's sweep removes the file this taker has just made, with no holder at all.
  fstat_trap::arm(name, [&] { sweep_staging(root_); });
  { SkillLock mine = lock_skill(root_, "zem-auth"); }
  EXPECT_FALSE(fstat_trap::armed) << "the trap never went off";
  EXPECT_THAT(entries(staging_), IsEmpty());
  // Its holder removes it just as this taker opens it: the file has no links left, while its
  // name still leads to it.
  unlinking::arm(name, 1, 1);
  { SkillLock mine = lock_skill(root_, "zem-auth"); }
  EXPECT_EQ(unlinking::fstats, 0) << "the file never seemed to have no links";
  EXPECT_EQ(unlinking::fstatats, 0) << "the name never seemed to have no links";
  unlinking::arm("", 0, 0);
  EXPECT_THAT(entries(staging_), IsEmpty());
  // A lock file that is still named and has a second link is refused as before.
  put(skill_lock_file("linked"), "");
  fs::create_hard_link(skill_lock_file("linked"), top_ / "second-link");
  EXPECT_THROW(lock_skill(root_, "linked"), PermissionError);
}

// A peer that removes the lock file's name right after each open: the taker opens the name
// again a few times at once, then at the pace of a wait, and the wait ends with the time-out
// and nothing changed.
TEST_F(StagingTest, LockNameRemovedAfterEveryOpenIsRetriedAtThePaceOfTheWait) {
  put(dest_ / "SKILL.md", "old");
  set_install_lock_timeout(std::chrono::milliseconds(300));
  const fs::path lock = skill_lock_file("zem-auth");
  std::atomic<int> opens{0};
  fstat_trap::arm(
      lock.filename(), [&] { opens += ::unlink(lock.c_str()) == 0 ? 1 : 0; }, /*every_time=*/true);
  EXPECT_THROW(lock_skill(root_, "zem-auth"), TimeoutError);
  fstat_trap::disarm();
  // Unpaced, a 300 ms wait opens it tens of thousands of times.
  EXPECT_GE(opens, 2);
  EXPECT_LE(opens, 40);
  EXPECT_EQ(read_file(dest_ / "SKILL.md"), "old");
  EXPECT_THAT(entries(root_), ElementsAre("zem-auth"));
  EXPECT_THAT(entries(staging_), IsEmpty());
}

// Takers of one skill's lock in several processes and threads, with sweeps running: no take
// fails, and no two hold the lock at once.
TEST_F(StagingTest, ManyTakersAndSweepsNeitherFailNorShareTheLock) {
  const fs::path holder = top_ / "holder";
  const auto take_and_sweep = [&](int) {
    std::mutex mu;
    std::string failure;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        try {
          for (int i = 0; i < 300; ++i) {
            {
              SkillLock lock = lock_skill(root_, "zem-auth");
              const int fd = ::open(holder.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
              if (fd < 0) throw Error("two holders at once");
              ::close(fd);
              ::unlink(holder.c_str());
            }
            if ((i + t) % 2 == 0) sweep_staging(root_);
          }
        } catch (const std::exception& e) {
          const std::lock_guard guard(mu);
          failure = e.what();
        }
      });
    }
    for (auto& th : threads) th.join();
    if (!failure.empty()) throw Error(failure);
  };
  EXPECT_TRUE(quorix::testing::in_processes(4, take_and_sweep));
  EXPECT_THAT(entries(staging_), IsEmpty());
}

TEST_F(StagingTest, SweepPutsBackOnlyWhatAnInstallRecordedAsTheSkills) {
  // What a two-step swap that died between its renames leaves: the old folder aside, the new
  // one complete, an unheld lock file holding the skill's name.
  put(staging_ / "old-AbC123" / "SKILL.md", "old");
  put(staging_ / "tmp-AbC123" / "SKILL.md", "new");
  put(staging_ / "tmp-AbC123.lock", "zem-auth");
  // A skill that is in place, with an aside that died while being removed.
  put(root_ / "other" / "SKILL.md", "current");
  put(staging_ / "old-XyZ789" / "SKILL.md", "older");
  put(staging_ / "tmp-XyZ789.lock", "other");
  // Aside folders without a record, or with one that names no skill, are never moved.
  put(staging_ / "old-Nop123" / "SKILL.md", "?");
  put(staging_ / "old-Bad123" / "SKILL.md", "?");
  put(staging_ / "tmp-Bad123.lock", "../escape");
  // Names of other kinds in the staging folder stay.
  put(staging_ / "tmp-notes", "mine");
  put(staging_ / "old-AbC123x" / "f", "mine");
  // Entries of the central folder are skills, whatever their names: as older installs named
  // their temporaries, or as a marketplace skill may be named.
  put(root_ / ".zem-auth.tmp-AbC123" / "SKILL.md", "skill");
  put(root_ / ".bar.old-ABC123" / "SKILL.md", "skill");
  put(root_ / ".bar.tmp-ABC123.lock", "");
  sweep_staging(root_);
  EXPECT_EQ(read_file(dest_ / "SKILL.md"), "old");
  EXPECT_EQ(read_file(root_ / "other" / "SKILL.md"), "current");
  EXPECT_THAT(entries(root_), ElementsAre(".bar.old-ABC123", ".bar.tmp-ABC123.lock",
                                          ".zem-auth.tmp-AbC123", "other", "zem-auth"));
  EXPECT_THAT(entries(staging_), ElementsAre("old-AbC123x", "tmp-notes"));
  EXPECT_FALSE(fs::exists(top_ / "escape"));
}

TEST_F(StagingTest, SweepWaitsForTheSkillsInstallBeforePuttingItsFolderBack) {
  put(staging_ / "old-AbC123" / "SKILL.md", "old");
  put(staging_ / "tmp-AbC123.lock", "zem-auth");
  {
    LockOnAnotherThread install(root_, "zem-auth");
    sweep_staging(root_);
    EXPECT_FALSE(fs::exists(dest_));
    EXPECT_TRUE(fs::exists(staging_ / "old-AbC123" / "SKILL.md"));
  }
  sweep_staging(root_);
  EXPECT_EQ(read_file(dest_ / "SKILL.md"), "old");
  EXPECT_THAT(entries(staging_), IsEmpty());
}

// Root may use any entry, so a sweep checks who owns what it finds.
TEST_F(StagingTest, SweepLeavesOtherUsersEntriesAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's entries";
  const auto give_away = [](const fs::path& p) {
    ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0) << p;
  };
  // Their aside folder with our record naming a missing skill.
  put(staging_ / "old-Thr001" / "SKILL.md", "theirs");
  give_away(staging_ / "old-Thr001");
  put(staging_ / "tmp-Thr001.lock", "zem-auth");
  // Our aside folder with their record, and with a record that has a second link.
  put(staging_ / "old-Thr002" / "SKILL.md", "planted");
  put(staging_ / "tmp-Thr002.lock", "zem-auth");
  give_away(staging_ / "tmp-Thr002.lock");
  put(staging_ / "old-Linked" / "SKILL.md", "planted");
  put(staging_ / "tmp-Linked.lock", "zem-auth");
  fs::create_hard_link(staging_ / "tmp-Linked.lock", top_ / "second-link");
  // Their build folder and their install lock.
  put(staging_ / "tmp-Thr003" / "f", "theirs");
  give_away(staging_ / "tmp-Thr003");
  put(skill_lock_file("theirs"), "");
  give_away(skill_lock_file("theirs"));
  sweep_staging(root_);
  EXPECT_THAT(entries(root_), IsEmpty());
  EXPECT_THAT(entries(staging_), ElementsAre("old-Linked", "old-Thr001", "old-Thr002",
                                             skill_lock_file("theirs").filename().string(),
                                             "tmp-Linked.lock", "tmp-Thr002.lock", "tmp-Thr003"));
  EXPECT_EQ(read_file(staging_ / "old-Thr001" / "SKILL.md"), "theirs");
}

TEST_F(StagingTest, HeldFoldersStayUntilReleased) {
  fs::path path, lock;
  {
    HeldDir held = make_staging(root_);
    path = held.path();
    lock = path.string() + ".lock";
    put(path / "zem-auth" / "SKILL.md", "copy");
    EXPECT_TRUE(fs::exists(lock));
    // Held by this process: no sweep takes it.
    sweep_staging(root_);
    EXPECT_TRUE(fs::exists(path / "zem-auth" / "SKILL.md"));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(lock));
  // A folder whose lock file is gone, and a lone lock file: both go.
  put(staging_ / "tmp-Q1w2E3" / "f", "left");
  put(staging_ / "tmp-R4t5Y6.lock", "");
  sweep_staging(root_);
  EXPECT_THAT(entries(staging_), IsEmpty());
}

TEST_F(StagingTest, StagingFolderSitsBesideTheRealCentralFolderAndIsNeverALink) {
  // A central folder reached through a link stages beside the folder itself, on its file
  // system.
  const fs::path link = top_ / "linked";
  fs::create_directory_symlink(root_, link);
  EXPECT_EQ(staging_dir(link), staging_);
  {
    HeldDir held = make_staging(link);
    EXPECT_EQ(held.path().parent_path(), staging_);
  }
  // A link standing where the staging folder goes is refused and never followed.
  fs::remove_all(staging_);
  const fs::path elsewhere = top_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, staging_);
  EXPECT_THROW(make_staging(root_), OSError);
  put(elsewhere / "tmp-AbC123.lock", "zem-auth");
  put(elsewhere / "old-AbC123" / "SKILL.md", "planted");
  sweep_staging(root_);
  EXPECT_THAT(entries(elsewhere), ElementsAre("old-AbC123", "tmp-AbC123.lock"));
  EXPECT_THAT(entries(root_), IsEmpty());
}

}  // namespace
}  // namespace quorix::skills::detail::staging
