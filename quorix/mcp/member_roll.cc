/*
 * Keeps a registry of MCP users as a JSON array in mcp_users.json under a base folder, plus one
 * private credential folder per user under users/. Writers (add_user, remove_user, rotate_api_key)
 * hold a file lock, load the whole array, change it and save through a private temporary file
 * renamed over the registry. Readers (list_users, verify_api_key) load without the lock. Plain API
 * keys are returned only by add_user and rotate_api_key; only their "sha256:" hashes are stored.
 * verify_api_key normalises a presented key, hashes it and compares in constant time, and removing
 * a user deletes its folder without following links.
 */
#include "quorix/mcp/member_roll.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <system_error>
#include <vector>

#include "quorix/config.h"
#include "quorix/core/digest.h"
#include "quorix/core/errors.h"
#include "quorix/core/random.h"
#include "quorix/core/text.h"
#include "quorix/core/timefmt.h"
#include "quorix/core/values.h"

namespace quorix::mcp::member_roll {
namespace {

namespace fs = std::filesystem;
namespace files = core::files;

// 62 characters; generate_api_key picks one as byte % 62, after rejection.
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

using core::digest::constant_time_equal;

// A record's member as text: text as is, other values in their text form, "" when missing.
std::string member_text(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return core::values::text_form(*it);
}

// Returns its argument unchanged so a check can be chained with find. The TypeError names the
// actual type of a non-object array element.
const Json& as_record(const Json& record) {
  if (!record.is_object()) {
    throw TypeError("MCP 用户记录必须是对象, 实际为 " + core::values::type_name(record));
  }
  return record;
}

// errno is read first, before building the message can change it. EACCES and EPERM become
// PermissionError; everything else becomes OSError.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  const int err = errno;
  const std::string message = what + ": " + path.string() + ": " + std::strerror(err);
  if (err == EACCES || err == EPERM) throw PermissionError(message, err);
  throw OSError(message, err);
}

// Removes, below the folder open as `dirfd` (taken over), every regular file and symbolic
// link (as a link) and every folder that is empty afterwards. FIFOs, sockets and device
// files stay where they are, and so do the folders holding them. Links are never followed.
// Goes on past a failure and keeps the first one in `first_error`.
void remove_files_and_links(int dirfd, const fs::path& shown, std::optional<OSError>& first_error) {
  // Builds the stored error by throwing through throw_errno and catching it, so it gets the same
  // message and type mapping. It must run right after the failing call because it reads errno.
  auto note = [&first_error](const std::string& what, const fs::path& p) {
    if (first_error) return;
    try {
      throw_errno(what, p);
    } catch (const OSError& e) {
      first_error = e;
    }
  };
  // On success fdopendir owns dirfd and closedir at the end closes it; on failure the descriptor
  // is closed by hand.
  DIR* listing = ::fdopendir(dirfd);
  if (listing == nullptr) {
    note("无法列出目录", shown);
    ::close(dirfd);
    return;
  }
  // All names are collected before anything is removed, so unlinking does not disturb the running
  // readdir.
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; errno reset to 0 tells the two apart.
    errno = 0;
    const struct dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) note("无法列出目录", shown);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) {
    const fs::path child = shown / name;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link classify as a link. ENOENT means the entry vanished after
    // listing and is skipped silently.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note("无法访问", child);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the entry was swapped for a link after fstatat, so
      // recursion never leaves the tree.
      const int sub =
          ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno != ENOENT) note("无法打开目录", child);
        continue;
      }
      remove_files_and_links(sub, child, first_error);
      // A subfolder that still holds a FIFO, socket or device file cannot be removed, and that
      // failure is noted too.
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        note("无法删除目录", child);
      }
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) note("无法删除", child);
    }
  }
  ::closedir(listing);
}

// Only a text user_id can match, so a numeric id never equals the given text. A record that is not
// an object throws TypeError.
bool has_user_id(const Json& record, const std::string& user_id) {
  auto it = as_record(record).find("user_id");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == user_id;
}

}  // namespace

