// File helpers: private files created with their final mode, atomic replacement, private
// folders, flock locks and a recursive delete that never follows symbolic links.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorix::core::files {

namespace fs = std::filesystem;

// Reads a whole file. FileNotFoundError when missing, PermissionError / OSError otherwise.
std::string read_file(const fs::path& path);
// Like read_file, but nullopt when the file does not exist.
std::optional<std::string> read_file_if_exists(const fs::path& path);
// Reads a whole regular file, never through a symbolic link (OSError ELOOP; with
// `follow_links`, links are followed) and never waiting on a FIFO or device (OSError EINVAL for
// anything but a regular file).
std::string read_regular_file(const fs::path& path, bool follow_links = false);

// Creates `path` (which must not exist) with exactly `mode` from the start
// (O_CREAT|O_EXCL|O_NOFOLLOW, then the umask undone) and writes `data`. OSError (EEXIST)
// when it exists, also as a symbolic link. A failed write removes the new file.
void write_new_file(const fs::path& path, std::string_view data, mode_t mode = 0600);

// Replaces `path` atomically: writes a temporary sibling (".<name>.<random>.tmp") created
// with exactly `mode`, syncs it and renames it over `path`. A reader sees the old or the new
// file, never half of one; when anything fails the old file stays and the temporary is
// removed. A symbolic link at `path` is replaced, not followed.
void write_file_atomic(const fs::path& path, std::string_view data, mode_t mode = 0600);

// write_file_atomic for content written piece by piece, such as a document too large to stand
// whole in memory: the pieces go to the temporary sibling, and commit() syncs it and renames it
// over `path`. Until then `path` is untouched; a writer left without commit() (an exception
// on the way) removes its temporary.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(const fs::path& path, mode_t mode = 0600);
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  void write(std::string_view data);
  void commit();

 private:
  fs::path path_;
  fs::path tmp_;
  int fd_ = -1;
};

// Rewrites `path` in place (created with `mode` when missing; an existing file keeps its
// mode). A symbolic link at `path` is refused (OSError ELOOP), never written through. For
// small files that hold no secret.
void write_file(const fs::path& path, std::string_view data, mode_t mode = 0644);

// Creates `path` and its missing parents with exactly `mode` (0700 unless told otherwise,
// whatever the umask). Existing folders keep their mode. Throws OSError (ENOTDIR) when a
// part is not a folder.
void make_dirs(const fs::path& path, mode_t mode = 0700);

// Sets the mode bits of `path`. A symbolic link at `path` is refused (OSError ELOOP), so the
// mode of what it points to is never changed.
void set_mode(const fs::path& path, mode_t mode);
// Mode bits of what `path` names (permission bits, following links); nullopt when it does
// not exist.
std::optional<mode_t> get_mode(const fs::path& path);

// Makes the folder `path` that is to hold secrets: created with exactly `mode` when missing,
// its missing parents with the ordinary mode of new folders (0777 less the umask). An
// existing folder, also one reached through a symbolic link, is kept as it is. OSError
// (ENOTDIR) when something other than a folder stands there.
void make_private_dir(const fs::path& path, mode_t mode = 0700);

// Sets the mode of the folder `path` names, following a symbolic link to it: the folder it
// points to gets the mode. PermissionError when that folder is not the caller's own
// (effective user); OSError (ENOTDIR) when it is no folder.
void set_dir_mode(const fs::path& path, mode_t mode);

// Removes what interrupted writes left in `dir`: the regular files and symbolic links (as
// links) whose names start with `prefix` and end with `suffix`. Anything else is left. Call
// it under the lock of the document whose temporaries they are.
void remove_leftovers(const fs::path& dir, std::string_view prefix, std::string_view suffix = "");

// Deletes `path` and, for a folder, everything below it. Symbolic links are removed, never
// followed, also when `path` itself is one. A missing path is no error. It holds one folder
// open at a time, and its memory grows with the number of names of the tree, not with the
// square of its depth. When `removed` is given, each entry removed (`path` too) adds one to
// it, also when the removal fails part-way.
void remove_tree(const fs::path& path, std::uint64_t* removed = nullptr);

// Copies what the folder `src` holds into the folder `dst`, which is made (with the mode bits
// of `src`) when missing and otherwise filled. Symbolic links are copied as links and never
// followed (only `src` itself may be one); regular files with their content and mode bits;
// FIFOs, sockets and device nodes are made anew and never opened; folders get their mode bits
// once filled. An entry already in `dst` fails the copy (OSError EEXIST); what was copied
// stays. A source that changes while it is copied fails the copy (OSError ESTALE): an entry
// gone or replaced since its folder was listed, a file written to while it was copied, a
// folder whose names changed before the whole tree was copied (each folder is listed again
// when it is finished and once more at the end: names are checked by listing, not by time
// alone); a copy is not left short by names that change. A file is checked by its size and
// modification time: a write already under way when its copy began can go unnoticed (the
// time moves as the write starts), and so can a write within one tick of its copy where the
// kernel or file system stamps times per clock tick or per second, and a file removed and made
// again under its name within one tick: the file system may give the new file the inode
// number of the old one, and then neither the listing nor the times tell them apart. Errors
// name the source's entry when reading it failed and the copy's when writing did. Like
// remove_tree, it holds one folder of each side open at a time; it keeps the name of every
// folder of the source until the end.
void copy_tree(const fs::path& src, const fs::path& dst);

