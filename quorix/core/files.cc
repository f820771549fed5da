#include "quorix/core/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/core/saturating.h"
#include "quorix/core/text.h"

namespace quorix::core::files {

namespace {

// Throws the error type that matches `err`, with a message naming the path.
[[noreturn]] void throw_os_error(int err, std::string_view what, const fs::path& path) {
  std::string message = std::string(what) + ": " + ::strerror(err) + ": '" + path.string() + "'";
  if (err == ENOENT) throw FileNotFoundError(message, err);
  if (err == EACCES || err == EPERM) throw PermissionError(message, err);
  throw OSError(message, err);
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int retry_open(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "cannot write", path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Sets the exact mode on a descriptor we created, so the umask neither narrows nor widens it.
void fix_mode(int fd, mode_t mode, const fs::path& path) {
  if (::fchmod(fd, mode & 07777) != 0) throw_os_error(errno, "cannot set mode", path);
}

// Creates `path` exclusively with `mode`; returns the open descriptor.
int create_exclusive(const fs::path& path, mode_t mode, int extra_flags) {
  int fd = retry_open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | extra_flags, mode & 0777);
  if (fd < 0) {
    int err = errno;
    throw_os_error(err, "cannot create", path);
  }
  Fd guard(fd);
  try {
    fix_mode(fd, mode, path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  return guard.release();
}

void fill_random(unsigned char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(buf + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(std::string("getrandom failed: ") + ::strerror(errno), errno);
    }
    got += static_cast<std::size_t>(n);
  }
}

std::string random_suffix() {
  unsigned char buf[8];
  fill_random(buf, sizeof buf);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

void sync_dir(const fs::path& dir) {
  int fd = retry_open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;  // best effort: the rename itself has happened
  ::fsync(fd);
  ::close(fd);
}

// Calls `visit(entry)` for every entry of the open folder `dirfd` (which it takes over) but
// "." and "..", with `dirfd` still open; `shown()` names the folder in errors (formed only
// then: for a deep folder, forming its path for every one would cost the square of the depth).
template <class Shown, class Visit>
void for_each_entry(int dirfd, const Shown& shown, Visit&& visit) {
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dirfd);
    throw_os_error(err, "cannot list folder", shown());
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throw_os_error(errno, "cannot list folder", shown());
      return;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    visit(*entry);
  }
}

// Reads the open folder `fd` from its start through a descriptor of its own, calling
// `visit(entry)` for each entry as for_each_entry does.
template <class Shown, class Visit>
void list_folder(int fd, const Shown& shown, Visit&& visit) {
  int listing;
  do {
    listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (listing < 0 && errno == EINTR);
  if (listing < 0) throw_os_error(errno, "cannot list folder", shown());
  for_each_entry(listing, shown, std::forward<Visit>(visit));
}

// SipHash-2-4, the keyed hash for short inputs: without the key, no one can choose inputs
// whose hashes collide.
class SipHash {
 public:
  explicit SipHash(const std::array<std::uint64_t, 2>& key)
      : v0_(key[0] ^ 0x736f6d6570736575),
        v1_(key[1] ^ 0x646f72616e646f6d),
        v2_(key[0] ^ 0x6c7967656e657261),
        v3_(key[1] ^ 0x7465646279746573) {}

  void add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      tail_ |= std::uint64_t{bytes[i]} << (8 * (length_ % 8));
      if (++length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }

  std::uint64_t finish() {
    compress(tail_ | (length_ << 56));  // the length's low byte closes the input
    v2_ ^= 0xff;
    for (int i = 0; i < 4; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13) ^ v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17) ^ v2_;
    v2_ = std::rotl(v2_, 32);
  }

  void compress(std::uint64_t word) {
    v3_ ^= word;
    round();
    round();
    v0_ ^= word;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

// The key of listing hashes: drawn once per process, so that names cannot be made to collide.
const std::array<std::uint64_t, 2>& listing_key() {
  static const std::array<std::uint64_t, 2> key = [] {
    unsigned char raw[16];
    fill_random(raw, sizeof raw);
    std::array<std::uint64_t, 2> out;
    ::memcpy(out.data(), raw, sizeof raw);
    return out;
  }();
  return key;
}

// What one listing of a folder held, whatever the order it came in: the number of entries and
// the sum (mod 2^64) of a keyed hash of each entry's name and inode number. A name added,
// removed or renamed changes it, and so does a name replaced (a new file renamed over it).
struct Listing {
  std::uint64_t count = 0;
  std::uint64_t sum = 0;

  void add(const struct dirent& entry) {
    SipHash hash(listing_key());
    hash.add(entry.d_name, ::strlen(entry.d_name));
    unsigned char ino[8];
    for (int i = 0; i < 8; ++i)
      ino[i] = static_cast<unsigned char>(std::uint64_t{entry.d_ino} >> (8 * i));
    hash.add(ino, sizeof ino);
    ++count;
    sum += hash.finish();
  }

  bool operator==(const Listing&) const = default;
};

// What a folder was at one moment: its device and inode, modification time and listing. The
// time alone does not tell that names changed: kernels and file systems that stamp times per
// clock tick or per second leave it as it was for names changed within one tick.
struct FolderState {
  dev_t dev;
  ino_t ino;
  timespec mtime;
  Listing listing;

  bool operator==(const FolderState& o) const {
    return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && listing == o.listing;
  }
};

// Depth-first walk over a folder tree that holds one folder descriptor at a time, so neither
// descriptors nor memory grow with the square of the depth: a sub-folder is entered by name
// without following links, and left again through "..", which must be the folder it was
// entered from (device and inode), else the walk stops with an error. Each folder's names are
// read when it is entered and handed out one by one.
class TreeWalk {
 public:
  // What is read of each folder entered: nothing (next() has nothing to give: for a tree
  // being written), its names, or its names and the listing that state() gives for them.
  enum class Reads { nothing, names, names_and_listing };

  // Takes over the open folder `root_fd`; `shown` names it in errors.
  TreeWalk(int root_fd, fs::path shown, Reads reads)
      : fd_(root_fd), root_(std::move(shown)), reads_(reads) {
    levels_.push_back(open_level(fd_.get(), {}));
  }

  int fd() const { return fd_.get(); }
  std::size_t depth() const { return levels_.size() - 1; }
  // Mode bits of the current folder as it was entered.
  mode_t mode() const { return levels_.back().mode; }
  // True when the current folder is the one `st` describes (device and inode).
  bool is(const struct stat& st) const {
    return levels_.back().dev == st.st_dev && levels_.back().ino == st.st_ino;
  }
  // The current folder as it was entered and listed.
  FolderState state() const {
    const Level& level = levels_.back();
    return {level.dev, level.ino, level.mtime, level.listing};
  }
  // The current folder as it is now, read again: one more listing, whose names are hashed
  // and never kept.
  FolderState now() const {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) throw_os_error(errno, "cannot stat", shown(""));
    FolderState out{st.st_dev, st.st_ino, st.st_mtim, {}};
    list_folder(
        fd_.get(), [&] { return shown(""); },
        [&](const struct dirent& entry) { out.listing.add(entry); });
    return out;
  }
  // True when the current folder changed since it was entered and listed: its modification
  // time moved or its names are not the ones listed.
  bool changed_since_listed() const { return !(now() == state()); }

  // The next name of the current folder, or nullopt when none is left.
  std::optional<std::string> next() {
    auto& pending = levels_.back().pending;
    if (pending.empty()) return std::nullopt;
    std::string name = std::move(pending.back());
    pending.pop_back();
    return name;
  }

  // Enters the sub-folder `name`. False, staying where it is, when `name` is gone (ENOENT) or
  // is no folder (a link or a file: ELOOP, ENOTDIR); other failures throw.
  bool enter(const std::string& name) {
    int sub;
    do {
      sub = ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (sub < 0 && errno == EINTR);
    if (sub < 0) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return false;
      throw_os_error(errno, "cannot open folder", shown(name));
    }
    Fd guard(sub);
    Level level = open_level(sub, name);
    levels_.push_back(std::move(level));
    fd_.reset(guard.release());
    return true;
  }

  // Goes back to the parent folder; returns the name of the folder left.
  std::string leave() {
    const Level& parent = levels_[levels_.size() - 2];
    int up;
    do {
      up = ::openat(fd_.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (up < 0 && errno == EINTR);
    if (up < 0) throw_os_error(errno, "cannot open folder", shown(".."));
    Fd guard(up);
    struct stat st;
    if (::fstat(up, &st) != 0) throw_os_error(errno, "cannot stat", shown(".."));
    if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
      throw_os_error(ESTALE, "folder moved while its tree was walked", shown(""));
    }
    std::string name = std::move(levels_.back().name);
    levels_.pop_back();
    fd_.reset(guard.release());
    return name;
  }

  // The path of `name` in the current folder, for messages.
  fs::path shown(const std::string& name) const {
    fs::path out = root_;
    for (std::size_t i = 1; i < levels_.size(); ++i) out /= levels_[i].name;
    return name.empty() ? out : out / name;
  }

 private:
  struct Level {
    std::string name;  // in the parent folder
    dev_t dev;
    ino_t ino;
    mode_t mode;
    timespec mtime;
    Listing listing;  // what `pending` held before any name was handed out
    std::vector<std::string> pending;
  };

  Level open_level(int fd, std::string name) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw_os_error(errno, "cannot stat", shown(name));
    Level level{std::move(name), st.st_dev, st.st_ino, st.st_mode, st.st_mtim, {}, {}};
    if (reads_ == Reads::nothing) return level;
    list_folder(
        fd, [&] { return shown(level.name); },
        [&](const struct dirent& entry) {
          level.pending.emplace_back(entry.d_name);
          if (reads_ == Reads::names_and_listing) level.listing.add(entry);
        });
    return level;
  }

  Fd fd_;
  fs::path root_;
  Reads reads_;
  std::vector<Level> levels_;
};

// Removes the contents of the open folder `dirfd` (which it takes over), never following
// symbolic links; each entry removed adds one to `removed`.
void remove_contents(int dirfd, const fs::path& shown, std::uint64_t& removed) {
  TreeWalk walk(dirfd, shown, TreeWalk::Reads::names);
  // Removes `name` of the current folder; one gone already is no error.
  const auto unlink_entry = [&](const std::string& name, int flags, const char* what) {
    if (::unlinkat(walk.fd(), name.c_str(), flags) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      throw_os_error(errno, what, walk.shown(name));
    }
  };
  for (;;) {
    const std::optional<std::string> name = walk.next();
    if (!name) {
      if (walk.depth() == 0) return;
      unlink_entry(walk.leave(), AT_REMOVEDIR, "cannot remove folder");
      continue;
    }
    struct stat st;
    if (::fstatat(walk.fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw_os_error(errno, "cannot stat", walk.shown(*name));
    }
    // A folder replaced by a link or a file meanwhile is removed as an entry.
    if (S_ISDIR(st.st_mode) && walk.enter(*name)) continue;
    unlink_entry(*name, 0, "cannot remove");
  }
}

// Reads the open file `fd` to its end; `path` names it in errors.
std::string read_all(int fd, const fs::path& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "cannot read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string read_file(const fs::path& path) {
  Fd fd(retry_open(path.c_str(), O_RDONLY));
  if (fd.get() < 0) throw_os_error(errno, "cannot open", path);
  return read_all(fd.get(), path);
}

std::string read_regular_file(const fs::path& path, bool follow_links) {
  Fd fd(
      retry_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) throw_os_error(errno, "cannot open", path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, "cannot stat", path);
  if (!S_ISREG(st.st_mode)) throw_os_error(EINVAL, "not a regular file", path);
  return read_all(fd.get(), path);
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const FileNotFoundError&) {
    return std::nullopt;
  }
}

void write_new_file(const fs::path& path, std::string_view data, mode_t mode) {
  Fd fd(create_exclusive(path, mode, O_WRONLY));
  try {
    write_all(fd.get(), data, path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

void write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  AtomicFileWriter file(path, mode);
  file.write(data);
  file.commit();
}

AtomicFileWriter::AtomicFileWriter(const fs::path& path, mode_t mode) : path_(path) {
  const fs::path dir = parent_or_dot(path);
  const std::string base = path.filename().string();
  if (base.empty() || base == "." || base == "..") {
    throw_os_error(EISDIR, "not a file name", path);
  }
  for (int attempt = 0; fd_ < 0; ++attempt) {
    tmp_ = dir / ("." + base + "." + random_suffix() + ".tmp");
    fd_ = retry_open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 0777);
    if (fd_ < 0 && (errno != EEXIST || attempt >= 16)) {
      throw_os_error(errno, "cannot create temporary file for", path);
    }
  }
  try {
    fix_mode(fd_, mode, tmp_);
  } catch (...) {
    ::close(fd_);
    ::unlink(tmp_.c_str());
    throw;
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

void AtomicFileWriter::write(std::string_view data) {
  if (fd_ < 0) throw_os_error(EBADF, "cannot write", tmp_.empty() ? path_ : tmp_);
  write_all(fd_, data, tmp_);
}

void AtomicFileWriter::commit() {
  if (fd_ < 0) throw_os_error(EBADF, "cannot replace", path_);
  if (::fsync(fd_) != 0) throw_os_error(errno, "cannot sync", tmp_);
  if (::close(std::exchange(fd_, -1)) != 0) throw_os_error(errno, "cannot close", tmp_);
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) throw_os_error(errno, "cannot replace", path_);
  tmp_.clear();
  sync_dir(parent_or_dot(path_));
}

void write_file(const fs::path& path, std::string_view data, mode_t mode) {
  int raw = retry_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 0777);
  if (raw >= 0) {
    Fd fd(raw);
    fix_mode(raw, mode, path);
    write_all(raw, data, path);
    return;
  }
  if (errno != EEXIST) throw_os_error(errno, "cannot create", path);
  Fd fd(retry_open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW));
  if (fd.get() < 0) throw_os_error(errno, "cannot open", path);
  write_all(fd.get(), data, path);
}

void make_dirs(const fs::path& path, mode_t mode) {
  if (path.empty()) return;
  fs::path current;
  for (const auto& part : path) {
    current /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(current.c_str(), mode & 07777) == 0) {
      // Created here: set the exact mode (the umask may have narrowed it).
      Fd fd(retry_open(current.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
      if (fd.get() < 0) throw_os_error(errno, "cannot open folder", current);
      fix_mode(fd.get(), mode, current);
      continue;
    }
    int err = errno;
    if (err != EEXIST) {
      // A part may exist where we may not create (e.g. "/home"); trust it when it is a folder.
      struct stat st;
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      throw_os_error(err, "cannot create folder", current);
    }
    struct stat st;
    if (::stat(current.c_str(), &st) != 0) throw_os_error(errno, "cannot stat", current);
    if (!S_ISDIR(st.st_mode)) throw_os_error(ENOTDIR, "not a folder", current);
  }
}

void set_mode(const fs::path& path, mode_t mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw_os_error(errno, "cannot stat", path);
  if (S_ISLNK(st.st_mode))
    throw_os_error(ELOOP, "refusing to change the mode through a link", path);
  if (::fchmodat(AT_FDCWD, path.c_str(), mode & 07777, AT_SYMLINK_NOFOLLOW) == 0) return;
  int err = errno;
  if (err != ENOTSUP && err != EOPNOTSUPP) throw_os_error(err, "cannot set mode", path);
  // No /proc to change the mode without following: open without following instead.
  Fd fd(retry_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) throw_os_error(errno, "cannot open", path);
  fix_mode(fd.get(), mode, path);
}

std::optional<mode_t> get_mode(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_os_error(errno, "cannot stat", path);
  }
  return st.st_mode & 07777;
}

void make_private_dir(const fs::path& path, mode_t mode) {
  fs::path target = path;
  if (!target.empty() && !target.has_filename()) target = target.parent_path();  // "a/b/"
  if (target.empty()) return;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw_os_error(ENOTDIR, "not a folder", target);
    return;
  }
  if (errno != ENOENT) throw_os_error(errno, "cannot stat", target);
  // Parents on the way are ordinary folders: the umask decides their mode.
  fs::path current;
  const fs::path parent = target.parent_path();
  for (const auto& part : parent) {
    current /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(current.c_str(), 0777) == 0) continue;
    const int err = errno;
    if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) throw_os_error(ENOTDIR, "not a folder", current);
    throw_os_error(err, "cannot create folder", current);
  }
  if (::mkdir(target.c_str(), mode & 07777) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw_os_error(err == EEXIST ? ENOTDIR : err, "cannot create folder", target);
  }
  Fd fd(retry_open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (fd.get() < 0) throw_os_error(errno, "cannot open folder", target);
  fix_mode(fd.get(), mode, target);
}

void set_dir_mode(const fs::path& path, mode_t mode) {
  // Follows a link on purpose: a folder kept elsewhere and linked in is still the user's.
  struct stat st;
  Fd fd(retry_open(path.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) {
    const int err = errno;
    if (err != EACCES) throw_os_error(err == ENOTDIR ? ENOTDIR : err, "cannot open folder", path);
    // Not readable by us: check and change it by name.
    if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, "cannot stat", path);
    if (!S_ISDIR(st.st_mode)) throw_os_error(ENOTDIR, "not a folder", path);
    if (st.st_uid != ::geteuid()) throw_os_error(EPERM, "folder belongs to another user", path);
    if (::chmod(path.c_str(), mode & 07777) != 0) throw_os_error(errno, "cannot set mode", path);
    return;
  }
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, "cannot stat", path);
  if (st.st_uid != ::geteuid()) throw_os_error(EPERM, "folder belongs to another user", path);
  fix_mode(fd.get(), mode, path);
}

void remove_leftovers(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  int dirfd = retry_open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirfd < 0) {
    if (errno == ENOENT) return;
    throw_os_error(errno, "cannot open folder", dir);
  }
  for_each_entry(
      dirfd, [&] { return dir; },
      [&](const struct dirent& entry) {
        std::string_view name = entry.d_name;
        if (name.size() < prefix.size() + suffix.size() ||
            name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - suffix.size()) != suffix) {
          return;
        }
        struct stat st;
        if (::fstatat(dirfd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) return;
          throw_os_error(errno, "cannot stat", dir / entry.d_name);
        }
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return;
        if (::unlinkat(dirfd, entry.d_name, 0) != 0 && errno != ENOENT) {
          throw_os_error(errno, "cannot remove", dir / entry.d_name);
        }
      });
}