// Draws API_KEY_RANDOM_LENGTH random bytes per round and keeps drawing until enough bytes survive
// rejection. The result is always the prefix plus exactly API_KEY_RANDOM_LENGTH characters.
std::string generate_api_key() {
  std::string key(API_KEY_PREFIX);
  key.reserve(API_KEY_PREFIX.size() + API_KEY_RANDOM_LENGTH);
  // Rejection sampling keeps every character uniform: 248 = 4 * 62.
  while (key.size() < API_KEY_PREFIX.size() + API_KEY_RANDOM_LENGTH) {
    for (unsigned char b : core::random::bytes(API_KEY_RANDOM_LENGTH)) {
      // For example, byte 250 is dropped, while byte 70 gives 70 % 62 = 8, which is 'i'.
      if (b >= 248) continue;
      key.push_back(kAlphabet[b % kAlphabet.size()]);
      // Stops mid-batch so a round that yields more characters than needed cannot overshoot the
      // length.
      if (key.size() == API_KEY_PREFIX.size() + API_KEY_RANDOM_LENGTH) break;
    }
  }
  return key;
}

Json MCPUser::to_dict() const {
  Json out = Json::object();
  out["user_id"] = user_id;
  out["description"] = description;
  out["created_at"] = created_at;
  out["credential_dir"] = credential_dir.string();
  return out;
}

// An absent or empty base_dir falls back to the configuration directory. Construction creates
// folders on disk straight away.
MCPMemberRoll::MCPMemberRoll(const std::optional<fs::path>& base_dir) {
  if (base_dir && !base_dir->empty()) {
    base_dir_ = *base_dir;
  } else {
    base_dir_ = config::CONFIG_DIR();
  }
  // The registry folder holds the keys' hashes and, as the configuration directory, the
  // credentials: a new one is private whatever the umask; an existing one keeps its mode.
  // Folders reached through a link are fine; new parents get the ordinary mode.
  files::make_private_dir(base_dir_, 0700);
  users_dir_ = base_dir_ / "users";
  files::make_private_dir(users_dir_, 0700);
  // Unlike the base folder, users/ is reset to 0700 on every construction, even when it already
  // exists.
  files::set_dir_mode(users_dir_, 0700);
  path_ = base_dir_ / "mcp_users.json";
  lock_path_ = base_dir_ / ".mcp_users.lock";
}

// Example: "  Bearer   abc " is trimmed to "Bearer   abc". "bearer " then matches
// case-insensitively and the rest trims to "abc". "Bearerabc" and a bare "Bearer" stay unchanged,
// because the space is part of the prefix.
std::string MCPMemberRoll::normalize_api_key(std::string_view raw) {
  std::string key = core::text::trim(raw);
  static constexpr std::string_view kBearer = "bearer ";
  if (key.size() >= kBearer.size()) {
    bool match = true;
    for (std::size_t i = 0; i < kBearer.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(key[i])) != kBearer[i]) {
        match = false;
        break;
      }
    }
    if (match) key = core::text::trim(std::string_view(key).substr(kBearer.size()));
  }
  return key;
}

// This text is what api_key_hash stores and what verify_api_key compares against.
std::string MCPMemberRoll::hash_api_key(std::string_view api_key) {
  return "sha256:" + core::digest::sha256_hex(api_key);
}

// Rejects ids that could escape users_dir_ or name a drive: empty, ".", "..", any '/', '\\' or
// NUL, or a letter followed by ':' such as "C:x". The path is built without touching the disk.
fs::path MCPMemberRoll::credential_dir(const std::string& user_id) const {
  bool bad = user_id.empty() || user_id == "." || user_id == ".." ||
             user_id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
             (user_id.size() >= 2 && user_id[1] == ':' &&
              std::isalpha(static_cast<unsigned char>(user_id[0])));
  if (bad) throw ValueError("无效的 MCP 用户 ID: " + user_id);
  return users_dir_ / user_id;
}

// A missing file is an empty registry. Bad UTF-8, JSON that does not parse (kept as the nested
// cause) and a non-array all throw ValueError. Elements are not checked here.
Json MCPMemberRoll::_load() const {
  std::optional<std::string> text = files::read_file_if_exists(path_);
  if (!text) return Json::array();
  if (!core::text::is_valid_utf8(*text)) {
    throw ValueError("MCP 用户注册表不是有效的 UTF-8: " + path_.string());
  }
  Json users;
  try {
    users = core::json::parse(*text);
  } catch (const JsonDecodeError&) {
    std::throw_with_nested(ValueError("MCP 用户注册表 JSON 损坏: " + path_.string()));
  }
  if (!users.is_array()) throw ValueError("MCP 用户注册表必须是数组: " + path_.string());
  return users;
}