// How merge_tree moves an entry: like renameat(2), never replacing what stands at `to`; 0, or -1
// with errno.
using MoveAt = int (*)(int from_dir, const char* from, int to_dir, const char* to);

// Moves what the folder `src` holds back into the folder `dst`, then removes `src`: an entry
// that `dst` lacks is moved there by `move` (a folder whole), an entry that `dst` holds already
// stays there as it is and goes from `src`, and a folder that both hold is merged in the same
// way; entries of `dst` that `src` lacks stay. Nothing is copied or made: every entry that is
// not a folder is settled before the first folder moves, and removals touch `src` alone. Links
// are moved or removed as links, never followed. A run that stopped part-way (an error, or its
// process killed) leaves each entry in one of the two folders, and running it again finishes
// it; a `src` that is gone already is no error. Walks as remove_tree does, one folder of each
// side open at a time.
void merge_tree(const fs::path& src, const fs::path& dst, MoveAt move);

// What the folder tree `path` holds, walked as copy_tree walks it (links are entries, never
// followed). Blocks are those of the census's block size.
struct TreeCensus {
  std::uint64_t entries = 0;  // every entry, the top folder included
  std::uint64_t folders = 0;  // of them the folders, the top one included
  // The blocks that its regular files and links fill, each rounded up to whole blocks.
  std::uint64_t file_blocks = 0;
  // The blocks that its folders fill with the records of their entries (a header and the name,
  // 4-byte aligned, as ext4 keeps them), where a folder past one block is indexed: one block
  // while its records fit in it, else an index block and twice their size, as its full blocks
  // split in halves.
  std::uint64_t folder_blocks = 0;
  // Of the paths from the top folder down to a folder: the most folders on one path, the most
  // that one path holds of folders and the entries directly inside them, added up, and the most
  // blocks that the folders of one path fill as above. A depth-first removal holds at most one
  // such path's folders open, each with the entries it has removed so far.
  std::uint64_t path_folders = 0;
  std::uint64_t path_entries = 0;
  std::uint64_t path_blocks = 0;
  // What the extended attributes of its folders take (see attribute_bytes): the most that those
  // of one path's folders take together, and the most of one folder.
  std::uint64_t path_attribute_bytes = 0;
  std::uint64_t folder_attribute_bytes = 0;
  // The first folder found (the top one first) in which the effective user may not remove or
  // make entries, and why (see write_access_denied): EACCES, EROFS or EPERM.
  std::optional<fs::path> closed_folder;
  int closed_cause = 0;
};
// Counts the tree of the folder `path` (not a link: OSError ENOTDIR) in blocks of `block`
// bytes (at least 1). A folder that cannot be listed fails as in copy_tree; an entry gone
// meanwhile is not counted. Figures past the range of the type stop at its largest value.
TreeCensus census_tree(const fs::path& path, std::uint64_t block);

// What the extended attributes of `path` (a link itself, or with `follow_links` what it leads
// to) take as tmpfs counts them against its inodes: for each, its name, its value and 40 bytes
// (ext4 takes less). 0 where the file system keeps none. Only attributes that this process may
// list are counted; a value that it may not read counts as the largest that one can be. Other
// failures: OSError naming `path`.
std::uint64_t attribute_bytes(const fs::path& path, bool follow_links = false);

// Whether the effective user may make and remove entries in the open folder `dirfd`: 0, or
// why not: EACCES (no write or search access), EROFS (a read-only file system) or EPERM (an
// immutable folder). The answer is the same where the call that asks with the effective IDs
// is missing or refused by a system-call filter (ENOSYS, or EPERM from the filters of older
// container runtimes and service managers): the older call answers then when the real IDs
// are the effective ones, else the mode bits, the owner and the mount do (an immutable folder
// then goes unseen). Other failures: OSError naming `shown`.
int write_access_denied(int dirfd, const fs::path& shown);

// Reads a whole file as strict UTF-8 text with every CR LF and lone CR turned into LF.
// ValueError ("... is not valid UTF-8: 'path'") for bytes that are not UTF-8; a byte-order
// mark is an ordinary character. Open/read failures as read_file.
std::string read_text(const fs::path& path);

// The absolute form of `path` with every symbolic link on the way followed (the last one
// too), "." and ".." removed; parts that do not exist stay as written, so a dangling link
// resolves to its (missing) target. OSError (ELOOP) on a link loop; other lstat/readlink
// failures propagate.
fs::path real_path(const fs::path& path);

// True when `name` can stand as one plain path component: not empty, not "." or "..",
// no "/" "\\" or NUL, and not made of Unicode white space alone (bytes that are not UTF-8
// count as nothing, so a name of such bytes only is refused).
bool is_plain_component(std::string_view name);

// An exclusive flock(2) lock on a lock file, released by the destructor. The lock file is
// created with `mode` when missing and never opened through a symbolic link.
class FileLock {
 public:
  // Blocks until the lock is held.
  static FileLock acquire(const fs::path& lock_path, mode_t mode = 0600);
  // Nullopt when another holder has it.
  static std::optional<FileLock> try_acquire(const fs::path& lock_path, mode_t mode = 0600);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Releases early; the destructor then does nothing.
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A fresh private temporary folder (0700) below the system's temp dir, removed by the
// destructor.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quorix-");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace quorix::core::files
