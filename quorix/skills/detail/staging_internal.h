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
// folder that is to take the place of whatever stands under that name: the installed folder's
// removal finished (what stands is the new folder, or nothing). The earlier release wrote it
// before the removal as well.
inline constexpr std::string_view kReplaceMark = "\nreplace";
// The same while the installed folder's removal may be under way: what stands under the name is
// what the removal left, and the copy's entries go back into it. Rewritten in place as
// kReplaceMark once the removal has finished, which is why both are of one length.
inline constexpr std::string_view kRemovalMark = "\nremoval";
static_assert(kRemovalMark.size() == kReplaceMark.size());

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

// Puts the copy `aside` of the skill `skill`, in the staging folder `staging` (open as
// `staging_fd`), back under that name in the central folder `central_root` (open as
// `central_fd`). While `removal_under_way`, a folder that stands there is what the removal left:
// the copy's entries go back into it, which takes no room that the removal may have used up (a
// run stopped part-way is finished by the next). Otherwise, or where something else stands, the
// copy takes the place of whatever stands (the new folder, or nothing). Throws why it cannot;
// for a cause known beforehand nothing is removed.
void restore_copy(int staging_fd, const fs::path& staging, int central_fd,
                  const fs::path& central_root, const std::string& aside, const std::string& skill,
                  bool removal_under_way);

// Puts the held folder `from` (lock file `lock_fd`, random part `suffix`) in the place of the
// folder `dest`, which the file system will not rename (see staging.h).
void replace_by_copy(const fs::path& from, const std::string& suffix, int lock_fd,
                     const fs::path& dest);

}  // namespace quorix::skills::detail::staging::internal