namespace {

// remove_tree of the entry `name` of the open folder `dirfd` (AT_FDCWD: a path), shown as `shown`;
// each entry removed adds one to `count`.
void remove_tree_at(int dirfd, const char* name, const fs::path& shown, std::uint64_t& count) {
  // Removes the entry as a file or link; a missing one is no error.
  const auto unlink_entry = [&] {
    if (::unlinkat(dirfd, name, 0) == 0) {
      ++count;
    } else if (errno != ENOENT) {
      throw_os_error(errno, "cannot remove", shown);
    }
  };
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw_os_error(errno, "cannot stat", shown);
  }
  if (!S_ISDIR(st.st_mode)) return unlink_entry();
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return;
    // Swapped for a link or a file since the check: remove that, never what it points to.
    if (errno == ELOOP || errno == ENOTDIR) return unlink_entry();
    throw_os_error(errno, "cannot open folder", shown);
  }
  remove_contents(fd, shown, count);
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0) {
    ++count;
  } else if (errno != ENOENT) {
    throw_os_error(errno, "cannot remove folder", shown);
  }
}

}  // namespace

void remove_tree(const fs::path& path, std::uint64_t* removed) {
  std::uint64_t uncounted = 0;
  remove_tree_at(AT_FDCWD, path.c_str(), path, removed != nullptr ? *removed : uncounted);
}

