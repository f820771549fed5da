#include "quorix/core/files.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "quorix/core/errors.h"
#include "quorix/testing/restrictions.h"

// A change made by someone else at the worst moment, without a seam in the code: the next
// fstatat of the entry named `name` runs `before` ahead of itself and `after` behind itself,
// each with the folder descriptor it was given. This binary's fstatat stands in for libc's in
// every library it loads.
namespace stat_trap {
std::string name;
std::function<void(int)> before, after;
}  // namespace stat_trap

extern "C" int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  using Fn = int (*)(int, const char*, struct stat*, int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fstatat"));
  if (stat_trap::name.empty() || stat_trap::name != path) return real(dirfd, path, st, flags);
  stat_trap::name.clear();
  if (stat_trap::before) stat_trap::before(dirfd);
  const int rc = real(dirfd, path, st, flags);
  const int err = errno;
  if (stat_trap::after) stat_trap::after(dirfd);
  errno = err;
  return rc;
}

namespace quorix::core::files {
namespace {

// Sets the umask for one test and restores it afterwards.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// renameat2(2) that never replaces: how merge_tree moves entries here.
int move_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

class FilesTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  const fs::path& dir() const { return tmp_.path(); }

  // Runs `body` in a child process and returns its exit status.
  template <class F>
  int in_child(F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int code = 99;
      try {
        code = body();
      } catch (...) {
      }
      ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FilesTest, CreatedFilesAndFoldersGetExactlyTheirModeUnderAnyUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    UmaskGuard guard(mask);
    fs::path sub = dir() / ("m" + std::to_string(mask));
    make_dirs(sub / "a" / "b");
    EXPECT_EQ(get_mode(sub), 0700);
    EXPECT_EQ(get_mode(sub / "a" / "b"), 0700);
    make_dirs(sub / "wide", 0755);
    EXPECT_EQ(get_mode(sub / "wide"), 0755);

    write_new_file(sub / "secret", "s");
    EXPECT_EQ(get_mode(sub / "secret"), 0600);
    write_new_file(sub / "public", "p", 0644);
    EXPECT_EQ(get_mode(sub / "public"), 0644);
    write_file_atomic(sub / "atomic", "x");
    EXPECT_EQ(get_mode(sub / "atomic"), 0600);
    write_file_atomic(sub / "atomic", "y", 0640);
    EXPECT_EQ(get_mode(sub / "atomic"), 0640);
    write_file(sub / "plain", "z");
    EXPECT_EQ(get_mode(sub / "plain"), 0644);
    { auto lock = FileLock::acquire(sub / "lock"); }
    EXPECT_EQ(get_mode(sub / "lock"), 0600);
  }
}

TEST_F(FilesTest, MakeDirsKeepsExistingModesAndRefusesAFileInThePath) {
  ::mkdir((dir() / "open").c_str(), 0755);
  ::chmod((dir() / "open").c_str(), 0755);
  make_dirs(dir() / "open" / "inner");
  EXPECT_EQ(get_mode(dir() / "open"), 0755);
  EXPECT_EQ(get_mode(dir() / "open" / "inner"), 0700);
  make_dirs(dir() / "open" / "inner");  // existing: no error

  write_new_file(dir() / "file", "");
  try {
    make_dirs(dir() / "file" / "below");
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.code(), ENOTDIR);
    EXPECT_NE(std::string(e.what()).find("file"), std::string::npos);
  }
}

TEST_F(FilesTest, ReadErrorsNameThePathAndCarryErrno) {
  fs::path missing = dir() / "missing.json";
  try {
    read_file(missing);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos);
  }
  EXPECT_EQ(read_file_if_exists(missing), std::nullopt);
  EXPECT_THROW(read_file(dir()), OSError);  // a folder

  std::string big(200000, 'q');
  big[123456] = '\0';
  write_new_file(dir() / "big", big);
  EXPECT_EQ(read_file(dir() / "big"), big);
  EXPECT_EQ(read_file_if_exists(dir() / "big"), big);
}

TEST_F(FilesTest, WriteNewFileRefusesExistingFilesAndLinks) {
  fs::path outside = dir() / "outside";
  write_new_file(outside, "original");
  try {
    write_new_file(outside, "again");
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.code(), EEXIST);
  }
  EXPECT_EQ(read_file(outside), "original");

  // A link at the target, dangling or not, is never followed.
  fs::create_symlink(outside, dir() / "link");
  fs::create_symlink(dir() / "nowhere", dir() / "dangling");
  EXPECT_THROW(write_new_file(dir() / "link", "evil"), OSError);
  EXPECT_THROW(write_new_file(dir() / "dangling", "evil"), OSError);
  EXPECT_EQ(read_file(outside), "original");
  EXPECT_FALSE(fs::exists(dir() / "nowhere"));

  // Rewriting in place and locking do not go through links either.
  try {
    write_file(dir() / "link", "evil");
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.code(), ELOOP);
  }
  EXPECT_THROW(write_file(dir() / "dangling", "evil"), OSError);
  EXPECT_THROW(FileLock::acquire(dir() / "link"), OSError);
  EXPECT_EQ(read_file(outside), "original");
  EXPECT_FALSE(fs::exists(dir() / "nowhere"));
  EXPECT_THROW(set_mode(dir() / "link", 0777), OSError);
  EXPECT_EQ(get_mode(outside), 0600);
}

