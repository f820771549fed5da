// The replace by copy of an installed folder that the file system will not rename (see
// staging.h), the checks before it, and the put-back of its copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/json.h"
#include "quorix/core/saturating.h"
#include "quorix/core/text.h"
#include "quorix/skills/detail/fs_util.h"
#include "quorix/skills/detail/staging.h"
#include "quorix/skills/detail/staging_internal.h"

namespace quorix::skills::detail::staging::internal {
namespace {

// The most that the overlay's own extended attributes take for one folder that it copies up
// (the one naming its lower folder, with the longest file handle: 40 + 22 + 149 bytes as tmpfs
// counts them, and the mark on the parent that holds it: 63) or for the clone that it makes of
// a folder it removes (its opaque mark), with room to spare. The attributes that the folder
// carries in the lower layer, which the overlay copies along, are counted besides.
constexpr std::uint64_t kAttrBytesPerFolder = 512;
// What tmpfs (Linux 6.6 on) counts for an inode, of the budget that extended attributes are
// also taken from, by their size.
constexpr std::uint64_t kInodeBytes = 1024;

// Why the removal of the installed folder `dest` (with `copying`, after its copy to the staging
// folder) would stop part-way, for the causes known beforehand, and what to change.
struct Refusal {
  int err;
  std::string why;
};

// What the user must change so that entries can be made and removed in `folder`, for the cause
// `err` that write_access_denied gave.
std::string remedy(int err, const fs::path& folder) {
  const std::string quoted = "'" + folder.string() + "'";
  if (err == EROFS) {
    return "它所在的文件系统是只读挂载的：请把它重新挂载为可写（mount -o remount,rw），或用 "
           "QUORIX_CENTRAL_SKILLS_DIR 把中央技能目录设到可写的文件系统上，然后重试";
  }
  if (err == EPERM) {
    return "它带有不可更改（immutable）属性：请去掉该属性（例如 chattr -i " + quoted + "）后重试";
  }
  return "请让当前用户可以写入它（例如 chmod u+w " + quoted + "）后重试";
}

// The causes known beforehand: a folder of `dest`, or the central folder, in which the user
// cannot make or remove entries; fewer free inodes or less free space than the copy and the
// removal take at their peak, as the file system reports them.
std::optional<Refusal> removal_refused(const fs::path& dest, bool copying) {
  const auto closed = [&](const fs::path& folder, int cause) {
    return Refusal{cause, "当前用户不能在文件夹 '" + folder.string() +
                              "' 中删除或创建条目，无法替换技能文件夹 '" + dest.string() + "'：" +
                              remedy(cause, folder)};
  };
  const fs::path central = dest.parent_path();
  // Opened for its path alone: a folder without read access still has its answer.
  const int central_fd = open_dir(AT_FDCWD, central.c_str(), O_PATH);
  if (central_fd < 0) throw_os(errno, "cannot open folder", central);
  const FdCloser central_closer{central_fd};
  if (const int cause = core::files::write_access_denied(central_fd, central); cause != 0) {
    return closed(central, cause);
  }
  struct statvfs vfs;
  if (::statvfs(dest.c_str(), &vfs) != 0) throw_os(errno, "cannot stat file system", dest);
  const std::uint64_t block = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  const core::files::TreeCensus census = core::files::census_tree(dest, block);
  if (census.closed_folder) return closed(*census.closed_folder, census.closed_cause);
  // The removal goes depth first. On an overlay, removing an entry of the lower layer copies up
  // its folder and leaves a whiteout there (an inode where links take one, as on tmpfs), and a
  // folder removed takes its whiteouts along and leaves one in its parent, made a moment before
  // its own go. So at its peak the removal holds, for one path of folders from the top, each
  // folder copied up with a whiteout for each of its entries; besides, the central folder copied
  // up, the inode that whiteouts share, and the whiteout of the folder being removed. The
  // overlay writes extended attributes of its own on each folder that it copies up and on the
  // clone that it makes of a folder it removes, and copies along those that the folder carries;
  // tmpfs takes them from its inodes, by their size, and ext4 keeps them in a block of their own
  // where the folder's inode has no room left. Inodes: those, their attributes (of that path's
  // folders, the central folder's and, for the clone, the most of one folder) and the copy's.
  // Space: the copy's files and folders; the folders of that path with their whiteouts'
  // records (as the copy's folders with theirs), and a block for the attributes of each folder
  // copied up; the central folder's own block, and the clone's. The sums stop at the largest
  // value, so that a tree claiming more than that is refused too.
  using core::add_sat;
  using core::mul_sat;
  const std::uint64_t copied_up = census.path_folders + 1;
  const std::uint64_t attr_bytes =
      add_sat(mul_sat(copied_up + 1, kAttrBytesPerFolder),
              add_sat(add_sat(census.path_attribute_bytes,
                              core::files::attribute_bytes(central, /*follow_links=*/true)),
                      census.folder_attribute_bytes));
  const std::uint64_t attr_inodes = attr_bytes / kInodeBytes + (attr_bytes % kInodeBytes != 0);
  const std::uint64_t inodes =
      add_sat(add_sat(copying ? census.entries : 0, census.path_entries), add_sat(3, attr_inodes));
  const std::uint64_t blocks = add_sat(
      add_sat(copying ? add_sat(census.file_blocks, census.folder_blocks) : 0, census.path_blocks),
      copied_up + 1 + 1);
  const std::uint64_t bytes = mul_sat(blocks, block);
  // Compared with what the file system lets this process use, as df shows it: never the
  // reserve that it keeps for itself, which no writer may take, nor the one kept for root,
  // which root inside a user namespace may not take either.
  const auto short_of = [&](const std::string& what, std::uint64_t needed, std::uint64_t left) {
    // A sum that stopped at the largest value is no amount: the files claim more than that.
    const std::string asked = needed == std::numeric_limits<std::uint64_t>::max()
                                  ? "其中的文件声称的大小超出了可以计数的范围"
                                  : "需要 " + std::to_string(needed);
    return Refusal{ENOSPC, "文件系统上可用的" + what + "不足以替换技能文件夹 '" + dest.string() +
                               "'：" + asked + "，可用 " + std::to_string(left) +
                               "。请在该文件系统上释放空间后重试"};
  };
  // A file system that reports no inode count (or no size) has no such limit.
  if (vfs.f_files != 0 && vfs.f_favail < inodes) {
    return short_of(" inode 数", inodes, vfs.f_favail);
  }
  if (vfs.f_blocks != 0) {
    const std::uint64_t left = mul_sat(vfs.f_bavail, block);
    if (left < bytes) return short_of("空间（字节）", bytes, left);
  }
  return std::nullopt;
}

// The message of the error `failure`, and its errno (EIO when it has none).
std::pair<std::string, int> describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const OSError& e) {
    return {e.what(), e.code() != 0 ? e.code() : EIO};
  } catch (const std::exception& e) {
    return {e.what(), EIO};
  } catch (...) {
    return {"unknown error", EIO};
  }
}

