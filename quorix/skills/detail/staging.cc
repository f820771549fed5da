#include "quorix/skills/detail/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "quorix/core/digest.h"
#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/random.h"
#include "quorix/core/text.h"
#include "quorix/skills/detail/fs_util.h"
#include "quorix/skills/detail/staging_internal.h"

namespace quorix::skills::detail::staging {
using namespace internal;
namespace {

constexpr std::size_t kSuffixLength = 6;
constexpr std::string_view kBuilding = "tmp-";
constexpr std::string_view kSkillLock = "skill-";
constexpr std::size_t kDigestHexLength = 64;
// A record longer than any file name is no record.
constexpr std::size_t kMaxRecordBytes = 1024;

// Retries at once for a lock file that lost its name, before they are paced like a wait.
constexpr int kQuickRetries = 3;

std::atomic<bool> refuse_rename_flags{false};
std::atomic<int> renames_before_fault{0};
std::atomic<int> renames_faulted{0};
std::atomic<int> rename_fault{0};
std::mutex step_hook_mu;
std::function<void(std::string_view)> step_hook;
std::atomic<long long> lock_timeout_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(INSTALL_LOCK_TIMEOUT).count()};

// The install locks this thread holds, by device and inode of their lock files.
using LockKey = std::pair<dev_t, ino_t>;
thread_local std::set<LockKey> held_skill_locks;

// True, with errno set, when the test seam fails this rename.
bool rename_faulted() {
  if (const int err = rename_fault.load();
      err != 0 && renames_before_fault.fetch_sub(1) <= 0 && renames_faulted.fetch_sub(1) > 0) {
    errno = err;
    return true;
  }
  return false;
}

// renameat(2), failing as the test seam asks.
int plain_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (rename_faulted()) return -1;
  return ::renameat(from_dir, from, to_dir, to);
}

int plain_rename(const fs::path& from, const fs::path& to) {
  return plain_renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

int rename_with_flags(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (refuse_rename_flags.load()) {
    errno = EINVAL;
    return -1;
  }
  if (rename_faulted()) return -1;
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

// The errors of a file system (or kernel) that does not know a rename flag.
bool flag_unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (unsigned char b : core::random::bytes(kSuffixLength)) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

bool is_suffix(std::string_view s) {
  if (s.size() != kSuffixLength) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// True when the open file `fd` is still the one at `name` in `dirfd` (shown as `dir`): a sweep
// may have removed the name between opening and locking. A file without links is gone, even
// while a lookup of its name still finds it: the kernel drops the count before the name. A
// name gone is an answer; other failures of the look throw.
bool still_named(int fd, int dirfd, const fs::path& dir, const std::string& name) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0) throw_os(errno, "cannot stat", dir / name);
  if (::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    throw_os(errno, "cannot stat", dir / name);
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino && held.st_nlink > 0 &&
         named.st_nlink > 0;
}

// An flock on `fd` without waiting: 1 taken, 0 held by another, -1 no such locks here.
int try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
    if (errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return -1;
  }
}

// A lock file fit to use: a regular file of this user with one link.
bool fit_lock_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Opens the existing lock file `name` of the staging folder `staging_fd` (shown as `dir`),
// never waiting and never through a link; -1 when it is gone or is not one fit to use (another
// kind of entry, or a file whose links are gone as its holder lets go). Other failures throw.
int open_lock_file(int staging_fd, const fs::path& dir, const std::string& name) {
  int fd;
  do {
    fd = ::openat(staging_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == ENODEV) {
      return -1;
    }
    throw_os(errno, "cannot open", dir / name);
  }
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os(errno, "cannot stat", dir / name);
  if (!fit_lock_file(st)) return -1;
  closer.fd = -1;
  return fd;
}

// An entry of a folder that belongs to this user: its name and whether it is a regular file.
struct OwnEntry {
  std::string name;
  bool regular;
};

// The entries of the folder `dirfd` (shown as `dir`) that belong to this user. An entry gone
// meanwhile is left out; a folder that cannot be listed, or an entry that cannot be looked at,
// throws.
std::vector<OwnEntry> own_entries(int dirfd, const fs::path& dir) {
  std::vector<OwnEntry> out;
  const int listing = open_dir(dirfd, ".");
  if (listing < 0) throw_os(errno, "cannot list folder", dir);
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    const int err = errno;
    ::close(listing);
    throw_os(err, "cannot list folder", dir);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) throw_os(errno, "cannot list folder", dir);
      return out;
    }
    struct stat st;
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw_os(errno, "cannot stat", dir / e->d_name);
    }
    if (st.st_uid == ::geteuid()) out.push_back({e->d_name, S_ISREG(st.st_mode)});
  }
}

