// Temporary folders of skill installs, and how a built folder takes the place of the old one.
//
// What an install writes for itself lives in a staging folder of its own beside the central
// skills directory, never inside it: for the central directory "<parent>/<name>" (links
// resolved) that is "<parent>/.<name>.staging", made 0700 and owned by the user. Every entry of
// the central directory is a skill, whatever its name, and no skill name can reach the staging
// folder. Being a sibling keeps it on the same file system, so a built folder is put in place
// by a rename; a central directory that is a mount point of its own is refused (EXDEV).
//
// Every temporary folder is held: before the folder "tmp-XXXXXX" is made, the install creates
// the lock file "tmp-XXXXXX.lock" beside it and keeps an flock on it until the folder is gone,
// so the kernel releases the hold when the install's process dies. A sweep removes only
// temporaries whose lock it can take: the leftovers of installs that are no longer running.
//
// A built skill "S" is put in place with an atomic exchange. Where the file system has no
// exchange rename, the install first writes "S" into its lock file (its record that the aside
// folder was S before the swap), renames the old folder aside to "old-XXXXXX", renames the new
// one in and removes the old one. A sweep that finds an aside folder while "S" is missing puts
// it back, so the old skill is never lost to an interrupted install; an aside folder without
// such a record is removed, never renamed into the central directory. An aside folder that
// could not be put back keeps its lock file, and so its record, for the next sweep.
//
// Where the file system will not rename the installed folder although both folders are on one
// mount (EXDEV on an overlay whose lower layer holds it, as in a container image), the install
// copies it to the aside folder, records "S" as one whose removal is under way, removes the
// installed folder, records that the removal finished, moves the new one in, then clears the
// record and deletes the copy. Causes known beforehand to stop the removal part-way fail the
// install first, with nothing changed, saying what to change: a folder of the skill (or the
// central folder) in which the user cannot make or remove entries (permissions, a read-only
// mount, the immutable attribute; the same answer where a system-call filter refuses the newer
// access call), fewer inodes or less space available (as df shows them, for root too) than the
// copy and the removal take at their peak (the removal goes depth first; an overlay leaves a
// whiteout for each entry of its lower layer removed, until the entry's folder goes, and writes
// attributes on the folders it copies up, besides copying theirs, which tmpfs counts against
// its inodes). That check is an estimate: it counts the extended attributes that this process
// can read (not those that the overlay copies up and hides from it, such as trusted ones from a
// user who is not root) and cannot see what a file system keeps to itself (XFS's reserves and
// inode chunks, ext4's attribute blocks). A copy or record that runs out of room (ENOSPC,
// EDQUOT) fails the install as the check does: not enough room, nothing changed. A failure until
// the record is cleared removes the new folder, then puts the copy back: while the record says
// that the removal may be under way, into what the removal left, each entry of the copy that
// it took moving back over the whiteout left for it and each that still stands going from the
// copy, which takes no room that the removal may have used up (the entries that are no folders
// first: each frees room, and the mark that a folder moved back takes is paid from it); once the
// removal finished, in the place of whatever stands. A removal that ran out of room and was
// put back says so, and that the skill stands as it was, with its version. Where the removal
// failed before it removed anything there is nothing to put back: the record is cleared, then
// the copy removed, and the error says that the skill stands as it was. Should the put-back (or
// that clearing) fail, the error says whether the skill stands as it was or partly removed, and
// where the copy (or the rest of it) is, which stays with its record. Such a record is put
// right before anything else of its skill is done: the next install of the skill puts the copy
// back in the same way as it takes the skill's install lock (the new folder of the install that
// left it going first), or fails, naming the copy and why; a sweep (the next install of any
// skill) does the same, and so does either after a put-back cut short. An install that cannot
// look for such a record (the staging folder cannot be listed, a lock file cannot be opened or
// read) fails too, naming the staging folder, with nothing changed. So a skill has at most one
// such record, and a partly removed folder is never copied as a skill's earlier version.
//
// Installs of one skill are serialised across processes by its install lock: an flock on
// "skill-<SHA-256 of the name in hex>.lock" in the staging folder, which the kernel releases
// when the process dies. The thread that holds it may take it again (the marketplace install
// holds it while SkillsManager installs and links the same skill); another thread or process
// waits, at most INSTALL_LOCK_TIMEOUT. The holder removes the lock file as it lets go, and a
// sweep removes one that no one holds; a taker whose file lost its name meanwhile (or has no
// links left, its removal under way) opens the name again, after a few such retries in a row
// at the pace of the wait.
//
// The staging folder is set back to 0700 when found open to others. Sweeps use only entries
// owned by the user, and lock files that are regular files with one link; the rest is left
// alone.
//
// staging.cc holds the lock, the staging folder, its records, the sweep and the settle of an
// unfinished replace; staging_replace.cc holds the replace by copy, its checks and the put-back
// of its copy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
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

  // Removes the folder, then the lock file, which stays (with its record) while an aside folder
  // of this swap does; errors propagate.
  void remove();

 private:
  friend void put_in_place(HeldDir& staging, const fs::path& dest);

  fs::path path_;
  std::string suffix_;
  int lock_fd_ = -1;
};

