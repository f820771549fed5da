/*
 * Keeps the registry of systems as a merge of built-in records held in memory and stored records
 * read from systems.json afresh on every call. Records are keyed by their "alias" value in a small
 * ordered list of pairs, where an alias's first appearance fixes its place and later records
 * overwrite its value. Each change takes the folder's lock, reads the stored array, builds a new
 * one and writes it back atomically while still holding the lock. A stored file that is not an
 * array of objects with an "alias" throws before anything is written.
 */
#include "quorix/auth/core/system_roster.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "quorix/auth/exceptions.h"
#include "quorix/config.h"
#include "quorix/core/errors.h"
#include "quorix/core/files.h"

namespace quorix::auth::core::system_roster {
namespace fs = std::filesystem;
namespace files = quorix::core::files;
using quorix::auth::exceptions::SystemNotFoundError;

namespace {

using AliasMap = std::vector<std::pair<Json, Json>>;

// Throws TypeError for a non-object and KeyError when the key is absent; the alias's own JSON type
// is not checked, and the reference points into `record`.
const Json& alias_of(const Json& record) {
  if (!record.is_object()) throw quorix::TypeError("system record must be an object");
  auto it = record.find("alias");
  if (it == record.end()) throw quorix::KeyError("'alias'");
  return *it;
}

// Linear scan comparing whole JSON values, so each lookup costs one pass over the map.
AliasMap::iterator find(AliasMap& map, const Json& alias) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first == alias) return it;
  }
  return map.end();
}

// Later records of one alias replace earlier ones, keeping the first one's place.
void put(AliasMap& map, const Json& record) {
  const Json& alias = alias_of(record);
  if (auto it = find(map, alias); it != map.end()) {
    it->second = record;
  } else {
    map.emplace_back(alias, record);
  }
}

// Checks every element before handing the array back, so callers never stop partway through a
// merge; for [{"alias":"a"}, 1] the TypeError comes from the 1 before record "a" is used.
const Json& records_of(const Json& stored) {
  if (!stored.is_array()) throw quorix::TypeError("systems.json must hold a JSON array");
  for (const Json& r : stored) alias_of(r);
  return stored;
}

}  // namespace

SystemRoster::SystemRoster(std::optional<fs::path> base_dir,
                           std::optional<std::vector<Json>> builtin_systems) {
  // An empty path falls back to the configuration directory just as nullopt does.
  const fs::path dir = base_dir && !base_dir->empty() ? *base_dir : quorix::config::CONFIG_DIR();
  std::error_code ec;
  // symlink_status sees a link itself, while is_directory follows it, so a link to a folder passes
  // but a file, a link to a file or a dangling link throws EEXIST.
  const auto st = fs::symlink_status(dir, ec);
  if (fs::exists(st) && !fs::is_directory(dir, ec)) {
    throw quorix::OSError("[Errno 17] File exists: '" + dir.string() + "'", EEXIST);
  }
  // A folder reached through a link is fine: the mode goes to the folder it points to.
  files::make_private_dir(dir, 0700);
  // The mode is forced only for a given `base_dir`, even an empty one; the default directory keeps
  // the mode it already had.
  if (base_dir) files::set_dir_mode(dir, 0700);
  _path = dir / "systems.json";
  if (builtin_systems) {
    // Built-in duplicates collapse through put: a, b, a("later") becomes [a("later"), b].
    for (const Json& r : *builtin_systems) put(_builtin, r);
  }
}

Json SystemRoster::_load() const {
  // Only a file that is not there reads as no stored systems; a failed test (no permission,
  // for one) passes on, never hiding the stored records behind the built-in ones.
  struct stat st;
  // stat follows links, so a link to a missing target also reads as missing.
  if (::stat(_path.c_str(), &st) != 0) {
    const int err = errno;
    // ENOTDIR also counts as missing: some part of the path is not a folder.
    if (err == ENOENT || err == ENOTDIR) return Json::array();
    const std::string message = "cannot access " + _path.string() + ": " + std::strerror(err);
    if (err == EACCES || err == EPERM) throw quorix::PermissionError(message, err);
    throw quorix::OSError(message, err);
  }
  // Parse errors from read_file propagate unchanged.
  return quorix::core::json::read_file(_path);
}