// True for the errors of a file system out of room: blocks, inodes or the user's quota.
bool out_of_room(int err) { return err == ENOSPC || err == EDQUOT; }

// How the message of a replace of `dest` that ran out of room (the error `why`) begins, and
// what it asks of the user.
std::string no_room(const fs::path& dest, const std::string& why) {
  return "文件系统上的空间不足，无法替换技能文件夹 '" + dest.string() + "'（" + why + "）";
}
constexpr std::string_view kFreeRoom = "。请在该文件系统上释放空间后重试";

// The version that data/VERSION.json of the skill folder `dest` records, as a message shows it
// ("（版本 '1.0.0'）"); nothing where it cannot be read or records none.
std::string version_note(const fs::path& dest) {
  try {
    if (const auto version = installed_version(dest); version && !version->empty()) {
      return "（版本 " + core::text::quote_repr(*version) + "）";
    }
  } catch (const Error&) {
    // Only the message goes without it.
  }
  return "";
}

}  // namespace

void restore_copy(int staging_fd, const fs::path& staging, int central_fd,
                  const fs::path& central_root, const std::string& aside, const std::string& skill,
                  bool removal_under_way) {
  const fs::path dest = central_root / skill;
  switch (entry_at(central_fd, central_root, skill)) {
    case Entry::foreign:
      throw_os(EPERM, "belongs to another user", dest);
    case Entry::own_folder:
      if (removal_under_way) {
        // What stands is what the removal left. Each entry of the copy that the removal took
        // moves back over the whiteout left for it, and each that still stands goes from the
        // copy. Every step frees room but a folder's move, which first takes the room of the mark
        // that hides the lower layer's folder: so the entries that are no folders go first.
        core::files::merge_tree(staging / aside, dest, rename_no_replace);
        return;
      }
      if (const auto refused = removal_refused(dest, /*copying=*/false)) {
        throw_error(refused->err, refused->why);
      }
      [[fallthrough]];
    case Entry::own_other:
      core::files::remove_tree(dest);
      break;
    case Entry::missing:
      break;
  }
  if (rename_no_replace(staging_fd, aside.c_str(), central_fd, skill.c_str()) != 0) {
    throw_os(errno, "cannot put folder back", dest);
  }
}