// The longest wait for the install lock of a skill that another install holds.
inline constexpr std::chrono::seconds INSTALL_LOCK_TIMEOUT{300};

// The install lock of one skill (see above), released by the destructor, on the thread that
// took it.
class SkillLock {
 public:
  SkillLock(SkillLock&& other) noexcept;
  SkillLock& operator=(SkillLock&&) = delete;
  SkillLock(const SkillLock&) = delete;
  ~SkillLock();

 private:
  friend class SkillLockAccess;
  SkillLock() = default;  // taken again by its holder: nothing to release

  int fd_ = -1;
  fs::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Takes the install lock of `skill_name` in the staging folder of `central_root`, making both
// folders when missing, and, unless this thread holds it already, puts right a replace of the
// skill that did not finish (see above), waiting while a sweep holds its record. TimeoutError
// naming the skill when another install holds the lock, or a sweep the record, for longer than
// INSTALL_LOCK_TIMEOUT in all; OSError as make_staging; OSError and its kinds saying that an
// earlier install of the skill did not finish, where the copy of the installed version is kept
// and why it cannot be put back, or naming the staging folder and why it could not be looked
// through for such a copy (the lock is then not held).
SkillLock lock_skill(const fs::path& central_root, std::string_view skill_name);

// The staging folder of the existing folder `central_root` (see above); OSError when
// `central_root` cannot be resolved or has no parent.
fs::path staging_dir(const fs::path& central_root);

// A held folder in the staging folder of `central_root` (which must exist), making the
// staging folder when missing. OSError (PermissionError for access) naming the staging folder
// and what the user must change when it cannot be made, when something other than a folder
// of this user stands there, or when it lies on another file system than `central_root`.
HeldDir make_staging(const fs::path& central_root);

// Puts the complete folder `staging` (from make_staging) in the place of `dest`, an entry of
// the central directory: an existing folder is exchanged atomically and then deleted, so a
// reader sees the old or the new folder, never neither. Without exchange renames, the
// two-step swap of the header: on a failure the old folder is put back. An installed folder
// that cannot be renamed on the same mount is replaced by way of a copy (see above): a removal
// that cannot finish fails first with nothing changed (OSError ENOSPC or EROFS,
// PermissionError, saying what to change), and so does a copy that runs out of room; on a later
// failure the old folder is back (for want of room, the error says so) or, where the removal
// took nothing, stands as it was with no copy kept, or the error says whether it stands as it
// was or partly removed, and where its copy is kept. A `dest`
// that is a link or not a folder is refused and `staging` is left alone. A central directory that
// no folder can be renamed into from the staging folder (mounted on its own, also as a bind mount
// of the same file system) fails as make_staging does for another file system (OSError EXDEV), with
// nothing changed.
void put_in_place(HeldDir& staging, const fs::path& dest);

// Removes from the staging folder of `central_root` the temporaries of installs no longer
// running, with their lock files, and the install locks no one holds; an aside folder is put
// back first when its record names a skill that is missing from `central_root`, or when
// recorded as a copy of the skill's folder, as the replace by copy puts it back, under that
// skill's install lock (when another install holds it, the leftovers wait for a later
// sweep), and only as the record stands once that lock is held. Nothing in `central_root`
// itself is looked at but that name. Housekeeping: failures are swallowed, and a copy that
// cannot be put back stays with its record.
void sweep_staging(const fs::path& central_root);

// The version that data/VERSION.json of the skill folder `dir` records (links followed); nullopt
// when there is no such file (a "data" that is no folder included) or it is not a JSON object
// with a text version, the empty text for an object without one. An error while reading the
// file propagates, so that no folder is replaced for an I/O failure.
std::optional<std::string> installed_version(const fs::path& dir);

// Test seam: with `refused`, renames that ask for an exchange or for no replacement fail with
// EINVAL, as on file systems without them.
void set_rename_flags_refused(bool refused);
// Test seam: after `succeeding` more renames of this module, each one fails with `err`, up to
// `failing` of them (a rename refused for its flags by set_rename_flags_refused does not
// count); an `err` of 0 ends the fault.
void fail_renames_after(int succeeding, int err, int failing = std::numeric_limits<int>::max());
// Test seam: `hook` runs before each step of a replace by copy ("copy", "record", "remove",
// "record removal", "move in", "clear record", "delete copy"), on the installing thread; an
// error it throws fails that step. An empty hook ends it.
void set_replace_step_hook(std::function<void(std::string_view step)> hook);
// Test seam: the longest wait for an install lock (INSTALL_LOCK_TIMEOUT unless set).
void set_install_lock_timeout(std::chrono::milliseconds timeout);

}  // namespace quorix::skills::detail::staging