namespace {

// A failed step of copying one entry: its errno, what was being done (errno 0: none) and
// whether it failed on the source's side (reading) or the copy's (writing). The caller names
// the entry of that side, so that no path is formed for entries that copy well.
struct CopyFailure {
  int err = 0;
  const char* what = nullptr;
  bool at_source = false;
};

// Copies the regular file `name` of `src_dir`, which `listed` describes, to a new file of
// `dst_dir` with its mode bits. A file replaced, grown, shrunk or written to while it is
// copied fails the copy.
CopyFailure copy_file_at(int src_dir, int dst_dir, const char* name, const struct stat& listed) {
  int raw;
  do {
    raw = ::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return {errno, "cannot open", true};
  Fd in(raw);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return {errno, "cannot stat", true};
  if (!S_ISREG(st.st_mode)) return {EINVAL, "not a regular file", true};
  if (st.st_dev != listed.st_dev || st.st_ino != listed.st_ino) {
    return {ESTALE, "changed while copied", true};
  }
  do {
    raw = ::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return {errno, "cannot create"};
  Fd out(raw);
  char buf[65536];
  off_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, "cannot read", true};
    }
    if (n == 0) break;
    copied += n;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return {errno, "cannot write"};
      }
      done += w;
    }
  }
  struct stat after;
  if (::fstat(in.get(), &after) != 0) return {errno, "cannot stat", true};
  if (copied != after.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
    return {ESTALE, "changed while copied", true};
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return {errno, "cannot set mode"};
  if (::close(out.release()) != 0) return {errno, "cannot write"};
  return {};
}

