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
constexpr std::string_view kBuilding = ".tmp-";
constexpr std::string_view kAside = ".old-";

std::atomic<bool> refuse_rename_flags{false};

int rename_with_flags(const fs::path& from, const fs::path& to, unsigned flags) {
  if (refuse_rename_flags.load()) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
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
  ~FdCloser() { ::close(fd); }
};

// Runs `clean` for the held folder `id` of `dir` when no running process holds it, then
// removes its lock file. A missing lock file (older installs made none) is made for the
// time of the clean-up, so that no new install takes the name meanwhile.
template <class Clean>
void when_stale(int dirfd, const std::string& id, Clean&& clean) {
  const std::string lock = id + std::string(kLockExt);
  int fd;
  do {
    fd = ::openat(dirfd, lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  const FdCloser closer{fd};
  if (try_lock(fd) != 1 || !still_named(fd, dirfd, lock.c_str())) return;
  clean();
  ::unlinkat(dirfd, lock.c_str(), 0);
}

// The names of `dir` that belong to this user, or nothing when it cannot be listed.
std::vector<std::string> own_entries(int dirfd) {
  std::vector<std::string> out;
  const int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

std::string_view without_lock_ext(std::string_view name) {
  if (name.size() > kLockExt.size() && name.substr(name.size() - kLockExt.size()) == kLockExt) {
    name.remove_suffix(kLockExt.size());
  }
  return name;
}

// For ".S.tmp-XXXXXX", ".S.old-XXXXXX" and ".S.tmp-XXXXXX.lock": S and XXXXXX.
std::optional<std::pair<std::string, std::string>> parse_staging_name(std::string_view name) {
  const bool lock = without_lock_ext(name).size() != name.size();
  name = without_lock_ext(name);
  const std::size_t tail = kBuilding.size() + kSuffixLength;
  if (name.size() < tail + 2 || name[0] != '.') return std::nullopt;
  const std::string_view kind = name.substr(name.size() - tail, kBuilding.size());
  const std::string_view suffix = name.substr(name.size() - kSuffixLength);
  if (!is_suffix(suffix) || !(kind == kBuilding || (kind == kAside && !lock))) return std::nullopt;
  return std::make_pair(std::string(name.substr(1, name.size() - tail - 1)), std::string(suffix));
}

bool is_folder_at(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool absent_at(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Sweeps `dir`: `id_of(name)` names the held folder that an entry of this user belongs to
// (nullopt: none), and `clean(dirfd, id)` runs for each such folder that no running process
// holds. Failures are swallowed: what stays is left for the next sweep.
template <class IdOf, class Clean>
void sweep(const fs::path& dir, IdOf&& id_of, Clean&& clean) {
  int dirfd;
  do {
    dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dirfd < 0 && errno == EINTR);
  if (dirfd < 0) return;
  const FdCloser closer{dirfd};
  std::set<std::string> ids;
  for (const auto& name : own_entries(dirfd)) {
    if (auto id = id_of(name)) ids.insert(std::move(*id));
  }
  for (const auto& id : ids) {
    try {
      when_stale(dirfd, id, [&] { clean(dirfd, id); });
    } catch (const Error&) {
    }
  }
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

HeldDir make_staging(const fs::path& central_root, const std::string& name) {
  return HeldDir(central_root, "." + name + std::string(kBuilding));
}

void put_in_place(HeldDir& staging, const fs::path& dest) {
  const fs::path& from = staging.path();
  struct stat st;
  if (::lstat(dest.c_str(), &st) != 0) {
    if (errno != ENOENT) throw_os(errno, "cannot stat", dest);
    if (rename_with_flags(from, dest, RENAME_NOREPLACE) == 0) return;
    const int err = errno;
    if (!flag_unsupported(err)) throw_os(err, "cannot move folder into place", dest);
    // A folder that appeared meanwhile is replaced only when empty.
    if (::rename(from.c_str(), dest.c_str()) != 0) {
      throw_os(errno, "cannot move folder into place", dest);
    }
    return;
  }
  if (S_ISLNK(st.st_mode)) throw_os(ELOOP, "cannot replace a folder through a link", dest);
  if (!S_ISDIR(st.st_mode)) throw_os(ENOTDIR, "cannot replace", dest);
  if (rename_with_flags(from, dest, RENAME_EXCHANGE) == 0) {
    core::files::remove_tree(from);  // now the old folder
    return;
  }
  const int err = errno;
  if (!flag_unsupported(err)) throw_os(err, "cannot replace folder", dest);

  const fs::path aside = dest.parent_path() /
                         ("." + dest.filename().string() + std::string(kAside) + staging.suffix());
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
  sweep(
      central_root,
      [](std::string_view name) -> std::optional<std::string> {
        const auto parsed = parse_staging_name(name);
        if (!parsed) return std::nullopt;
        return "." + parsed->first + std::string(kBuilding) + parsed->second;
      },
      [&](int dirfd, const std::string& building) {
        const auto [skill, suffix] = *parse_staging_name(building);
        const std::string aside = "." + skill + std::string(kAside) + suffix;
        if (is_folder_at(dirfd, aside)) {
          if (!(absent_at(dirfd, skill) &&
                ::renameat(dirfd, aside.c_str(), dirfd, skill.c_str()) == 0)) {
            core::files::remove_tree(central_root / aside);
          }
        }
        core::files::remove_tree(central_root / building);
      });
}

fs::path temp_base() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : base;
}

void sweep_held_dirs(const fs::path& dir, std::string_view stem) {
  sweep(
      dir,
      [&](std::string_view entry) -> std::optional<std::string> {
        const std::string_view name = without_lock_ext(entry);
        if (name.size() != stem.size() + kSuffixLength || name.substr(0, stem.size()) != stem ||
            !is_suffix(name.substr(stem.size()))) {
          return std::nullopt;
        }
        return std::string(name);
      },
      [&](int, const std::string& id) { core::files::remove_tree(dir / id); });
}

void set_rename_flags_refused(bool refused) { refuse_rename_flags.store(refused); }

}  // namespace quorix::skills::detail::staging