TEST_F(FilesTest, WriteFileRewritesInPlaceKeepingTheMode) {
  fs::path p = dir() / "state.json";
  write_file(p, "first, longer text", 0600);
  write_file(p, "second", 0644);
  EXPECT_EQ(read_file(p), "second");
  EXPECT_EQ(get_mode(p), 0600);
}

TEST_F(FilesTest, AtomicReplaceSwapsLinksForFilesAndLeavesNoTemporaries) {
  fs::path outside = dir() / "outside";
  write_new_file(outside, "original");
  fs::path target = dir() / "registry.json";
  fs::create_symlink(outside, target);
  write_file_atomic(target, "new");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(outside), "original");
  write_file_atomic(target, "newer");
  EXPECT_EQ(read_file(target), "newer");
  EXPECT_EQ(names(), (std::vector<std::string>{"outside", "registry.json"}));
}

TEST_F(FilesTest, AtomicReplaceKeepsTheOldFileWhenWritingFails) {
  fs::path target = dir() / "users.json";
  write_file_atomic(target, "old content");
  // Writing stops with EFBIG once the file size limit is hit.
  int code = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4, 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    try {
      write_file_atomic(target, std::string(10000, 'n'));
    } catch (const OSError& e) {
      return e.code() == EFBIG ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(names(), (std::vector<std::string>{"users.json"}));

  // A target that cannot be replaced (a folder) leaves the folder and no temporary.
  make_dirs(dir() / "folder");
  EXPECT_THROW(write_file_atomic(dir() / "folder", "x"), OSError);
  EXPECT_TRUE(fs::is_directory(dir() / "folder"));
  EXPECT_EQ(names(), (std::vector<std::string>{"folder", "users.json"}));
}

TEST_F(FilesTest, AtomicWriterReplacesTheFileOnlyOnCommit) {
  const fs::path target = dir() / "raw.json";
  write_file_atomic(target, "old");
  {
    AtomicFileWriter file(target, 0640);
    file.write("new ");
    file.write("text");
    EXPECT_EQ(read_file(target), "old");
    file.commit();
  }
  EXPECT_EQ(read_file(target), "new text");
  EXPECT_EQ(get_mode(target), 0640);
  // Left without a commit, as when making the content fails: the file stays as it was.
  {
    AtomicFileWriter file(target);
    file.write("half");
  }
  EXPECT_EQ(read_file(target), "new text");
  EXPECT_EQ(names(), (std::vector<std::string>{"raw.json"}));
}

TEST_F(FilesTest, AtomicReplaceInAFolderWithoutWriteAccessKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  fs::path locked = dir() / "locked";
  make_dirs(locked);
  write_file_atomic(locked / "f", "old");
  set_mode(locked, 0500);
  EXPECT_THROW(write_file_atomic(locked / "f", "new"), PermissionError);
  set_mode(locked, 0700);
  EXPECT_EQ(read_file(locked / "f"), "old");
}

TEST_F(FilesTest, RemoveTreeNeverFollowsLinks) {
  fs::path outside = dir() / "outside";
  make_dirs(outside / "keep");
  write_new_file(outside / "keep" / "precious", "p");

  fs::path tree = dir() / "tree";
  make_dirs(tree / "a" / "b" / "c");
  write_new_file(tree / "a" / "b" / "c" / "f", "x");
  write_new_file(tree / "top", "x");
  fs::create_symlink(outside, tree / "a" / "link-to-outside");
  fs::create_symlink(outside / "keep" / "precious", tree / "file-link");

  std::uint64_t removed = 0;
  remove_tree(tree, &removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_file(outside / "keep" / "precious"), "p");
  EXPECT_EQ(removed, 8u);  // tree, a, b, c, f, top and the two links

  // A link as the top itself is removed, not what it points to.
  fs::create_symlink(outside, dir() / "top-link");
  remove_tree(dir() / "top-link", &removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "top-link")));
  EXPECT_EQ(read_file(outside / "keep" / "precious"), "p");
  EXPECT_EQ(removed, 9u);

  remove_tree(dir() / "never-there", &removed);  // no error
  EXPECT_EQ(removed, 9u);
  write_new_file(dir() / "plain", "");
  remove_tree(dir() / "plain");
  EXPECT_FALSE(fs::exists(dir() / "plain"));
}

