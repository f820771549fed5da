#include "quorix/skills/detail/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/random.h"
#include "quorix/skills/detail/fs_util.h"

namespace quorix::skills::detail::staging {
namespace {

constexpr std::size_t kSuffixLength = 6;
constexpr std::string_view kLockExt = ".lock";
constexpr std::string_view kBuilding = "tmp-";
constexpr std::string_view kAside = "old-";
// A record longer than any file name is no record.
constexpr std::size_t kMaxRecordBytes = 1024;

std::atomic<bool> refuse_rename_flags{false};

int rename_with_flags(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (refuse_rename_flags.load()) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

// The errors of a file system (or kernel) that does not know a rename flag.
bool flag_unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

// Renames without replacing what is at `to`; where the flag is unknown, a plain rename (which
// replaces only an empty folder that appeared meanwhile).
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (rename_with_flags(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (!flag_unsupported(errno)) return -1;
  return ::renameat(from_dir, from, to_dir, to);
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

// True when the open file `fd` is still the one at `name` in `dirfd` (a sweep may have
// removed the name between opening and locking).
bool still_named(int fd, int dirfd, const char* name) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// An flock on `fd` without waiting: 1 taken, 0 held by another, -1 no such locks here.
int try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
    if (errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return -1;
  }
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

int open_dir(int at, const char* path, int flags = 0) {
  int fd;
  do {
    fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The names of `dir` that belong to this user, or nothing when it cannot be listed.
std::vector<std::string> own_entries(int dirfd) {
  std::vector<std::string> out;
  const int listing = open_dir(dirfd, ".");
  if (listing < 0) return out;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    struct stat st;
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == ::geteuid()) {
      out.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  return out;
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

bool is_folder_at(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The skill name an install wrote into its lock file before moving that skill's folder
// aside; nullopt when there is none.
std::optional<std::string> read_record(int lock_fd) {
  std::string record(kMaxRecordBytes + 1, '\0');
  ssize_t n;
  do {
    n = ::pread(lock_fd, record.data(), record.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxRecordBytes) return std::nullopt;
  record.resize(static_cast<std::size_t>(n));
  if (!is_plain_skill_name(record)) return std::nullopt;
  return record;
}

// Writes `name` as the record of the held folder whose lock file is `lock_fd`, durably, before
// anything of that skill is moved.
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

// The staging folder of `central_root`, checked to be a folder of this user (not a link) on
// the file system of `central_root`; made 0700 when missing and `make` is set. Returns its
// open descriptor, or -1 (errno set) when it is missing and not made.
int open_staging(const fs::path& central_root, const fs::path& dir, bool make) {
  if (make && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw_os(errno, "cannot create folder", dir);
  }
  const int fd = open_dir(AT_FDCWD, dir.c_str(), O_NOFOLLOW);
  if (fd < 0) {
    if (!make && errno == ENOENT) return -1;
    throw_os(errno, "cannot open folder", dir);
  }
  FdCloser closer{fd};
  struct stat own, central;
  if (::fstat(fd, &own) != 0) throw_os(errno, "cannot stat", dir);
  if (own.st_uid != ::geteuid()) throw_os(EPERM, "staging folder belongs to another user", dir);
  if (::stat(central_root.c_str(), &central) != 0) throw_os(errno, "cannot stat", central_root);
  if (own.st_dev != central.st_dev) {
    throw_os(EXDEV, "the central skills folder is on another file system than its staging folder",
             central_root);
  }
  closer.fd = -1;
  return fd;
}

// Puts back or removes the aside folder of the stale held folder "tmp-<suffix>", then removes
// that folder.
void clean_stale(int staging_fd, const fs::path& staging, int central_fd, int lock_fd,
                 const std::string& suffix) {
  const std::string aside = std::string(kAside) + suffix;
  if (is_folder_at(staging_fd, aside)) {
    const auto skill = read_record(lock_fd);
    bool back = false;
    if (skill) {
      back = rename_no_replace(staging_fd, aside.c_str(), central_fd, skill->c_str()) == 0;
      // Kept for the next sweep unless the skill stands in place again.
      if (!back && errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR) {
        throw_os(errno, "cannot put folder back", staging / aside);
      }
    }
    if (!back) core::files::remove_tree(staging / aside);
  }
  core::files::remove_tree(staging / (std::string(kBuilding) + suffix));
}

}  // namespace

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
    // Where the file system has no flock, the folder is made unheld: sweeps then leave it.
    const int locked = try_lock(fd);
    if (locked == 0 || !still_named(fd, AT_FDCWD, lock.c_str())) {
      ::close(fd);  // a sweep looked at the new name first; it removes the lock file
      continue;
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
      const int err = errno;
      ::unlink(lock.c_str());
      ::close(fd);
      if (err == EEXIST) continue;
      throw_os(err, "cannot create folder", path);
    }
    path_ = path;
    suffix_ = suffix;
    lock_fd_ = fd;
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
  if (::unlink(lock.c_str()) != 0 && errno != ENOENT) throw_os(errno, "cannot remove", lock);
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
  struct stat st;
  if (::lstat(dest.c_str(), &st) != 0) {
    if (errno != ENOENT) throw_os(errno, "cannot stat", dest);
    if (rename_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str()) != 0) {
      throw_os(errno, "cannot move folder into place", dest);
    }
    return;
  }
  if (S_ISLNK(st.st_mode)) throw_os(ELOOP, "cannot replace a folder through a link", dest);
  if (!S_ISDIR(st.st_mode)) throw_os(ENOTDIR, "cannot replace", dest);
  if (rename_with_flags(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
    core::files::remove_tree(from);  // now the old folder
    return;
  }
  const int err = errno;
  if (!flag_unsupported(err)) throw_os(err, "cannot replace folder", dest);

  write_record(staging.lock_fd_, dest.filename().string(), from.string() + std::string(kLockExt));
  const fs::path aside = from.parent_path() / (std::string(kAside) + staging.suffix());
  if (::rename(dest.c_str(), aside.c_str()) != 0) throw_os(errno, "cannot move folder aside", dest);
  if (::rename(from.c_str(), dest.c_str()) != 0) {
    const int in_err = errno;
    // Put back; should that fail too, a sweep puts it back later.
    ::rename(aside.c_str(), dest.c_str());
    throw_os(in_err, "cannot move folder into place", dest);
  }
  // The old folder is deleted under the building name, which a sweep never puts back.
  const fs::path& doomed = ::rename(aside.c_str(), from.c_str()) == 0 ? from : aside;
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
    for (const auto& name : own_entries(staging_fd)) {
      if (auto suffix = held_suffix(name)) suffixes.insert(std::move(*suffix));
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
      if (try_lock(fd) != 1 || !still_named(fd, staging_fd, lock.c_str())) continue;
      try {
        clean_stale(staging_fd, dir, central_fd, fd, suffix);
        ::unlinkat(staging_fd, lock.c_str(), 0);
      } catch (const Error&) {
        // What stays is left for the next sweep.
      }
    }
  } catch (const Error&) {
  }
}

void set_rename_flags_refused(bool refused) { refuse_rename_flags.store(refused); }

}  // namespace quorix::skills::detail::staging
