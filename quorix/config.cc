/*
 * Resolves per-user folders under the home directory: HOME when set and non-empty, else the
 * password entry's directory, else the current directory.
 */
#include "quorix/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace quorix::config {
namespace {

std::filesystem::path user_home() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

}  // namespace

std::filesystem::path CONFIG_DIR() {
  return user_home() / ".config" / "quorix";
}

std::filesystem::path HOME_DIR() {
  return user_home() / ".quorix";
}

}  // namespace quorix::config