void MCPMemberRoll::_save(const Json& users) const {
  if (!users.is_array()) throw TypeError("users 必须是列表");
  // Temporaries of writers that were killed halfway (writers hold the lock here).
  files::remove_leftovers(base_dir_, path_.stem().string() + ".tmp-");
  const std::string text = core::json::dump_for_file(users);
  // mcp_users.tmp-<nanoseconds since the epoch>, beside the registry.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Nanoseconds since the epoch make the name unique per save, for example mcp_users.tmp-1234.
  const fs::path tmp = base_dir_ / (path_.stem().string() + ".tmp-" + std::to_string(ns));

  // A leftover of the same name is replaced; the new file is private from the start and
  // never written through a symbolic link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    throw OSError("无法替换临时文件: " + tmp.string() + ": " + std::strerror(errno), errno);
  }
  // Written only after the old name is gone, so the file is created new with mode 0600.
  files::write_new_file(tmp, text, 0600);
  try {
    // Reopened to fsync, so the contents are on disk before the rename makes them the registry.
    int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      throw OSError("无法写入临时文件: " + tmp.string() + ": " + std::strerror(err), err);
    }
    ::close(fd);
    files::set_mode(tmp, 0600);
    // Renamed over the registry within its folder: readers see the old or the new one.
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
      int err = errno;
      throw OSError("无法替换 MCP 用户注册表: " + path_.string() + ": " + std::strerror(err), err);
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    // Any failure removes the temporary file first, then rethrows with its original type.
    throw;
  }
  files::set_mode(path_, 0600);
}

// The lock lasts as long as the returned FileLock. Writers keep it in a scope around load, change
// and save.
files::FileLock MCPMemberRoll::_locked() const {
  // flock belongs to the open file, so it keeps out other processes and other threads.
  return files::FileLock::acquire(lock_path_, 0600);
}

// Runs on every successful verify, so a deleted or loosened folder is recreated at 0700.
void MCPMemberRoll::_ensure_credential_dir(const std::string& user_id) const {
  fs::path dir = credential_dir(user_id);
  files::make_private_dir(dir, 0700);
  files::set_dir_mode(dir, 0700);
}

void MCPMemberRoll::_remove_credential_dir(const std::string& user_id) const {
  const fs::path dir = credential_dir(user_id);
  struct stat st;
  // lstat inspects the entry itself, so a link is never followed here.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw_errno("无法访问凭证目录", dir);
  }
  // A link is removed as a link; what it points at is never touched.
  if (!S_ISDIR(st.st_mode)) {
    // A link is unlinked. Any other non-folder, such as a regular file, is left in place without
    // an error.
    if (S_ISLNK(st.st_mode) && ::unlink(dir.c_str()) != 0 && errno != ENOENT) {
      throw_errno("无法删除", dir);
    }
    return;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_errno("无法打开凭证目录", dir);
  std::optional<OSError> first_error;
  // Takes over fd. Everything removable is attempted before the first failure is rethrown, and in
  // that case the folder itself stays.
  remove_files_and_links(fd, dir, first_error);
  if (first_error) throw *first_error;
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) throw_errno("无法删除凭证目录", dir);
}

// Non-text ids count by their text form, and random ids are drawn until one is not taken.
std::string MCPMemberRoll::_new_user_id(const Json& users) const {
  std::set<std::string> taken;
  for (const Json& record : users) {
    auto it = as_record(record).find("user_id");
    if (it == record.end()) continue;
    taken.insert(it->is_string() ? it->get<std::string>() : core::values::text_form(*it));
  }
  while (true) {
    std::string id = "u_" + core::random::hex(4);
    if (!taken.count(id)) return id;
  }
}

std::string MCPMemberRoll::_new_api_key() const { return generate_api_key(); }

// A missing or non-text user_id fails the whole listing with KeyError or TypeError, and an
// unusable id with ValueError. No folders are made.
std::vector<MCPUser> MCPMemberRoll::list_users() const {
  std::vector<MCPUser> out;
  for (const Json& record : _load()) {
    as_record(record);
    auto it = record.find("user_id");
    if (it == record.end()) throw KeyError("'user_id'");
    if (!it->is_string()) {
      throw TypeError("user_id 必须是文本, 实际为 " + core::values::type_name(*it));
    }
    std::string user_id = it->get<std::string>();
    out.push_back(MCPUser{user_id, member_text(record, "description"),
                          member_text(record, "created_at"), credential_dir(user_id)});
  }
  return out;
}