// Makes in `dst_dir` the entry `name` like the non-folder `st` of `src_dir`: a link with the
// same target, a regular file with its content, a FIFO, socket or device node made anew.
CopyFailure copy_entry_at(int src_dir, int dst_dir, const char* name, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return copy_file_at(src_dir, dst_dir, name, st);
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(src_dir, name, target.data(), target.size());
      if (n < 0) return {errno, "cannot read link", true};
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (::symlinkat(target.c_str(), dst_dir, name) != 0) return {errno, "cannot create link"};
    return {};
  }
  if (::mknodat(dst_dir, name, st.st_mode & (S_IFMT | 0700), st.st_rdev) != 0) {
    return {errno, "cannot create"};
  }
  if (::fchmodat(dst_dir, name, st.st_mode & 07777, 0) != 0) return {errno, "cannot set mode"};
  return {};
}

// A folder of a copied tree as it was listed, by its depth below the top and its name.
struct ListedFolder {
  std::size_t depth;
  std::string name;
  FolderState state;
};

// Checks that each of the folders `listed` (in the order a walk entered them, the top first)
// is still what it was when listed, walking again from the open top folder `top_fd` (shown as
// `shown`); OSError ESTALE names the first that changed.
void check_unchanged(int top_fd, const fs::path& shown, const std::vector<ListedFolder>& listed) {
  const int raw = ::fcntl(top_fd, F_DUPFD_CLOEXEC, 0);
  if (raw < 0) throw_os_error(errno, "cannot open folder", shown);
  TreeWalk walk(raw, shown, TreeWalk::Reads::nothing);
  for (const ListedFolder& folder : listed) {
    if (folder.depth > 0) {
      while (walk.depth() >= folder.depth) walk.leave();
      if (!walk.enter(folder.name)) {
        throw_os_error(ESTALE, "changed while copied", walk.shown(folder.name));
      }
    }
    if (!(walk.now() == folder.state)) {
      throw_os_error(ESTALE, "changed while copied", walk.shown(""));
    }
  }
}

}  // namespace