// For "tmp-XXXXXX", "tmp-XXXXXX.lock" and "old-XXXXXX": XXXXXX.
std::optional<std::string> held_suffix(std::string_view name) {
  bool lock = false;
  if (name.size() > kLockExt.size() && name.ends_with(kLockExt)) {
    name.remove_suffix(kLockExt.size());
    lock = true;
  }
  if (name.size() != kBuilding.size() + kSuffixLength) return std::nullopt;
  const std::string_view kind = name.substr(0, kBuilding.size());
  const std::string_view suffix = name.substr(kBuilding.size());
  if (!is_suffix(suffix) || !(kind == kBuilding || (kind == kAside && !lock))) return std::nullopt;
  return std::string(suffix);
}

// True for "skill-<64 lower-case hex digits>.lock", the name of an install lock.
bool is_skill_lock_name(std::string_view name) {
  if (name.size() != kSkillLock.size() + kDigestHexLength + kLockExt.size() ||
      !name.starts_with(kSkillLock) || !name.ends_with(kLockExt)) {
    return false;
  }
  return std::all_of(name.begin() + kSkillLock.size(), name.end() - kLockExt.size(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string skill_lock_name(std::string_view skill) {
  return std::string(kSkillLock) + core::digest::sha256_hex(skill) + std::string(kLockExt);
}

// What an install wrote into its lock file before moving a skill's folder aside or copying it
// there: the skill's name, whether the aside folder is a copy of the installed folder that is to
// go back under that name, and whether the installed folder's removal may be under way.
struct Record {
  std::string skill;
  bool replace = false;
  bool removal = false;

  bool operator==(const Record&) const = default;
};

// The record in the lock file `lock_fd` (shown as `lock`); nullopt for none (an empty or
// cleared file, or one that holds no record). A read that fails throws.
std::optional<Record> read_record(int lock_fd, const fs::path& lock) {
  std::string text(kMaxRecordBytes + 1, '\0');
  ssize_t n;
  do {
    n = ::pread(lock_fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw_os(errno, "cannot read", lock);
  if (n == 0 || static_cast<std::size_t>(n) > kMaxRecordBytes) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  Record record;
  record.removal = text.ends_with(kRemovalMark);
  record.replace = record.removal || text.ends_with(kReplaceMark);
  if (record.replace) text.resize(text.size() - kReplaceMark.size());
  if (!is_plain_skill_name(text)) return std::nullopt;
  record.skill = std::move(text);
  return record;
}

// Fails for a staging folder that cannot be used, naming it, saying why and what the user must
// change.
[[noreturn]] void refuse_staging(int err, const fs::path& dir, const std::string& why,
                                 const std::string& remedy) {
  throw_error(err, "无法使用技能安装的暂存目录 '" + dir.string() + "'（" + why +
                       "）。安装把临时文件放在中央技能目录旁的这个目录中：" + remedy);
}

constexpr std::string_view kMoveIt =
    "请移走它，或用 QUORIX_CENTRAL_SKILLS_DIR 把中央技能目录设到别处";

// Fails for a staging folder `dir` from which no folder can be renamed into `central_root`: on
// another file system, or a central folder mounted on its own (a bind mount of the same file
// system too).
[[noreturn]] void refuse_other_mount(const fs::path& dir, const fs::path& central_root) {
  refuse_staging(EXDEV, dir,
                 "它与中央技能目录 '" + central_root.string() + "' 不在同一个文件系统或挂载点上",
                 "中央技能目录不能是单独的挂载点，请用 QUORIX_CENTRAL_SKILLS_DIR "
                 "把它设到别处");
}

// The ID of the mount that `path` (links followed) lies on; nullopt when the kernel does not
// tell.
std::optional<std::uint64_t> mount_id(const fs::path& path) {
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx) != 0 ||
      (stx.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  return stx.stx_mnt_id;
}

// True when the staging folder `dir` and the central folder `central_root` are known to lie on
// one mount. A rename between them that fails with EXDEV then concerns the folder moved, not
// the place: an overlay file system does not rename a folder of its lower layer.
bool same_mount(const fs::path& dir, const fs::path& central_root) {
  const auto a = mount_id(dir), b = mount_id(central_root);
  return a && b && *a == *b;
}

// Fails the move of a folder between the staging folder `dir` and `dest`, an entry of the
// central folder, that the kernel refused with `err`.
[[noreturn]] void fail_move(int err, std::string_view what, const fs::path& dir,
                            const fs::path& dest) {
  if (err == EXDEV && !same_mount(dir, dest.parent_path())) {
    refuse_other_mount(dir, dest.parent_path());
  }
  throw_os(err, what, dest);
}

// The staging folder of `central_root`, checked to be a folder of this user (not a link) on
// the file system of `central_root`, and set back to 0700 when open to others; made 0700 when
// missing and `make` is set. Returns its open descriptor, or -1 when it is missing and not
// made.
int open_staging(const fs::path& central_root, const fs::path& dir, bool make) {
  if (make && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    refuse_staging(errno, dir, std::strerror(errno),
                   "请让当前用户可以在 '" + dir.parent_path().string() +
                       "' 中创建文件夹，或用 QUORIX_CENTRAL_SKILLS_DIR "
                       "把中央技能目录设到当前用户可写的文件夹中");
  }
  const int fd = open_dir(AT_FDCWD, dir.c_str(), O_NOFOLLOW);
  if (fd < 0) {
    if (!make && errno == ENOENT) return -1;
    if (errno == ELOOP || errno == ENOTDIR) {
      refuse_staging(errno, dir, "它不是文件夹，或是一个链接", std::string(kMoveIt));
    }
    throw_os(errno, "cannot open folder", dir);
  }
  FdCloser closer{fd};
  struct stat own, central;
  if (::fstat(fd, &own) != 0) throw_os(errno, "cannot stat", dir);
  if (own.st_uid != ::geteuid()) {
    refuse_staging(EPERM, dir, "它属于另一个用户", std::string(kMoveIt));
  }
  if (::stat(central_root.c_str(), &central) != 0) throw_os(errno, "cannot stat", central_root);
  if (own.st_dev != central.st_dev) refuse_other_mount(dir, central_root);
  if ((own.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    throw_os(errno, "cannot set mode", dir);
  }
  closer.fd = -1;
  return fd;
}

}  // namespace

namespace internal {

int open_dir(int at, const char* path, int flags) {
  int fd;
  do {
    fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Entry entry_at(int dirfd, const fs::path& dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Entry::missing;
    throw_os(errno, "cannot stat", dir / name);
  }
  if (st.st_uid != ::geteuid()) return Entry::foreign;
  return S_ISDIR(st.st_mode) ? Entry::own_folder : Entry::own_other;
}

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (rename_with_flags(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (!flag_unsupported(errno)) return -1;
  return plain_renameat(from_dir, from, to_dir, to);
}

void replace_step(std::string_view step) {
  std::function<void(std::string_view)> hook;
  {
    const std::lock_guard guard(step_hook_mu);
    hook = step_hook;
  }
  if (hook) hook(step);
}

void write_record(int lock_fd, const std::string& name, const fs::path& lock) {
  std::size_t done = 0;
  while (done < name.size()) {
    const ssize_t w =
        ::pwrite(lock_fd, name.data() + done, name.size() - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw_os(errno, "cannot write", lock);
    done += static_cast<std::size_t>(w);
  }
  if (::ftruncate(lock_fd, static_cast<off_t>(name.size())) != 0 || ::fdatasync(lock_fd) != 0) {
    throw_os(errno, "cannot write", lock);
  }
}

}  // namespace internal

// Makes SkillLock values, which only this file may.
class SkillLockAccess {
 public:
  static SkillLock nested() { return SkillLock(); }
  // True for a lock taken by this call, not again by its holder.
  static bool taken_here(const SkillLock& lock) { return lock.fd_ >= 0; }
  static SkillLock held(int fd, const fs::path& path, const struct stat& st) {
    SkillLock lock;
    lock.fd_ = fd;
    lock.path_ = path;
    lock.dev_ = st.st_dev;
    lock.ino_ = st.st_ino;
    held_skill_locks.insert({st.st_dev, st.st_ino});
    return lock;
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// The end of a wait for an install lock that starts now.
Clock::time_point lock_deadline() {
  return Clock::now() + std::chrono::milliseconds(lock_timeout_ms.load());
}

// The first pause of a wait, and the longest.
constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause{100};

// Takes the install lock of `skill` in the open staging folder `staging_fd` (shown as `dir`):
// at once when this thread holds it already; else waiting for another holder until `deadline`
// (TimeoutError), or, without `wait`, not at all (nullopt).
std::optional<SkillLock> take_skill_lock(int staging_fd, const fs::path& dir,
                                         std::string_view skill, bool wait,
                                         Clock::time_point deadline = lock_deadline()) {
  const std::string name = skill_lock_name(skill);
  const fs::path path = dir / name;
  std::chrono::milliseconds pause = kFirstPause;
  int moved_in_a_row = 0;
  for (;;) {
    int fd;
    do {
      fd = ::openat(staging_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os(errno, "cannot open lock file", path);
    FdCloser closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) throw_os(errno, "cannot stat", path);
    // The file loses its name whenever its holder lets go or a sweep finds it unheld, also
    // between the open and here: then the name has moved on, and the next file is tried (a
    // file whose removal is under way has no links, yet its name may still lead to it).
    bool moved = false;
    if (!fit_lock_file(st)) {
      if (still_named(fd, staging_fd, dir, name)) {
        throw_os(EPERM, "not a lock file of this user", path);
      }
      moved = true;
    } else if (held_skill_locks.count({st.st_dev, st.st_ino}) > 0) {
      return SkillLockAccess::nested();
    } else {
      const int got = try_lock(fd);
      if (got < 0) throw_os(errno, "cannot lock", path);
      if (got == 1) {
        if (still_named(fd, staging_fd, dir, name)) {
          closer.fd = -1;
          return SkillLockAccess::held(fd, path, st);
        }
        moved = true;  // let go and removed meanwhile: the next holder makes it anew
      }
    }
    if (!moved && !wait) return std::nullopt;
    const auto now = Clock::now();
    if (now >= deadline) {
      throw TimeoutError("等待技能 " + core::text::quote_repr(skill) +
                         " 的另一个安装结束超时；本次安装未做任何更改，请稍后重试");
    }
    // A name that moves on again and again (removed right after each open) is opened again at
    // once a few times, then at the pace of a wait.
    moved_in_a_row = moved ? moved_in_a_row + 1 : 0;
    if (moved && moved_in_a_row <= kQuickRetries) continue;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
}

// Puts back or removes the aside folder of the stale held folder "tmp-<suffix>" (whose lock
// file `lock_fd` this sweep holds), then removes that folder. An aside folder recorded as a
// skill is put back under that skill's install lock; while another install holds it, nothing
// is done and false is returned. The record is acted on only as it stands once that lock is
// held: one that another has settled meanwhile (the lock file no longer named, the record or
// the copy gone) is left alone, and false is returned. A copy recorded of the skill's folder
// goes back as restore_copy puts it, once the held folder has gone; when it cannot, it (or what
// is left of it) stays with its record.
// Entries of other users are left alone.
bool clean_stale(int staging_fd, const fs::path& staging, int central_fd,
                 const fs::path& central_root, int lock_fd, const std::string& suffix) {
  const std::string aside = std::string(kAside) + suffix;
  const std::string lock = std::string(kBuilding) + suffix + std::string(kLockExt);
  const std::string building = std::string(kBuilding) + suffix;
  const auto remove_building = [&] {
    if (entry_at(staging_fd, staging, building) != Entry::foreign) {
      core::files::remove_tree(staging / building);
    }
  };
  if (entry_at(staging_fd, staging, aside) == Entry::own_folder) {
    bool back = false;
    if (const auto record = read_record(lock_fd, staging / lock)) {
      const std::string& skill = record->skill;
      const auto skill_lock = take_skill_lock(staging_fd, staging, skill, /*wait=*/false);
      if (!skill_lock) return false;
      const auto now = read_record(lock_fd, staging / lock);
      if (now != record || !still_named(lock_fd, staging_fd, staging, lock) ||
          entry_at(staging_fd, staging, aside) != Entry::own_folder) {
        return false;
      }
      if (record->replace) {
        // The install died while the installed folder was removed, or just before or after: the
        // copy goes back, once the new folder has freed its room.
        try {
          remove_building();
        } catch (const Error&) {
          // Tried again below; the put-back may do without its room.
        }
        restore_copy(staging_fd, staging, central_fd, central_root, aside, skill, record->removal);
        back = true;
      } else {
        back = rename_no_replace(staging_fd, aside.c_str(), central_fd, skill.c_str()) == 0;
        // Kept for the next sweep unless the skill stands in place again.
        if (!back && errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR) {
          throw_os(errno, "cannot put folder back", staging / aside);
        }
      }
    }
    if (!back) core::files::remove_tree(staging / aside);
  }
  remove_building();
  return true;
}

// Fails the install of `skill` whose settle could not look through the staging folder
// `staging` for a replace that did not finish (`cause`): nothing has changed.
[[noreturn]] void settle_unseen(const OSError& cause, const fs::path& staging,
                                const std::string& skill) {
  throw_error(cause.code() != 0 ? cause.code() : EIO,
              "无法确认技能 " + core::text::quote_repr(skill) +
                  " 之前的安装是否都已完成：查看暂存目录 '" + staging.string() + "' 时出错（" +
                  cause.what() + "）。本次安装没有做任何更改；原因消除后请重试");
}

// Settles what installs of `skill` that did not finish left, for the holder of its install
// lock: a copy of the skill's folder recorded by a replace is put back, as a sweep does. A record
// that another sweep holds for a moment is waited for until `deadline`. Throws, saying where the
// copy is kept and why it could not be put back, when that fails (for a cause known beforehand with
// nothing more removed); and, naming the staging folder, when the staging folder cannot be listed
// or one of its lock files cannot be opened, looked at or read: an install never goes on past a
// record it did not see.
void settle_replaced(int staging_fd, const fs::path& staging, const fs::path& central_root,
                     const std::string& skill, Clock::time_point deadline) {
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    std::optional<fs::path> held_copy;
    std::vector<OwnEntry> entries;
    try {
      entries = own_entries(staging_fd, staging);
    } catch (const OSError& e) {
      settle_unseen(e, staging, skill);
    }
    for (const auto& [name, regular] : entries) {
      const auto suffix = held_suffix(name);
      if (!regular || !suffix || !name.ends_with(kLockExt)) continue;
      const fs::path copy = staging / (std::string(kAside) + *suffix);
      FdCloser closer{-1};
      try {
        closer.fd = open_lock_file(staging_fd, staging, name);
        if (closer.fd < 0) continue;  // gone, or no lock file
        const auto record = read_record(closer.fd, staging / name);
        if (!record || !record->replace || record->skill != skill) continue;
        const int got = try_lock(closer.fd);
        if (got < 0) throw_os(errno, "cannot lock", staging / name);
        if (got == 0) {
          held_copy = copy;  // a sweep that lets go once it finds the skill locked
          continue;
        }
        if (!still_named(closer.fd, staging_fd, staging, name)) continue;  // settled meanwhile
      } catch (const OSError& e) {
        settle_unseen(e, staging, skill);
      }
      const int central_fd = open_dir(AT_FDCWD, central_root.c_str());
      if (central_fd < 0) throw_os(errno, "cannot open folder", central_root);
      const FdCloser central_closer{central_fd};
      try {
        // This thread holds the skill's lock, which the sweep's clean-up takes again at once.
        if (!clean_stale(staging_fd, staging, central_fd, central_root, closer.fd, *suffix)) {
          continue;
        }
      } catch (const OSError& e) {
        throw_error(e.code() != 0 ? e.code() : EIO,
                    "技能 " + core::text::quote_repr(skill) +
                        " 之前的一次安装没有完成，已安装版本的副本（或其余文件）保存在 '" +
                        copy.string() + "'，但无法把它放回原处（" + e.what() +
                        "）。本次安装没有继续；原因消除后再次安装，就会先把它放回原处");
      }
      ::unlinkat(staging_fd, name.c_str(), 0);
    }
    if (!held_copy) return;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      throw TimeoutError("技能 " + core::text::quote_repr(skill) +
                         " 之前的一次安装没有完成，已安装版本的副本（或其余文件）保存在 '" +
                         held_copy->string() +
                         "'，但另一个进程一直占用着它的记录，无法把它放回原处。"
                         "本次安装没有继续，请稍后重试");
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
    pause = std::min(pause * 2, kLongestPause);
  }
}

// Removes the install lock file `name` when no one holds it.
void remove_unheld_skill_lock(int staging_fd, const fs::path& dir, const std::string& name) {
  const int fd = open_lock_file(staging_fd, dir, name);
  if (fd < 0) return;
  const FdCloser closer{fd};
  // Removed while held, as a holder does when it lets go.
  if (try_lock(fd) == 1 && still_named(fd, staging_fd, dir, name)) {
    ::unlinkat(staging_fd, name.c_str(), 0);
  }
}

}  // namespace

SkillLock::SkillLock(SkillLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      dev_(other.dev_),
      ino_(other.ino_) {}

SkillLock::~SkillLock() {
  if (fd_ < 0) return;
  // Removed while still held: a waiter that opened it then finds it gone and opens the next.
  struct stat named;
  if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == dev_ && named.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
  held_skill_locks.erase({dev_, ino_});
  ::close(fd_);
}

SkillLock lock_skill(const fs::path& central_root, std::string_view skill_name) {
  core::files::make_dirs(central_root);
  const fs::path dir = staging_dir(central_root);
  const FdCloser closer{open_staging(central_root, dir, /*make=*/true)};
  const auto deadline = lock_deadline();
  SkillLock lock = std::move(*take_skill_lock(closer.fd, dir, skill_name, /*wait=*/true, deadline));
  // Its holder settles what an earlier install of the skill left unfinished, before any more.
  if (SkillLockAccess::taken_here(lock)) {
    settle_replaced(closer.fd, dir, central_root, std::string(skill_name), deadline);
  }
  return lock;
}

HeldDir::HeldDir(const fs::path& parent, std::string_view stem) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string suffix = random_suffix();
    const fs::path path = parent / (std::string(stem) + suffix);
    const fs::path lock = path.string() + std::string(kLockExt);
    int fd;
    do {
      fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw_os(errno, "cannot create lock file", lock);
    }
    FdCloser closer{fd};
    // Where the file system has no flock, the folder is made unheld: sweeps then leave it.
    const int locked = try_lock(fd);
    if (locked == 0 || !still_named(fd, AT_FDCWD, fs::path(), lock.string())) {
      continue;  // a sweep looked at the new name first; it removes the lock file
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
      const int err = errno;
      ::unlink(lock.c_str());
      if (err == EEXIST) continue;
      throw_os(err, "cannot create folder", path);
    }
    path_ = path;
    suffix_ = suffix;
    lock_fd_ = std::exchange(closer.fd, -1);
    return;
  }
  throw_os(EEXIST, "cannot create a temporary folder", parent);
}

HeldDir::~HeldDir() {
  try {
    remove();
  } catch (const Error&) {
    // Left for a later sweep.
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void HeldDir::remove() {
  if (lock_fd_ < 0) return;
  core::files::remove_tree(path_);
  const fs::path lock = path_.string() + std::string(kLockExt);
  // An aside folder that is still there (its put-back failed) keeps the lock file: it holds
  // the record by which a sweep puts that folder back.
  const fs::path aside = path_.parent_path() / (std::string(kAside) + suffix_);
  struct stat st;
  const bool aside_left = ::lstat(aside.c_str(), &st) == 0 || errno != ENOENT;
  if (!aside_left && ::unlink(lock.c_str()) != 0 && errno != ENOENT) {
    throw_os(errno, "cannot remove", lock);
  }
  ::close(lock_fd_);
  lock_fd_ = -1;
}

fs::path staging_dir(const fs::path& central_root) {
  const fs::path real = core::files::real_path(central_root);
  if (!real.has_parent_path() || real.filename().empty() || real == real.root_path()) {
    throw_os(EINVAL, "the central skills folder has no parent folder for its staging folder",
             central_root);
  }
  return real.parent_path() / ("." + real.filename().string() + ".staging");
}

HeldDir make_staging(const fs::path& central_root) {
  const fs::path dir = staging_dir(central_root);
  ::close(open_staging(central_root, dir, /*make=*/true));
  return HeldDir(dir, kBuilding);
}

void put_in_place(HeldDir& staging, const fs::path& dest) {
  const fs::path& from = staging.path();
  const fs::path dir = from.parent_path();
  struct stat st;
  if (::lstat(dest.c_str(), &st) != 0) {
    if (errno != ENOENT) throw_os(errno, "cannot stat", dest);
    if (rename_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str()) != 0) {
      fail_move(errno, "cannot move folder into place", dir, dest);
    }
    return;
  }
  if (S_ISLNK(st.st_mode)) throw_os(ELOOP, "cannot replace a folder through a link", dest);
  if (!S_ISDIR(st.st_mode)) throw_os(ENOTDIR, "cannot replace", dest);
  // A folder that cannot be renamed on this mount is replaced by way of a copy.
  const auto unmovable = [&](int err) {
    return err == EXDEV && same_mount(dir, dest.parent_path());
  };
  if (rename_with_flags(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
    core::files::remove_tree(from);  // now the old folder
    return;
  }
  const int err = errno;
  if (unmovable(err)) return replace_by_copy(from, staging.suffix(), staging.lock_fd_, dest);
  if (!flag_unsupported(err)) fail_move(err, "cannot replace folder", dir, dest);

  write_record(staging.lock_fd_, dest.filename().string(), from.string() + std::string(kLockExt));
  const fs::path aside = dir / (std::string(kAside) + staging.suffix());
  if (plain_rename(dest, aside) != 0) {
    if (unmovable(errno)) return replace_by_copy(from, staging.suffix(), staging.lock_fd_, dest);
    fail_move(errno, "cannot move folder aside", dir, dest);
  }
  if (plain_rename(from, dest) != 0) {
    const int in_err = errno;
    // Put back; should that fail too, the aside folder and its record stay for a sweep.
    plain_rename(aside, dest);
    fail_move(in_err, "cannot move folder into place", dir, dest);
  }
  // The old folder is deleted under the building name, which a sweep never puts back.
  const fs::path& doomed = plain_rename(aside, from) == 0 ? from : aside;
  core::files::remove_tree(doomed);
}

void sweep_staging(const fs::path& central_root) {
  try {
    const int central_fd = open_dir(AT_FDCWD, central_root.c_str());
    if (central_fd < 0) return;
    const FdCloser central_closer{central_fd};
    const fs::path dir = staging_dir(central_root);
    const int staging_fd = open_staging(central_root, dir, /*make=*/false);
    if (staging_fd < 0) return;
    const FdCloser staging_closer{staging_fd};
    std::set<std::string> suffixes;
    std::vector<std::string> skill_locks;
    for (auto& [name, regular] : own_entries(staging_fd, dir)) {
      if (auto suffix = held_suffix(name)) {
        suffixes.insert(std::move(*suffix));
      } else if (is_skill_lock_name(name)) {
        skill_locks.push_back(std::move(name));
      }
    }
    for (const auto& suffix : suffixes) {
      // A lock file that is missing (removed by hand) is made for the time of the clean-up,
      // so that no new install takes the name meanwhile.
      const std::string lock = std::string(kBuilding) + suffix + std::string(kLockExt);
      int fd;
      do {
        fd = ::openat(staging_fd, lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) continue;
      const FdCloser closer{fd};
      struct stat st;
      if (::fstat(fd, &st) != 0 || !fit_lock_file(st)) continue;
      try {
        if (try_lock(fd) != 1 || !still_named(fd, staging_fd, dir, lock)) continue;
        if (clean_stale(staging_fd, dir, central_fd, central_root, fd, suffix)) {
          ::unlinkat(staging_fd, lock.c_str(), 0);
        }
      } catch (const Error&) {
        // What stays is left for the next sweep.
      }
    }
    for (const auto& name : skill_locks) remove_unheld_skill_lock(staging_fd, dir, name);
  } catch (const Error&) {
  }
}

void set_rename_flags_refused(bool refused) { refuse_rename_flags.store(refused); }

void fail_renames_after(int succeeding, int err, int failing) {
  renames_before_fault.store(succeeding);
  renames_faulted.store(failing);
  rename_fault.store(err);
}

void set_replace_step_hook(std::function<void(std::string_view step)> hook) {
  const std::lock_guard guard(step_hook_mu);
  step_hook = std::move(hook);
}

void set_install_lock_timeout(std::chrono::milliseconds timeout) {
  lock_timeout_ms.store(timeout.count());
}

}  // namespace quorix::skills::detail::staging