files::FileLock SystemRoster::lock_for_update() const {
  // Leftovers are removed only once the lock is held, when no other changing call of this class is
  // partway through its own write.
  files::FileLock lock = files::FileLock::acquire(_path.parent_path() / ".systems.lock");
  // Temporaries of writers that were killed halfway.
  files::remove_leftovers(_path.parent_path(), ".systems.json.", ".tmp");
  return lock;
}

void SystemRoster::_save(const Json& systems) const {
  // Replaced atomically: readers in other processes never see half a registry.
  files::write_file_atomic(_path, quorix::core::json::dump_for_file(systems), 0600);
  files::set_mode(_path, 0600);
}

// With built-ins a, b and stored [b1, c, b2], the merge gives a, b2, c: stored records replace
// built-ins in place, and new aliases are appended.
std::vector<Json> SystemRoster::list_all() const {
  const Json stored = _load();
  AliasMap merged = _builtin;
  for (const Json& r : records_of(stored)) {
    // A stored alias seen twice keeps the place of its first record.
    if (auto it = find(merged, alias_of(r)); it != merged.end()) {
      it->second = r;
    } else {
      merged.emplace_back(alias_of(r), r);
    }
  }
  std::vector<Json> out;
  out.reserve(merged.size());
  // Moves out of the local copy `merged`; `_builtin` stays untouched.
  for (auto& [_, record] : merged) out.push_back(std::move(record));
  return out;
}

Json SystemRoster::get(const std::string& alias) const {
  for (Json& r : list_all()) {
    // Returns the first match in list_all order; every record there has an alias, which was
    // checked when it was loaded or built.
    if (r["alias"] == alias) return std::move(r);
  }
  throw SystemNotFoundError("系统 '" + alias + "' 未注册");
}

void SystemRoster::add_local(const std::string& alias, const std::string& system_key,
                             const std::string& url, const std::string& token_endpoint) const {
  files::FileLock lock = lock_for_update();
  const Json stored = _load();
  Json kept = Json::array();
  for (const Json& r : records_of(stored)) {
    // Drops every stored record of the alias, whatever its source, so the new record always lands
    // at the end.
    if (alias_of(r) != alias) kept.push_back(r);
  }
  kept.push_back(Json{{"alias", alias},
                      {"system_key", system_key},
                      {"url", url},
                      {"token_endpoint", token_endpoint},
                      {"source", "local"}});
  _save(kept);
}

void SystemRoster::remove(const std::string& alias) const {
  // Checked before locking or reading, so a built-in alias throws even when a stored record
  // overrides it.
  const bool builtin = std::any_of(_builtin.begin(), _builtin.end(),
                                   [&](const auto& entry) { return entry.first == alias; });
  if (builtin) {
    throw SystemNotFoundError("内置系统 '" + alias + "' 不可删除");
  }
  files::FileLock lock = lock_for_update();
  const Json stored = _load();
  Json kept = Json::array();
  for (const Json& r : records_of(stored)) {
    if (alias_of(r) != alias) kept.push_back(r);
  }
  _save(kept);
}

void SystemRoster::sync_from_zem(const std::vector<Json>& zem_systems) const {
  files::FileLock lock = lock_for_update();
  const Json stored = _load();
  AliasMap by_alias;
  // Unlike add_local and remove, this collapses stored duplicates, with the last record winning in
  // the first one's place.
  for (const Json& r : records_of(stored)) put(by_alias, r);
  AliasMap kept;
  for (auto& entry : by_alias) {
    auto src = entry.second.find("source");
    // Records with no "source" or with any value other than "zem_sync" survive the sync.
    if (src == entry.second.end() || *src != "zem_sync") kept.push_back(entry);
  }
  // A separate pass, so a bad item throws before any incoming item is copied or the file is
  // written.
  for (const Json& item : zem_systems) alias_of(item);  // all checked before anything changes
  for (const Json& item : zem_systems) {
    const Json& alias = alias_of(item);
    // Skips an alias already held by a kept stored record or by an earlier incoming item.
    if (find(kept, alias) != kept.end()) continue;
    Json copy = item;
    // The copy keeps the caller's item unchanged, and any "source" the item carried is
    // overwritten.
    copy["source"] = "zem_sync";
    kept.emplace_back(alias, std::move(copy));
  }
  Json out = Json::array();
  for (auto& [_, record] : kept) out.push_back(std::move(record));
  _save(out);
}

}  // namespace quorix::auth::core::system_roster