void copy_tree(const fs::path& src, const fs::path& dst) {
  int raw = retry_open(src.c_str(), O_RDONLY | O_DIRECTORY);
  if (raw < 0) throw_os_error(errno, "cannot open folder", src);
  Fd src_fd(raw);
  struct stat top;
  if (::fstat(src_fd.get(), &top) != 0) throw_os_error(errno, "cannot stat", src);
  const bool made = ::mkdir(dst.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) throw_os_error(errno, "cannot create folder", dst);
  raw = retry_open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (raw < 0) throw_os_error(errno == ELOOP ? ENOTDIR : errno, "cannot open folder", dst);
  TreeWalk from(src_fd.release(), src, TreeWalk::Reads::names_and_listing);
  TreeWalk to(raw, dst, TreeWalk::Reads::nothing);
  std::vector<ListedFolder> listed{{0, "", from.state()}};
  for (;;) {
    const std::optional<std::string> name = from.next();
    if (!name) {
      if (from.changed_since_listed()) {
        throw_os_error(ESTALE, "changed while copied", from.shown(""));
      }
      if (from.depth() == 0) break;
      const mode_t mode = from.mode();
      from.leave();
      const std::string done = to.leave();
      // Set last, so that a folder without write access is still filled.
      if (::fchmodat(to.fd(), done.c_str(), mode & 07777, 0) != 0) {
        throw_os_error(errno, "cannot set mode", to.shown(done));
      }
      continue;
    }
    struct stat st;
    // An entry that is gone or replaced since the listing fails the copy, never leaving a
    // copy that silently lacks it.
    if (::fstatat(from.fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw_os_error(errno == ENOENT ? ESTALE : errno,
                     errno == ENOENT ? "changed while copied" : "cannot stat", from.shown(*name));
    }
    if (!S_ISDIR(st.st_mode)) {
      const CopyFailure failed = copy_entry_at(from.fd(), to.fd(), name->c_str(), st);
      if (failed.err != 0) {
        throw_os_error(failed.err, failed.what,
                       failed.at_source ? from.shown(*name) : to.shown(*name));
      }
      continue;
    }
    if (!from.enter(*name) || !from.is(st)) {
      throw_os_error(ESTALE, "changed while copied", from.shown(*name));
    }
    listed.push_back({from.depth(), *name, from.state()});
    if (::mkdirat(to.fd(), name->c_str(), 0700) != 0) {
      throw_os_error(errno, "cannot create folder", to.shown(*name));
    }
    if (!to.enter(*name)) throw_os_error(ESTALE, "changed while copied", to.shown(*name));
  }
  // Each folder was checked when it was finished; an entry moved since from a folder not yet
  // copied into one already finished is in neither copy, so each is checked once more.
  check_unchanged(from.fd(), src, listed);
  if (made && ::fchmod(to.fd(), top.st_mode & 07777) != 0) {
    throw_os_error(errno, "cannot set mode", dst);
  }
}

namespace {

// One pass of merge_tree: moves into `dst` what it lacks of `src`, only entries that are not
// folders unless `folders`, and removes from `src` what `dst` holds already; with `folders`,
// each folder of `src` emptied so is removed as the walk leaves it.
void merge_pass(const fs::path& src, const fs::path& dst, MoveAt move, bool folders) {
  int raw = retry_open(src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (raw < 0) {
    if (errno == ENOENT) return;
    throw_os_error(errno, "cannot open folder", src);
  }
  Fd src_fd(raw);
  raw = retry_open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (raw < 0) throw_os_error(errno, "cannot open folder", dst);
  TreeWalk from(src_fd.release(), src, TreeWalk::Reads::names);
  TreeWalk to(raw, dst, TreeWalk::Reads::nothing);
  for (;;) {
    const std::optional<std::string> name = from.next();
    if (!name) {
      if (from.depth() == 0) return;
      const std::string done = from.leave();
      to.leave();
      if (folders && ::unlinkat(from.fd(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throw_os_error(errno, "cannot remove folder", from.shown(done));
      }
      continue;
    }
    struct stat st, there;
    if (::fstatat(from.fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw_os_error(errno, "cannot stat", from.shown(*name));
    }
    if (::fstatat(to.fd(), name->c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) throw_os_error(errno, "cannot stat", to.shown(*name));
      if (S_ISDIR(st.st_mode) && !folders) continue;
      if (move(from.fd(), name->c_str(), to.fd(), name->c_str()) != 0) {
        throw_os_error(errno, "cannot move back", to.shown(*name));
      }
      continue;
    }
    if (S_ISDIR(st.st_mode) && S_ISDIR(there.st_mode)) {
      // One that changed meanwhile on either side stays as it is in `src`.
      if (to.enter(*name) && !from.enter(*name)) to.leave();
      continue;
    }
    // `dst` holds it already: what `src` has of it goes.
    std::uint64_t removed = 0;
    remove_tree_at(from.fd(), name->c_str(), from.shown(*name), removed);
  }
}

}  // namespace

void merge_tree(const fs::path& src, const fs::path& dst, MoveAt move) {
  // Entries that are not folders first: each of them moved back or removed frees room (on an
  // overlay, a move takes the place of a whiteout), which the folders' moves may take.
  merge_pass(src, dst, move, /*folders=*/false);
  merge_pass(src, dst, move, /*folders=*/true);
  if (::rmdir(src.c_str()) != 0 && errno != ENOENT) {
    throw_os_error(errno, "cannot remove folder", src);
  }
}

namespace {

// What the mode bits, the owner and the mount say of making and removing entries in the open
// folder `dirfd` for the effective user: 0, EACCES or EROFS (like the C library's own stand-in
// for the call that asks with the effective IDs).
int write_access_by_mode(int dirfd, const fs::path& shown) {
  struct statvfs vfs;
  if (::fstatvfs(dirfd, &vfs) != 0) throw_os_error(errno, "cannot check access", shown);
  if ((vfs.f_flag & ST_RDONLY) != 0) return EROFS;
  const uid_t uid = ::geteuid();
  if (uid == 0) return 0;  // a folder's write and search access never stop root
  struct stat st;
  if (::fstat(dirfd, &st) != 0) throw_os_error(errno, "cannot check access", shown);
  const auto in_group = [&] {
    if (st.st_gid == ::getegid()) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    return got > 0 &&
           std::find(groups.begin(), groups.begin() + got, st.st_gid) != groups.begin() + got;
  };
  const mode_t bits = st.st_uid == uid ? st.st_mode >> 6
                      : in_group()     ? st.st_mode >> 3
                                       : st.st_mode;
  return (bits & 03) == 03 ? 0 : EACCES;
}

}  // namespace

int write_access_denied(int dirfd, const fs::path& shown) {
  int err = 0;
  if (::syscall(SYS_faccessat2, dirfd, ".", W_OK | X_OK, AT_EACCESS) != 0) err = errno;
  // EPERM is also the answer of the call for an immutable folder: the older call tells.
  if (err == ENOSYS || err == EPERM) {
    if (::getuid() == ::geteuid() && ::getgid() == ::getegid()) {
      err = ::syscall(SYS_faccessat, dirfd, ".", W_OK | X_OK) == 0 ? 0 : errno;
    } else {
      err = write_access_by_mode(dirfd, shown);
    }
  }
  if (err != 0 && err != EACCES && err != EPERM && err != EROFS) {
    throw_os_error(err, "cannot check access", shown);
  }
  return err;
}

namespace {

// What the record of the entry `name` takes in its folder: an 8-byte header and the name,
// 4-byte aligned (ext4); "." and ".." take 12 bytes each.
std::uint64_t record_bytes(std::string_view name) { return (8 + name.size() + 3) / 4 * 4; }

// The blocks of `block` bytes that a folder whose records take `records` bytes fills.
std::uint64_t blocks_of_folder(std::uint64_t records, std::uint64_t block) {
  if (records <= block) return 1;
  return 1 + (2 * records + block - 1) / block;
}

// What tmpfs counts for an extended attribute besides its name and value.
constexpr std::uint64_t kAttributeOverhead = 40;

// attribute_bytes of the file whose attributes `list` names (as listxattr does, given a buffer
// and its size) and `size` measures (as getxattr does without a buffer, given a name).
template <typename List, typename Size>
std::uint64_t attribute_bytes_with(const List& list, const Size& size, const fs::path& shown) {
  std::string names;
  for (int tries = 1;; ++tries) {
    const ssize_t wanted = list(nullptr, 0);
    if (wanted >= 0) {
      names.resize(static_cast<std::size_t>(wanted));
      const ssize_t got = wanted == 0 ? 0 : list(names.data(), names.size());
      if (got >= 0) {
        names.resize(static_cast<std::size_t>(got));
        break;
      }
    }
    if (errno == ENOTSUP) return 0;
    // ERANGE: the list grew since it was measured.
    if (errno != ERANGE || tries == 3) throw_os_error(errno, "cannot list attributes", shown);
  }
  std::uint64_t total = 0;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    const std::size_t length = ::strnlen(name, names.size() - at);
    at += length + 1;
    if (length == 0) continue;
    ssize_t value = size(name);
    if (value < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      if (errno != EACCES && errno != EPERM) {
        throw_os_error(errno, "cannot read attribute", shown);
      }
      value = XATTR_SIZE_MAX;
    }
    total = add_sat(total, kAttributeOverhead + length + static_cast<std::uint64_t>(value));
  }
  return total;
}

}  // namespace

std::uint64_t attribute_bytes(const fs::path& path, bool follow_links) {
  return attribute_bytes_with(
      [&](char* buffer, std::size_t size) {
        return follow_links ? ::listxattr(path.c_str(), buffer, size)
                            : ::llistxattr(path.c_str(), buffer, size);
      },
      [&](const char* name) {
        return follow_links ? ::getxattr(path.c_str(), name, nullptr, 0)
                            : ::lgetxattr(path.c_str(), name, nullptr, 0);
      },
      path);
}

TreeCensus census_tree(const fs::path& path, std::uint64_t block) {
  block = std::max<std::uint64_t>(block, 1);
  const int raw = retry_open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (raw < 0) throw_os_error(errno == ELOOP ? ENOTDIR : errno, "cannot open folder", path);
  TreeWalk walk(raw, path, TreeWalk::Reads::names);
  TreeCensus out;
  out.entries = out.folders = 1;
  const auto check_access = [&] {
    if (out.closed_folder) return;
    const fs::path shown = walk.shown("");
    if (const int cause = write_access_denied(walk.fd(), shown); cause != 0) {
      out.closed_folder = shown;
      out.closed_cause = cause;
    }
  };
  // For each folder open on the walk's path: its entries so far and their records' bytes, its
  // attributes' bytes, and the most that a path below it holds (folders, folders with their
  // entries, blocks, and attributes' bytes).
  struct Open {
    std::uint64_t entries = 0, records = 2 * record_bytes("."), attributes = 0, below_folders = 0,
                  below_entries = 0, below_blocks = 0, below_attributes = 0;
  };
  std::vector<Open> open;
  const auto enter = [&] {
    const int fd = walk.fd();
    const std::uint64_t attributes = attribute_bytes_with(
        [&](char* buffer, std::size_t size) { return ::flistxattr(fd, buffer, size); },
        [&](const char* name) { return ::fgetxattr(fd, name, nullptr, 0); }, walk.shown(""));
    open.push_back({.attributes = attributes});
    out.folder_attribute_bytes = std::max(out.folder_attribute_bytes, attributes);
    check_access();
  };
  enter();
  for (;;) {
    const std::optional<std::string> name = walk.next();
    if (!name) {
      const Open done = open.back();
      open.pop_back();
      const std::uint64_t own_blocks = blocks_of_folder(done.records, block);
      out.folder_blocks = add_sat(out.folder_blocks, own_blocks);
      const std::uint64_t folders = 1 + done.below_folders;
      const std::uint64_t entries = 1 + done.entries + done.below_entries;
      const std::uint64_t blocks = add_sat(own_blocks, done.below_blocks);
      const std::uint64_t attributes = add_sat(done.attributes, done.below_attributes);
      if (open.empty()) {
        out.path_folders = folders;
        out.path_entries = entries;
        out.path_blocks = blocks;
        out.path_attribute_bytes = attributes;
        return out;
      }
      Open& parent = open.back();
      parent.below_folders = std::max(parent.below_folders, folders);
      parent.below_entries = std::max(parent.below_entries, entries);
      parent.below_blocks = std::max(parent.below_blocks, blocks);
      parent.below_attributes = std::max(parent.below_attributes, attributes);
      walk.leave();
      continue;
    }
    struct stat st;
    if (::fstatat(walk.fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw_os_error(errno, "cannot stat", walk.shown(*name));
    }
    ++out.entries;
    ++open.back().entries;
    open.back().records += record_bytes(*name);
    if (S_ISDIR(st.st_mode) && walk.enter(*name)) {
      ++out.folders;
      enter();
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      // A sparse file may claim far more than any disk holds: the sum stops at the largest value.
      const auto size = static_cast<std::uint64_t>(st.st_size);
      out.file_blocks = add_sat(out.file_blocks, size / block + (size % block != 0));
    }
  }
}

std::string read_text(const fs::path& path) {
  std::string raw = read_file(path);
  if (!text::is_valid_utf8(raw)) {
    throw ValueError("file is not valid UTF-8: '" + path.string() + "'");
  }
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

fs::path real_path(const fs::path& path) {
  fs::path pending = path.is_absolute() ? path : fs::current_path() / path;
  // Components still to walk, front first; links push their targets in front of the rest.
  std::vector<std::string> todo;
  for (const auto& part : pending.relative_path()) todo.push_back(part.string());
  std::reverse(todo.begin(), todo.end());
  fs::path done = "/";
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    fs::path next = done / part;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) throw_os_error(errno, "cannot stat", next);
      done = next;  // missing: kept as written
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    if (++hops > 40) throw_os_error(ELOOP, "too many levels of symbolic links", path);
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n;
    for (;;) {
      n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) throw_os_error(errno, "cannot read link", next);
      if (static_cast<std::size_t>(n) < target.size()) break;
      target.resize(target.size() * 2);
    }
    target.resize(static_cast<std::size_t>(n));
    fs::path t(target);
    std::vector<std::string> parts;
    for (const auto& p : t.relative_path()) parts.push_back(p.string());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
    if (t.is_absolute()) done = "/";
  }
  return done;
}

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  for (char32_t c : text::to_u32(name)) {
    if (!text::is_space(c)) return true;
  }
  return false;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

// Opens (creating with `mode` when missing) the lock file, never through a link.
int open_lock_file(const fs::path& path, mode_t mode) {
  int fd = retry_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 0777);
  if (fd >= 0) {
    Fd guard(fd);
    fix_mode(fd, mode, path);
    return guard.release();
  }
  if (errno != EEXIST) throw_os_error(errno, "cannot create lock file", path);
  fd = retry_open(path.c_str(), O_RDWR | O_NOFOLLOW);
  if (fd < 0) throw_os_error(errno, "cannot open lock file", path);
  return fd;
}

}  // namespace

FileLock FileLock::acquire(const fs::path& lock_path, mode_t mode) {
  Fd fd(open_lock_file(lock_path, mode));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw_os_error(errno, "cannot lock", lock_path);
  }
  return FileLock(fd.release());
}

std::optional<FileLock> FileLock::try_acquire(const fs::path& lock_path, mode_t mode) {
  Fd fd(open_lock_file(lock_path, mode));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) throw_os_error(errno, "cannot lock", lock_path);
  }
  return FileLock(fd.release());
}

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw_os_error(errno, "cannot create temporary folder", pattern);
  }
  path_ = pattern;
  ::chmod(path_.c_str(), 0700);
}

TempDir::~TempDir() {
  try {
    remove_tree(path_);
  } catch (...) {
    // A leftover temp folder is no reason to fail.
  }
}

}  // namespace quorix::core::files