// `dest` is copied aside and recorded, removed, and the new folder moved in; the copy goes once
// its record is cleared. Causes known beforehand to stop the removal part-way fail first, with
// nothing changed. Until the record is cleared a failure removes the new folder (freeing its
// room) and puts the copy back: into what the removal left, as long as the record says that the
// removal may be under way, which needs no room that the removal used up; else in the place of
// what stands. Where the removal failed before it removed anything, the folder stands as it was
// and nothing is put back: the record is cleared before the copy goes, so that a crash between
// them leaves a copy without a record, which a sweep removes. Should the put-back or that
// clearing fail too, the copy (or what is left of it) and its record stay, and a sweep after a
// crash or the next install puts it back in the same way. The name is missing only between the
// removal and the move in. A failure for want of room says so.
void replace_by_copy(const fs::path& from, const std::string& suffix, int lock_fd,
                     const fs::path& dest) {
  const fs::path dir = from.parent_path();
  const fs::path lock = from.string() + std::string(kLockExt);
  const std::string skill = dest.filename().string();
  const std::string aside_name = std::string(kAside) + suffix;
  const fs::path aside = dir / aside_name;
  if (const auto refused = removal_refused(dest, /*copying=*/true)) {
    throw_error(refused->err, refused->why + "；已安装的版本没有任何更改");
  }
  try {
    replace_step("copy");
    core::files::copy_tree(dest, aside);
    replace_step("record");
    write_record(lock_fd, skill + std::string(kRemovalMark), lock);
  } catch (...) {
    // Nothing has changed in the central folder; a copy that stays has no record of its own
    // and is removed by a sweep.
    try {
      core::files::remove_tree(aside);
    } catch (const Error&) {
    }
    const auto [why, err] = describe(std::current_exception());
    if (out_of_room(err)) {
      throw_error(err, no_room(dest, why) + std::string(kFreeRoom) + "；已安装的版本没有任何更改");
    }
    throw;
  }
  // The entries of `dest` that the removal took, also where it failed part-way.
  std::uint64_t removed = 0;
  bool removal_finished = false;
  try {
    replace_step("remove");
    core::files::remove_tree(dest, &removed);
    removal_finished = true;
    replace_step("record removal");
    write_record(lock_fd, skill + std::string(kReplaceMark), lock);
    replace_step("move in");
    if (rename_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str()) != 0) {
      throw_os(errno, "cannot move folder into place", dest);
    }
    replace_step("clear record");
    write_record(lock_fd, "", lock);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    const auto [why, err] = describe(failure);
    std::string why_kept;
    if (!removal_finished && removed == 0) {
      // Nothing to put back: the new folder goes, then the record, then the copy.
      const std::string as_it_was =
          out_of_room(err) ? no_room(dest, why) + "：技能文件夹保持原样" + version_note(dest) +
                                 "，没有删除其中任何文件"
                           : "技能文件夹 '" + dest.string() +
                                 "' 保持原样，没有删除其中任何文件：替换它时出错（" + why + "）";
      try {
        core::files::remove_tree(from);
      } catch (const Error&) {
        // Left in the staging folder, where the held folder's removal or a sweep takes it.
      }
      try {
        replace_step("clear record");
        write_record(lock_fd, "", lock);
      } catch (const Error& e) {
        why_kept = e.what();
      }
      if (why_kept.empty()) {
        try {
          core::files::remove_tree(aside);
        } catch (const Error&) {
          // Without its record, a sweep removes it.
        }
        throw_error(err, as_it_was + "，没有保留它的副本" +
                             (out_of_room(err) ? std::string(kFreeRoom) : std::string()));
      }
      throw_error(err, as_it_was + "，之后清除其副本的记录也失败了（" + why_kept +
                           "）。已安装版本的完整副本保存在 '" + aside.string() +
                           "'；原因消除后，下一次安装任何技能时都会把它放回原处");
    }
    try {
      // The new folder goes first: what it frees may be what the put-back needs.
      try {
        core::files::remove_tree(from);
      } catch (const Error&) {
        // Left for the held folder's removal or a sweep; the put-back may do without it.
      }
      const int staging_fd = open_dir(AT_FDCWD, dir.c_str(), O_NOFOLLOW);
      if (staging_fd < 0) throw_os(errno, "cannot open folder", dir);
      const FdCloser staging_closer{staging_fd};
      const int central_fd = open_dir(AT_FDCWD, dest.parent_path().c_str());
      if (central_fd < 0) throw_os(errno, "cannot open folder", dest.parent_path());
      const FdCloser central_closer{central_fd};
      restore_copy(staging_fd, dir, central_fd, dest.parent_path(), aside_name, skill,
                   /*removal_under_way=*/!removal_finished);
    } catch (const Error& e) {
      why_kept = e.what();
    }
    if (why_kept.empty()) {
      if (!out_of_room(err)) std::rethrow_exception(failure);
      throw_error(err, no_room(dest, why) + "：技能文件夹已恢复原样" + version_note(dest) +
                           std::string(kFreeRoom));
    }
    throw_error(err, "技能文件夹 '" + dest.string() + "' 现在只剩部分文件：替换它时出错（" + why +
                         "），把已安装的版本放回原处也失败了（" + why_kept +
                         "）。已安装版本的其余文件保存在 '" + aside.string() +
                         "'；原因消除后，下一次安装任何技能时都会把它们放回原处");
  }
  replace_step("delete copy");
  core::files::remove_tree(aside);
}

}  // namespace quorix::skills::detail::staging::internal

namespace quorix::skills::detail::staging {

std::optional<std::string> installed_version(const fs::path& dir) {
  const fs::path file = dir / "data" / "VERSION.json";
  if (!detail::exists(file)) return std::nullopt;
  std::string raw;
  try {
    raw = core::files::read_regular_file(file, /*follow_links=*/true);
  } catch (const OSError& e) {
    // Not a regular file (a folder, a FIFO, a device: never read), or gone.
    if (e.code() == EINVAL || e.code() == ENOENT) return std::nullopt;
    throw;
  }
  try {
    if (!core::text::is_valid_utf8(raw)) return std::nullopt;
    const Json doc = core::json::parse(raw);
    if (!doc.is_object()) return std::nullopt;
    if (!doc.contains("version")) return std::string();
    if (!doc["version"].is_string()) return std::nullopt;
    return doc["version"].get<std::string>();
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

}  // namespace quorix::skills::detail::staging