TEST_F(FilesTest, FileLockExcludesOtherHolders) {
  fs::path lock_path = dir() / "token.lock";
  auto held = FileLock::acquire(lock_path);
  // A second descriptor in this process and another process are both kept out.
  EXPECT_FALSE(FileLock::try_acquire(lock_path).has_value());
  EXPECT_EQ(in_child([&] { return FileLock::try_acquire(lock_path).has_value() ? 1 : 0; }), 0);

  FileLock moved = std::move(held);
  EXPECT_FALSE(FileLock::try_acquire(lock_path).has_value());
  moved.release();
  auto again = FileLock::try_acquire(lock_path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(in_child([&] { return FileLock::try_acquire(lock_path).has_value() ? 1 : 0; }), 0);
  again.reset();
  EXPECT_EQ(in_child([&] { return FileLock::try_acquire(lock_path).has_value() ? 1 : 0; }), 1);
}

TEST_F(FilesTest, FileLockAcquireWaitsForTheHolder) {
  fs::path lock_path = dir() / "wait.lock";
  fs::path marker = dir() / "written-under-lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = FileLock::acquire(lock_path);
    char c = 'x';
    (void)::write(ready[1], &c, 1);
    ::usleep(100000);
    write_new_file(marker, "done");
    ::_exit(0);  // the lock goes with the process
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto lock = FileLock::acquire(lock_path);
  EXPECT_EQ(read_file_if_exists(marker), "done");
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(FilesTest, PrivateDirGivesOnlyTheLeafItsModeAndAcceptsLinkedFolders) {
  UmaskGuard mask(0);
  make_private_dir(dir() / "p" / "q" / "leaf", 0700);
  EXPECT_EQ(get_mode(dir() / "p"), std::optional<mode_t>(0777));  // ordinary under umask 0
  EXPECT_EQ(get_mode(dir() / "p" / "q"), std::optional<mode_t>(0777));
  EXPECT_EQ(get_mode(dir() / "p" / "q" / "leaf"), std::optional<mode_t>(0700));

  // An existing folder, also one behind a link, is kept as it is.
  make_dirs(dir() / "real", 0755);
  fs::create_symlink(dir() / "real", dir() / "link");
  EXPECT_NO_THROW(make_private_dir(dir() / "link"));
  EXPECT_EQ(get_mode(dir() / "real"), std::optional<mode_t>(0755));
  // set_dir_mode changes the folder behind the link, never refusing it for being linked.
  set_dir_mode(dir() / "link", 0700);
  EXPECT_EQ(get_mode(dir() / "real"), std::optional<mode_t>(0700));
  EXPECT_TRUE(fs::is_symlink(dir() / "link"));

  // Anything but a folder is refused by both.
  write_new_file(dir() / "file", "x");
  fs::create_symlink(dir() / "file", dir() / "file-link");
  for (const char* name : {"file", "file-link"}) {
    EXPECT_THROW(make_private_dir(dir() / name), OSError) << name;
    EXPECT_THROW(set_dir_mode(dir() / name, 0700), OSError) << name;
  }
  EXPECT_THROW(make_private_dir(dir() / "file" / "below"), OSError);
}

TEST_F(FilesTest, SetDirModeRefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  make_dirs(dir() / "theirs", 0755);
  ASSERT_EQ(::chown((dir() / "theirs").c_str(), 54321, 54321), 0);
  fs::create_symlink(dir() / "theirs", dir() / "link");
  EXPECT_THROW(set_dir_mode(dir() / "link", 0700), PermissionError);
  EXPECT_EQ(get_mode(dir() / "theirs"), std::optional<mode_t>(0755));
}

TEST_F(FilesTest, LeftoversOfMatchingNameAndKindGo) {
  write_new_file(dir() / ".doc.json.1a2b.tmp", "x");
  write_new_file(dir() / ".doc.json.keep", "x");
  write_new_file(dir() / "doc.json", "x");
  fs::create_symlink("/nonexistent", dir() / ".doc.json.link.tmp");
  make_dirs(dir() / ".doc.json.dir.tmp");
  ASSERT_EQ(::mkfifo((dir() / ".doc.json.fifo.tmp").c_str(), 0600), 0);
  remove_leftovers(dir(), ".doc.json.", ".tmp");
  EXPECT_EQ(names(), (std::vector<std::string>{".doc.json.dir.tmp", ".doc.json.fifo.tmp",
                                               ".doc.json.keep", "doc.json"}));
  EXPECT_NO_THROW(remove_leftovers(dir() / "missing", "x"));
}

TEST_F(FilesTest, ReadRegularFileRefusesLinksAndSpecialFiles) {
  write_new_file(dir() / "f", "data");
  EXPECT_EQ(read_regular_file(dir() / "f"), "data");
  fs::create_symlink(dir() / "f", dir() / "l");
  ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);
  for (const char* name : {"l", "fifo"}) {
    EXPECT_THROW(read_regular_file(dir() / name), OSError) << name;
  }
  EXPECT_THROW(read_regular_file(dir()), OSError);
  EXPECT_THROW(read_regular_file(dir() / "missing"), FileNotFoundError);
  // Following links: still only a regular file at the end.
  EXPECT_EQ(read_regular_file(dir() / "l", true), "data");
  fs::create_symlink(dir() / "fifo", dir() / "to-fifo");
  EXPECT_THROW(read_regular_file(dir() / "to-fifo", true), OSError);
}

// Makes `levels` nested folders "d" below `top` through descriptors (their path is longer
// than PATH_MAX); calls `at_level(fd, i)` in each.
template <class F>
void make_deep_tree(const fs::path& top, int levels, F at_level) {
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    const int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = sub;
    at_level(fd, i);
  }
  ::close(fd);
}

