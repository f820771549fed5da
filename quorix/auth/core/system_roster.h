// The registry of backend systems for which JWTs are fetched.
//
// Built-in systems are handed in at construction (from auth/config.h get_builtin_systems)
// and live in memory only; locally added ("local") and synced ("zem_sync") systems are
// stored in `systems.json` in the roster's folder. A stored record with a built-in alias
// counts instead of the built-in one. Nothing is cached: every operation reads the file
// afresh. Each change (add_local, remove, sync_from_zem) holds an exclusive flock on
// `.systems.lock` beside the file from reading it to writing it back, so changes from
// several processes are never lost; the file is replaced atomically and readers take no
// lock. Temporaries of killed writers go at the next change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorix/core/files.h"
#include "quorix/core/json.h"

namespace quorix::auth::core::system_roster {

inline constexpr const char* DEFAULT_TOKEN_ENDPOINT = "/api/auth/cli-token";

class SystemRoster {
 public:
  // `base_dir` nullopt or empty: the configuration directory. The folder is created (0700)
  // with its parents (ordinary mode); a given `base_dir` (even empty) is set to mode 0700,
  // on the folder a link points to when it is one. OSError when something
  // else stands there; TypeError / KeyError for a built-in record without a text `alias`.
  explicit SystemRoster(std::optional<std::filesystem::path> base_dir = std::nullopt,
                        std::optional<std::vector<Json>> builtin_systems = std::nullopt);

  // Every system: built-in aliases first, in built-in order (each replaced by a stored
  // record of its alias), then the other stored records in file order.
  std::vector<Json> list_all() const;
  // The record of `alias`; SystemNotFoundError "系统 '{alias}' 未注册" when none.
  Json get(const std::string& alias) const;
  // Adds or replaces the stored record of `alias` (source "local"), moving it to the end.
  void add_local(const std::string& alias, const std::string& system_key, const std::string& url,
                 const std::string& token_endpoint = DEFAULT_TOKEN_ENDPOINT) const;
  // Deletes the stored records of `alias`; SystemNotFoundError "内置系统 '{alias}' 不可删除"
  // for a built-in alias.
  void remove(const std::string& alias) const;
  // Replaces every stored "zem_sync" record by copies of `zem_systems` (objects with an
  // `alias`); a kept stored record wins over an incoming item of its alias, and among
  // incoming items of one alias the first wins.
  void sync_from_zem(const std::vector<Json>& zem_systems) const;

  // The stored records as read (an empty list when the file is missing).
  Json _load() const;
  // Writes `systems` as the whole file (replaced atomically) and sets its mode to 0600.
  void _save(const Json& systems) const;

  const std::filesystem::path& path() const { return _path; }

 private:
  // The writers' lock of the file; clears temporaries of killed writers once held.
  quorix::core::files::FileLock lock_for_update() const;

  std::filesystem::path _path;
  // Alias -> built-in record, in built-in order.
  std::vector<std::pair<Json, Json>> _builtin;
};

}  // namespace quorix::auth::core::system_roster
