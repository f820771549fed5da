// What staging.cc and staging_replace.cc share (internal; staging.h says what each holds).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quorix::skills::detail::staging::internal {

namespace fs = std::filesystem;

inline constexpr std::string_view kLockExt = ".lock";
inline constexpr std::string_view kAside = "old-";
// What a record says after the skill's name when the aside folder is a copy of the installed
// folder, which may stand in the central folder partly removed.
inline constexpr std::string_view kReplaceMark = "\nreplace";

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// openat(2) of a folder, again after EINTR; -1 with errno on failure.
int open_dir(int at, const char* path, int flags = 0);

// What stands at `name` in the folder `dirfd` (shown as `dir`), not following a link.
enum class Entry { missing, own_folder, own_other, foreign };
Entry entry_at(int dirfd, const fs::path& dir, const std::string& name);

// Renames without replacing what is at `to`; where the flag is unknown, a plain rename (which
// replaces only an empty folder that appeared meanwhile). Fails as the test seams ask.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

// Runs the test seam's hook for a step of a replace by copy.
void replace_step(std::string_view step);

// Writes `name` as the record of the held folder whose lock file is `lock_fd`, durably, before
// anything of that skill is moved; an empty `name` clears it.
void write_record(int lock_fd, const std::string& name, const fs::path& lock);

// Puts the copy `aside` (in the open staging folder `staging_fd`) of the skill `skill` in the
// place of whatever stands under that name in the open central folder `central_fd`: a folder
// partly removed, the new one, or nothing. Throws why it cannot; for a cause known beforehand
// nothing is removed.
void restore_copy(int staging_fd, int central_fd, const fs::path& central_root,
                  const std::string& aside, const std::string& skill);

// Puts the held folder `from` (lock file `lock_fd`, random part `suffix`) in the place of the
// folder `dest`, which the file system will not rename (see staging.h).
void replace_by_copy(const fs::path& from, const std::string& suffix, int lock_fd,
                     const fs::path& dest);

}  // namespace quorix::skills::detail::staging::internal