TEST_F(FilesTest, DeepTreesAreCopiedAndRemovedWithAFewDescriptors) {
  write_new_file(dir() / "precious", "p");
  const fs::path tree = dir() / "tree";
  make_deep_tree(tree, 4000, [&](int fd, int i) {
    if (i % 1000 == 0) {
      ASSERT_EQ(::symlinkat((dir() / "precious").c_str(), fd, "link"), 0);
      ASSERT_EQ(::mkfifoat(fd, "fifo", 0600), 0);
      const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(f, 0);
      ::close(f);
    }
  });
  // Far fewer descriptors than levels: neither walk may hold one per level.
  EXPECT_EQ(in_child([&] {
              const rlimit few{32, 32};
              if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
              copy_tree(tree, dir() / "copy");
              copy_tree(tree, dir() / "again");
              merge_tree(dir() / "again", tree, move_no_replace);
              remove_tree(tree);
              return 0;
            }),
            0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "again")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_file(dir() / "precious"), "p");
  // The copy has every level, with the links as links and the FIFOs as FIFOs.
  int fd = ::open((dir() / "copy").c_str(), O_RDONLY | O_DIRECTORY);
  int levels = 0;
  for (int sub; (sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) >= 0; ++levels) {
    ::close(fd);
    fd = sub;
    struct stat st;
    if (levels % 1000 == 0) {
      EXPECT_EQ(::fstatat(fd, "link", &st, AT_SYMLINK_NOFOLLOW), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(::fstatat(fd, "fifo", &st, AT_SYMLINK_NOFOLLOW), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      EXPECT_EQ(::fstatat(fd, "f", &st, AT_SYMLINK_NOFOLLOW), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
  }
  ::close(fd);
  EXPECT_EQ(levels, 4000);
  remove_tree(dir() / "copy");
  EXPECT_FALSE(fs::exists(dir() / "copy"));
}

TEST_F(FilesTest, CopyTreeKeepsKindsAndModesAndNeverOpensSpecialFiles) {
  const fs::path src = dir() / "src";
  make_dirs(src / "ro" / "inner", 0755);
  write_new_file(src / "run.sh", "echo", 0750);
  write_new_file(src / "ro" / "inner" / "f", "x", 0640);
  set_mode(src / "ro", 0555);
  fs::create_symlink("../outside", src / "rel-link");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((src / "pipe").c_str(), 0620), 0);
  ASSERT_EQ(::mknod((src / "sock").c_str(), S_IFSOCK | 0600, 0), 0);

  copy_tree(src, dir() / "new");  // made here with the mode of src
  make_dirs(dir() / "existing", 0700);
  copy_tree(src, dir() / "existing");  // filled, keeps its mode
  EXPECT_EQ(get_mode(dir() / "new"), get_mode(src));
  EXPECT_EQ(get_mode(dir() / "existing"), 0700u);
  for (const char* top : {"new", "existing"}) {
    SCOPED_TRACE(top);
    const fs::path dst = dir() / top;
    EXPECT_EQ(read_file(dst / "run.sh"), "echo");
    EXPECT_EQ(get_mode(dst / "run.sh"), 0750u);
    EXPECT_EQ(get_mode(dst / "ro"), 0555u);
    EXPECT_EQ(read_file(dst / "ro" / "inner" / "f"), "x");
    EXPECT_EQ(get_mode(dst / "ro" / "inner" / "f"), 0640u);
    EXPECT_EQ(fs::read_symlink(dst / "rel-link"), "../outside");
    EXPECT_EQ(fs::symlink_status(dst / "pipe").type(), fs::file_type::fifo);
    EXPECT_EQ(get_mode(dst / "pipe"), 0620u);
    EXPECT_EQ(fs::symlink_status(dst / "sock").type(), fs::file_type::socket);
  }
  // An entry already there fails the copy.
  try {
    copy_tree(src, dir() / "new");
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.code(), EEXIST);
  }
  set_mode(src / "ro", 0755);
  set_mode(dir() / "new" / "ro", 0755);
  set_mode(dir() / "existing" / "ro", 0755);
}

// Runs `change`, then sets the times of the folder `dirfd` and of its sub-folders `subs` back to
// what they were: the change shows in their names only, as on a kernel or file system that
// stamps times per clock tick or per second.
void behind_the_clock(int dirfd, std::vector<std::string> subs,
                      const std::function<void()>& change) {
  subs.insert(subs.begin(), ".");
  std::vector<std::pair<int, struct stat>> kept;
  for (const std::string& sub : subs) {
    const int fd = ::openat(dirfd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    EXPECT_EQ(::fstat(fd, &st), 0) << sub;
    kept.push_back({fd, st});
  }
  change();
  for (const auto& [fd, st] : kept) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    EXPECT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
}

TEST_F(FilesTest, CopyTreeFailsWhenTheSourceChangesWhileCopied) {
  const auto file = [](int dirfd, const char* name) {
    ::close(::openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  };
  struct Case {
    const char* label;
    const char* entry;
    std::function<void(int)> before, after;
  } cases[] = {
      {"an entry gone", "b", [](int d) { ::unlinkat(d, "b", 0); }, nullptr},
      {"a file replaced", "b", nullptr, [](int d) { ::renameat(d, "c", d, "b"); }},
      {"a name added", "b", [&](int d) { file(d, "late"); }, nullptr},
      {"a folder replaced", "sub", nullptr,
       [](int d) {
         ::renameat(d, "sub", d, "aside");
         ::mkdirat(d, "sub", 0700);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path src = dir() / "src", dst = dir() / "dst";
    remove_tree(src);
    remove_tree(dst);
    make_dirs(src / "sub");
    for (const char* name : {"a", "b", "c", "sub/x"}) write_new_file(src / name, name);
    stat_trap::name = c.entry;
    const auto unstamped = [](const std::function<void(int)>& change) -> std::function<void(int)> {
      if (!change) return nullptr;
      return [change](int d) { behind_the_clock(d, {}, [&] { change(d); }); };
    };
    stat_trap::before = unstamped(c.before);
    stat_trap::after = unstamped(c.after);
    try {
      copy_tree(src, dst);
      ADD_FAILURE() << "copied without the change noticed";
    } catch (const OSError& e) {
      EXPECT_EQ(e.code(), ESTALE) << e.what();
    }
    EXPECT_TRUE(stat_trap::name.empty()) << "the trap never went off";
    stat_trap::name.clear();
  }
  stat_trap::after = nullptr;
}

// A folder already copied whose names change before the walk ends: an entry moved in from a
// folder not yet copied (it is in neither copy), a file saved anew over its name, a name
// renamed. Each folder is listed again once all are copied.
TEST_F(FilesTest, CopyTreeFailsWhenAFolderAlreadyCopiedChanges) {
  const auto in = [](const std::string& folder) { return folder + "/in-" + folder; };
  struct Case {
    const char* label;
    std::function<void(int, const std::string&, const std::string&)> change;
  } cases[] = {
      {"an entry moved in",
       [&](int d, const std::string& done, const std::string& next) {
         ASSERT_EQ(::renameat(d, in(next).c_str(), d, (done + "/in-" + next).c_str()), 0);
       }},
      {"a file saved anew over its name",
       [&](int d, const std::string& done, const std::string&) {
         const std::string tmp = done + "/.saved.tmp";
         ::close(::openat(d, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
         ASSERT_EQ(::renameat(d, tmp.c_str(), d, in(done).c_str()), 0);
       }},
      {"a name renamed",
       [&](int d, const std::string& done, const std::string&) {
         ASSERT_EQ(::renameat(d, in(done).c_str(), d, (done + "/renamed").c_str()), 0);
       }},
  };
  const fs::path src = dir() / "src", dst = dir() / "dst";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    remove_tree(src);
    remove_tree(dst);
    for (const std::string folder : {"p", "q"}) {
      make_dirs(src / folder);
      write_new_file(src / in(folder), folder);
    }
    // The walk takes p and q in the order of their listing: when it looks at p first, the
    // trap is set again for q; then the first, already copied, changes.
    std::string done;
    stat_trap::name = "p";
    stat_trap::before = [&](int d) {
      if (done.empty() && !fs::exists(dst / "q")) {
        done = "p";
        stat_trap::name = "q";
        return;
      }
      if (done.empty()) done = "q";
      const std::string next = done == "p" ? "q" : "p";
      behind_the_clock(d, {done, next}, [&] { c.change(d, done, next); });
    };
    try {
      copy_tree(src, dst);
      ADD_FAILURE() << "copied without the change noticed";
    } catch (const OSError& e) {
      EXPECT_EQ(e.code(), ESTALE) << e.what();
      EXPECT_NE(std::string(e.what()).find("changed while copied"), std::string::npos);
    }
    EXPECT_TRUE(stat_trap::name.empty()) << "the trap never went off";
    stat_trap::name.clear();
  }
  stat_trap::before = nullptr;
}

// A folder that cannot be listed again fails the copy with that error, not as a change.
TEST_F(FilesTest, CopyTreeFailsWithTheErrorOfAFolderThatCannotBeListedAgain) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  const fs::path src = dir() / "src";
  make_dirs(src / "sub");
  // A FIFO is copied without its folder being opened again.
  ASSERT_EQ(::mkfifo((src / "sub" / "fifo").c_str(), 0600), 0);
  stat_trap::name = "fifo";
  stat_trap::after = [](int d) { ::fchmod(d, 0); };
  try {
    copy_tree(src, dir() / "dst");
    ADD_FAILURE() << "copied a folder that cannot be listed";
  } catch (const OSError& e) {
    EXPECT_EQ(e.code(), EACCES) << e.what();
    EXPECT_NE(std::string(e.what()).find("cannot list folder"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(stat_trap::name.empty()) << "the trap never went off";
  stat_trap::name.clear();
  stat_trap::after = nullptr;
  set_mode(src / "sub", 0700);
}

// What the folder lacks moves back in (a folder whole, links as links), what it holds stays and
// goes from the copy, and every entry that is not a folder moves before the first folder does.
// A run that fails part-way leaves each entry in one of the two, and the next finishes.
TEST_F(FilesTest, MergeTreeMovesBackWhatTheFolderLacksAndDropsWhatItHolds) {
  const fs::path src = dir() / "copy", dst = dir() / "folder";
  const auto put = [](const fs::path& file, std::string_view text) {
    make_dirs(file.parent_path());
    write_file(file, text);
  };
  make_dirs(dir() / "outside");
  put(dir() / "outside" / "keep", "k");
  put(src / "a", "copy of a");
  put(dst / "a", "a");
  put(src / "b", "b");
  make_dirs(src / "both" / "only-copy");
  put(src / "both" / "x", "copy of x");
  put(dst / "both" / "x", "x");
  put(src / "both" / "y", "y");
  put(src / "both" / "only-copy" / "z", "z");
  put(src / "gone" / "w", "w");
  fs::create_directory_symlink(dir() / "outside", src / "link");
  // The folder holds a link where the copy has a folder: the link stays, never entered.
  put(src / "lnk" / "v", "v");
  fs::create_directory_symlink(dir() / "outside", dst / "lnk");
  put(dst / "extra", "e");

  // Each move, and whether it moved a folder.
  static std::vector<std::pair<std::string, bool>> moves;
  static int fail_at = 0;
  const MoveAt recording = [](int from_dir, const char* from, int to_dir, const char* to) {
    struct stat st;
    if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (static_cast<int>(moves.size()) + 1 == fail_at) {
      errno = EIO;
      return -1;
    }
    moves.emplace_back(from, S_ISDIR(st.st_mode));
    return move_no_replace(from_dir, from, to_dir, to);
  };
  fail_at = 3;
  EXPECT_THROW(merge_tree(src, dst, recording), OSError);
  EXPECT_EQ(moves.size(), 2u);
  fail_at = 0;
  merge_tree(src, dst, recording);
  EXPECT_FALSE(fs::exists(fs::symlink_status(src)));
  EXPECT_EQ(read_file(dst / "a"), "a");
  EXPECT_EQ(read_file(dst / "b"), "b");
  EXPECT_EQ(read_file(dst / "both" / "x"), "x");
  EXPECT_EQ(read_file(dst / "both" / "y"), "y");
  EXPECT_EQ(read_file(dst / "both" / "only-copy" / "z"), "z");
  EXPECT_EQ(read_file(dst / "gone" / "w"), "w");
  EXPECT_EQ(read_file(dst / "extra"), "e");
  EXPECT_TRUE(fs::is_symlink(dst / "link"));
  EXPECT_TRUE(fs::is_symlink(dst / "lnk"));
  EXPECT_FALSE(fs::exists(dir() / "outside" / "v"));
  EXPECT_EQ(read_file(dir() / "outside" / "keep"), "k");
  // b, both/y and link before the folders both/only-copy and gone.
  ASSERT_EQ(moves.size(), 5u);
  const auto first_folder =
      std::find_if(moves.begin(), moves.end(), [](const auto& m) { return m.second; });
  EXPECT_EQ(first_folder - moves.begin(), 3);
  EXPECT_TRUE(std::all_of(first_folder, moves.end(), [](const auto& m) { return m.second; }));
  // Finished already: a copy that is gone is no error.
  EXPECT_NO_THROW(merge_tree(src, dst, recording));
}

TEST_F(FilesTest, CensusCountsTheTreeWithoutFollowingLinks) {
  const fs::path src = dir() / "src";
  make_dirs(src / "sub" / "deeper");
  write_file(src / "a.txt", "abc");
  write_file(src / "sub" / "b.txt", "hello");
  make_dirs(dir() / "outside");
  write_file(dir() / "outside" / "big", std::string(4096, 'x'));
  fs::create_directory_symlink(dir() / "outside", src / "sub" / "link");
  // A wide folder beside the deep one: the paths' figures are each the most of any path.
  make_dirs(src / "wide");
  for (int i = 0; i < 6; ++i) write_file(src / "wide" / std::to_string(i), "");
  // In blocks of 64 bytes.
  TreeCensus census = census_tree(src, 64);
  EXPECT_EQ(census.entries, 13u);  // src, a.txt, sub, b.txt, deeper, link, wide and its 6
  EXPECT_EQ(census.folders, 4u);
  // a.txt and b.txt take a block each, the empty files none, the link its target's.
  const std::uint64_t target = (dir() / "outside").string().size();
  EXPECT_EQ(census.file_blocks, 2 + (target + 63) / 64);
  // The records of . and .. take 24 bytes, of a name of n bytes 8 + n rounded up to 4. src
  // (a.txt, sub, wide: 24 + 16 + 12 + 12) and deeper (24) fit in a block; sub (b.txt, deeper,
  // link: 24 + 44) and wide (24 + 6 * 12) do not, and take an index block and twice theirs.
  EXPECT_EQ(census.folder_blocks, 1 + (1 + 3) + 1 + (1 + 3));
  EXPECT_EQ(census.path_folders, 3u);   // src, sub, deeper
  EXPECT_EQ(census.path_entries, 11u);  // src with its 3 entries, wide with its 6
  EXPECT_EQ(census.path_blocks, 6u);    // src, sub, deeper
  EXPECT_EQ(census_tree(src, 4096).folder_blocks, 4u);
  EXPECT_FALSE(census.closed_folder);
  EXPECT_EQ(census.path_attribute_bytes, 0u);
  // Extended attributes, each counted as its name and value and 40 bytes: src 146, sub 246,
  // deeper 96 and wide 446 bytes. The path through wide takes the most, though it is shorter.
  const struct {
    const char* folder;
    std::size_t size;
  } labels[] = {{"", 100}, {"sub", 200}, {"sub/deeper", 50}, {"wide", 400}};
  bool labelled = true;
  for (const auto& [folder, size] : labels) {
    const std::string value(size, 'v');
    labelled = labelled &&
               ::lsetxattr((src / folder).c_str(), "user.x", value.data(), value.size(), 0) == 0;
  }
  if (labelled) {  // else the file system keeps no such attributes
    EXPECT_EQ(attribute_bytes(src), 146u);
    // Through a link: the link's own, or with links followed the folder's.
    fs::create_directory_symlink(src, dir() / "to-src");
    EXPECT_EQ(attribute_bytes(dir() / "to-src"), 0u);
    EXPECT_EQ(attribute_bytes(dir() / "to-src", /*follow_links=*/true), 146u);
    census = census_tree(src, 4096);
    EXPECT_EQ(census.path_attribute_bytes, 146u + 446u);
    EXPECT_EQ(census.folder_attribute_bytes, 446u);
  }
  // A folder whose entries the user may not change (root may change any).
  set_mode(src / "sub" / "deeper", 0555);
  census = census_tree(src, 4096);
  if (::geteuid() != 0) {
    EXPECT_EQ(census.closed_folder, src / "sub" / "deeper");
    EXPECT_EQ(census.closed_cause, EACCES);
  }
  set_mode(src / "sub" / "deeper", 0700);
  EXPECT_THROW(census_tree(src / "sub" / "link", 4096), OSError);
  EXPECT_THROW(census_tree(src / "a.txt", 4096), OSError);
}

// Whether entries may be made and removed in a folder gets the same answer whether the call
// that asks with the effective IDs works, is missing (ENOSYS) or is refused by a system-call
// filter (EPERM, as from older container runtimes); a folder that really is closed is still
// found, with its cause.
TEST_F(FilesTest, WriteAccessIsJudgedTheSameWhereTheAccessCallIsFiltered) {
  constexpr uid_t kOtherUser = 65534;
  enum class Setting { writable, not_writable, read_only_mount, immutable, another_real_user };
  const struct {
    Setting setting;
    int expected;
    const char* name;
  } cases[] = {
      {Setting::writable, 0, "writable"},
      {Setting::not_writable, EACCES, "0555 for a user who is not root"},
      {Setting::read_only_mount, EROFS, "read-only mount"},
      {Setting::immutable, EPERM, "immutable"},
      {Setting::another_real_user, 0, "root with another real user"},
  };
  constexpr int kSkipped = 77;
  const bool root = ::geteuid() == 0;
  int n = 0;
  for (const auto& c : cases) {
    for (const int filtered : {0, EPERM, ENOSYS}) {
      SCOPED_TRACE(std::string(c.name) + ", faccessat2 " +
                   (filtered == 0       ? "answers"
                    : filtered == EPERM ? "EPERM"
                                        : "ENOSYS"));
      const fs::path folder = dir() / std::to_string(n++);
      make_dirs(folder);
      const int code = in_child([&] {
        int fd = -1;
        switch (c.setting) {
          case Setting::writable:
            break;
          case Setting::not_writable:
            set_mode(folder, 0555);
            // As another user when root, with the folder opened first: the folders above it
            // (TMPDIR's among them) may be closed to that user.
            fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (root && (::chown(folder.c_str(), kOtherUser, kOtherUser) != 0 ||
                         ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)) {
              return kSkipped;
            }
            break;
          case Setting::read_only_mount:
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                        nullptr) != 0) {
              return kSkipped;
            }
            break;
          case Setting::immutable:
            if (!quorix::testing::set_immutable(folder, true)) return kSkipped;
            break;
          case Setting::another_real_user:
            if (!root || ::setresuid(kOtherUser, 0, 0) != 0) return kSkipped;
            set_mode(folder, 0700);
            break;
        }
        if (filtered != 0 && !quorix::testing::fail_syscall(SYS_faccessat2, filtered)) {
          return kSkipped;
        }
        if (fd < 0) fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int answer = write_access_denied(fd, folder);
        if (c.setting == Setting::immutable) quorix::testing::set_immutable(folder, false);
        return answer == c.expected ? 0 : 100 + answer;
      });
      if (c.setting == Setting::immutable) quorix::testing::set_immutable(folder, false);
      if (code == kSkipped) continue;
      EXPECT_EQ(code, 0) << "answered " << code - 100;
    }
  }
}

TEST(IsPlainComponentTest, Table) {
  struct Case {
    std::string_view name;
    bool plain;
  } cases[] = {
      {"alice", true},
      {"user@example.com", true},
      {"名前", true},
      {".hidden", true},
      {"a b", true},
      {"...", true},
      {" x ", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {std::string_view("a\0b", 3), false},
      {" ", false},
      {"\t\n", false},
      {"\xe3\x80\x80", false},          // ideographic space
      {"\xc2\xa0\xe2\x80\x83", false},  // no-break space, em space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_component(c.name), c.plain) << "'" << c.name << "'";
  }
}

TEST(TempDirTest, PrivateAndRemoved) {
  fs::path kept;
  {
    TempDir t("files-test-");
    kept = t.path();
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_EQ(get_mode(kept), 0700);
    EXPECT_EQ(kept.filename().string().rfind("files-test-", 0), 0u);
    make_dirs(kept / "x" / "y");
    write_new_file(kept / "x" / "y" / "z", "1");
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(ReadTextTest, LineEndsBecomeLfAndBadUtf8IsRefused) {
  TempDir t("files-test-");
  const fs::path f = t.path() / "t.md";
  write_new_file(f,
                 "\xef\xbb\xbf"
                 "a\r\nb\rc\n\r\r\nd");
  EXPECT_EQ(read_text(f),
            "\xef\xbb\xbf"
            "a\nb\nc\n\n\nd");
  const fs::path bad = t.path() / "bad.md";
  write_new_file(bad, "ok\xff");
  EXPECT_THROW(read_text(bad), ValueError);
  EXPECT_THROW(read_text(t.path() / "missing"), FileNotFoundError);
}

TEST(RealPathTest, FollowsLinksAndKeepsMissingParts) {
  TempDir t("files-test-");
  const fs::path root = real_path(t.path());
  make_dirs(root / "a" / "b");
  fs::create_symlink("a/b", root / "rel");
  fs::create_symlink(root / "nowhere" / "x", root / "dangling");
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  EXPECT_EQ(real_path(root / "rel"), root / "a" / "b");
  EXPECT_EQ(real_path(root / "rel" / ".." / "b" / "." / "c"), root / "a" / "b" / "c");
  EXPECT_EQ(real_path(root / "dangling"), root / "nowhere" / "x");
  EXPECT_EQ(real_path(root / "dangling" / ".."), root / "nowhere");
  EXPECT_THROW(real_path(root / "loop1"), OSError);
  const fs::path cwd = fs::current_path();
  fs::current_path(root / "a");
  EXPECT_EQ(real_path("b/../../rel"), root / "a" / "b");
  fs::current_path(cwd);
}

}  // namespace
}  // namespace quorix::core::files
