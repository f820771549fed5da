// Small file-system helpers shared by the skills modules (header only, internal).
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/text.h"

namespace quorix::skills::detail {

namespace fs = std::filesystem;

// Throws the quorix error that matches `err`, with `message`.
[[noreturn]] inline void throw_error(int err, const std::string& message) {
  if (err == ENOENT) throw FileNotFoundError(message, err);
  if (err == EACCES || err == EPERM) throw PermissionError(message, err);
  throw OSError(message, err);
}

// Throws the quorix error that matches `err`, naming the path.
[[noreturn]] inline void throw_os(int err, std::string_view what, const fs::path& path) {
  throw_error(err, std::string(what) + ": " + std::strerror(err) + ": '" + path.string() + "'");
}

[[noreturn]] inline void throw_os(const std::error_code& ec, std::string_view what,
                                  const fs::path& path) {
  throw_os(ec.category() == std::generic_category() || ec.category() == std::system_category()
               ? ec.value()
               : EIO,
           what, path);
}

// True when something is at `path` with links followed. Missing parts, a non-folder on the
// way and link loops answer false; other failures propagate.
inline bool exists(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return false;
  throw_os(errno, "cannot stat", path);
}

// True when the entry at `path` is itself a symbolic link.
inline bool is_link(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return S_ISLNK(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return false;
  throw_os(errno, "cannot stat", path);
}

// True when `path` is a folder, links followed.
inline bool is_dir(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return false;
  throw_os(errno, "cannot stat", path);
}

// True when `path` is a regular file, links followed.
inline bool is_regular_file(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return false;
  throw_os(errno, "cannot stat", path);
}

// The user's home directory: $HOME, else the password database. OSError when neither
// gives one.
inline fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir && *pw->pw_dir) {
    return pw->pw_dir;
  }
  throw OSError("cannot determine the home directory");
}

// A leading "~" or "~user" component becomes that user's home directory; an unknown user
// leaves the text unchanged.
inline fs::path expand_user(const std::string& value) {
  if (value.empty() || value[0] != '~') return value;
  const auto slash = value.find('/');
  const std::string user =
      value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? "" : value.substr(slash);
  std::string home;
  if (user.empty()) {
    home = home_dir().string();
  } else {
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr || pw->pw_dir == nullptr) return value;
    home = pw->pw_dir;
  }
  if (!rest.empty()) {
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/") home.clear();
  }
  return home + rest;
}

// The trimmed value of an environment variable; empty when unset or blank.
inline std::string env_value(const char* name) {
  const char* raw = std::getenv(name);
  return raw == nullptr ? std::string() : core::text::trim(raw);
}

// True when `name` can be a skill's folder name: one plain path component without control
// characters.
inline bool is_plain_skill_name(std::string_view name) {
  if (!core::files::is_plain_component(name)) return false;
  for (char32_t c : core::text::to_u32(name)) {
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return false;
  }
  return core::text::is_valid_utf8(name);
}

// Deletes the folder `path` and everything below it; links inside are removed as links.
// A `path` that is itself a link, or not a folder, is refused and nothing is removed.
inline void remove_folder_tree(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw_os(errno, "cannot remove folder", path);
  if (S_ISLNK(st.st_mode)) throw_os(ELOOP, "cannot remove a folder through a link", path);
  if (!S_ISDIR(st.st_mode)) throw_os(ENOTDIR, "cannot remove folder", path);
  core::files::remove_tree(path);
}

}  // namespace quorix::skills::detail