// The folder is created after the save, while still under the lock; if that fails, the saved
// record remains. The plain key is returned once and never stored.
Json MCPMemberRoll::add_user(const std::string& description) const {
  std::string user_id;
  std::string api_key;
  std::string created_at;
  {
    files::FileLock lock = _locked();
    Json users = _load();
    user_id = _new_user_id(users);
    api_key = _new_api_key();
    created_at = core::timefmt::utc_now_iso();
    Json record = Json::object();
    record["user_id"] = user_id;
    record["api_key_hash"] = hash_api_key(api_key);
    record["description"] = description;
    record["created_at"] = created_at;
    users.push_back(std::move(record));
    _save(users);
    _ensure_credential_dir(user_id);
  }
  Json out = Json::object();
  out["user_id"] = user_id;
  out["api_key"] = api_key;
  out["description"] = description;
  out["created_at"] = created_at;
  out["credential_dir"] = credential_dir(user_id).string();
  return out;
}

// Drops every record whose text user_id matches, duplicates included. It returns false, without
// saving, when none matched. The folder is removed only after the registry is saved.
bool MCPMemberRoll::remove_user(const std::string& user_id, const RemoveOptions& options) const {
  files::FileLock lock = _locked();
  Json users = _load();
  Json kept = Json::array();
  for (const Json& record : users) {
    if (!has_user_id(record, user_id)) kept.push_back(record);
  }
  if (kept.size() == users.size()) return false;
  _save(kept);
  // Removing the folder leaves no sign-in state behind that could be used again.
  if (!options.keep_credentials) _remove_credential_dir(user_id);
  return true;
}

// The new key is drawn before the search. Only the first matching record changes, and the save
// happens inside the loop.
Json MCPMemberRoll::rotate_api_key(const std::string& user_id) const {
  {
    files::FileLock lock = _locked();
    Json users = _load();
    std::string api_key = _new_api_key();
    std::string rotated_at = core::timefmt::utc_now_iso();
    for (Json& record : users) {
      if (!has_user_id(record, user_id)) continue;
      record["api_key_hash"] = hash_api_key(api_key);
      record["rotated_at"] = rotated_at;
      _save(users);
      Json out = Json::object();
      out["user_id"] = user_id;
      out["api_key"] = api_key;
      out["rotated_at"] = rotated_at;
      out["credential_dir"] = credential_dir(user_id).string();
      return out;
    }
  }
  // Reached only when no record matched, after the lock has been released.
  throw ValueError("未找到 MCP 用户: " + user_id);
}

std::optional<MCPUser> MCPMemberRoll::verify_api_key(
    const std::optional<std::string>& api_key) const {
  // An absent or empty key returns nullopt without reading the registry.
  if (!api_key || api_key->empty()) return std::nullopt;
  const std::string hashed = hash_api_key(normalize_api_key(*api_key));
  for (const Json& record : _load()) {
    as_record(record);
    // A record without a hash gives "", which never equals a "sha256:" value. The first match
    // wins, and a match without a user_id throws KeyError.
    if (!constant_time_equal(member_text(record, "api_key_hash"), hashed)) continue;
    auto it = record.find("user_id");
    if (it == record.end()) throw KeyError("'user_id'");
    std::string user_id = it->is_string() ? it->get<std::string>() : core::values::text_form(*it);
    _ensure_credential_dir(user_id);
    return MCPUser{user_id, member_text(record, "description"), member_text(record, "created_at"),
                   credential_dir(user_id)};
  }
  return std::nullopt;
}

}  // namespace quorix::mcp::member_roll

// Mixes the hashes of all four fields in order, so users that differ in any field usually hash
// differently.
std::size_t std::hash<quorix::mcp::member_roll::MCPUser>::operator()(
    const quorix::mcp::member_roll::MCPUser& u) const noexcept {
  std::size_t h = std::hash<std::string>{}(u.user_id);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(u.description));
  mix(std::hash<std::string>{}(u.created_at));
  mix(std::hash<std::string>{}(u.credential_dir.string()));
  return h;
}
