// Temporary folders of skill installs, and how a built folder takes the place of the old one.
//
// Every temporary folder an install makes is held: before the folder "<stem>XXXXXX" is made,
// the install creates the lock file "<stem>XXXXXX.lock" beside it and keeps an flock on it
// until the folder is gone, so the kernel releases the hold when the install's process dies.
// A sweep removes only temporaries whose lock it can take (or that have no lock file, as older
// installs left them): the leftovers of installs that are no longer running.
//
// In the central skills directory, a skill "S" is built in ".S.tmp-XXXXXX" and put in place
// with an atomic exchange. Where the file system has no exchange rename, the old folder is
// first renamed aside to ".S.old-XXXXXX" (held by the same lock), the new one renamed in and
// the old one removed; a sweep that finds an aside folder while "S" is missing puts it back,
// so the old skill is never lost to an interrupted install.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorix::skills::detail::staging {

namespace fs = std::filesystem;

// A new private folder parent/<stem>XXXXXX (XXXXXX: 6 random letters and digits) held by
// this process until it is destroyed or remove() is called.
class HeldDir {
 public:
  HeldDir(const fs::path& parent, std::string_view stem);
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  // Removes what is left of the folder, then the lock file; errors are swallowed (a sweep
  // removes what stays).
  ~HeldDir();

  const fs::path& path() const { return path_; }
  // The random part XXXXXX of the name.
  const std::string& suffix() const { return suffix_; }

  // Removes the folder, then the lock file; errors propagate.
  void remove();

 private:
  fs::path path_;
  std::string suffix_;
  int lock_fd_ = -1;
};

// A held folder ".<name>.tmp-XXXXXX" in `central_root` (which must exist) for building the
// skill folder central_root/name.
HeldDir make_staging(const fs::path& central_root, const std::string& name);

// Puts the complete folder `staging` (from make_staging) in the place of `dest`, its sibling:
// an existing folder is exchanged atomically and then deleted, so a reader sees the old or the
// new folder, never neither. Without exchange renames, the two-step swap of the header: on a
// failure the old folder is put back. A `dest` that is a link or not a folder is refused and
// `staging` is left alone.
void put_in_place(HeldDir& staging, const fs::path& dest);

// Removes from `central_root` the ".S.tmp-XXXXXX" folders and ".S.old-XXXXXX" folders (put
// back first when "S" is missing) of installs no longer running, with their lock files.
// Housekeeping: failures are swallowed.
void sweep_staging(const fs::path& central_root);

// The folder that temporary folders go to: $TMPDIR, else /tmp.
fs::path temp_base();

// Removes from `dir` the folders "<stem>XXXXXX" of this user that no running process holds,
// with their lock files. Housekeeping: failures are swallowed.
void sweep_held_dirs(const fs::path& dir, std::string_view stem);

// Test seam: with `refused`, renames that ask for an exchange or for no replacement fail with
// EINVAL, as on file systems without them.
void set_rename_flags_refused(bool refused);

}  // namespace quorix::skills::detail::staging
