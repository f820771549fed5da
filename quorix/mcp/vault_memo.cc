/*
 * Keeps one in-memory copy of a SecretVault document per folder and answers session, email and
 * token questions from it. get_vault_memo finds or builds the memo for a folder, and an absent or
 * empty folder share one entry. Lookups take only the short table mutex, while creation and
 * invalidate_vault_memo also hold _mcp_cache_lock, so a memo is built at most once and a reload
 * does not run alongside a creation. Entries are never erased from the map, so references already
 * handed out stay valid. A memo reads its store without its own lock and swaps the new copy in
 * under _lock.
 */
#include "quorix/mcp/vault_memo.h"

#include <chrono>
#include <map>

#include "quorix/auth/storage/secret_vault.h"
#include "quorix/core/errors.h"
#include "quorix/core/timefmt.h"
#include "quorix/core/values.h"

namespace quorix::mcp::vault_memo {
namespace {

namespace fs = std::filesystem;
using auth::storage::secret_vault::SecretVault;
namespace timefmt = core::timefmt;

using FolderKey = std::optional<std::string>;

// Absent and empty folders map to the same key, so both share one memo. Other paths are keyed by
// their text, so "a" and "a/" get separate memos.
FolderKey folder_key(const std::optional<fs::path>& base_dir) {
  if (!base_dir || base_dir->empty()) return std::nullopt;
  return base_dir->string();
}

struct ModuleState {
  // Serialises creations and reloads through invalidate_vault_memo.
  std::mutex _mcp_cache_lock;
  // Short lock around each access to the table; never held while a cache loads.
  std::mutex table_mutex;
  std::map<FolderKey, std::unique_ptr<McpVaultMemo>> _mcp_vault_memos;
};

ModuleState& state() {
  static ModuleState s;
  return s;
}

// The pointer is used after the table lock is released; it stays valid because entries are never
// erased.
McpVaultMemo* find_memo(const FolderKey& key) {
  ModuleState& s = state();
  std::lock_guard<std::mutex> lock(s.table_mutex);
  auto it = s._mcp_vault_memos.find(key);
  return it == s._mcp_vault_memos.end() ? nullptr : it->second.get();
}

// A missing or null member yields nullopt; any other non-text value raises TypeError.
std::optional<std::string> text_member(const Json& data, const char* name) {
  auto it = data.find(name);
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw TypeError(std::string(name) + " 必须是文本, 实际为 " + core::values::type_name(*it));
  }
  return it->get<std::string>();
}

// Truncated to microseconds before it is compared with parsed expiry times.
timefmt::TimePoint now_utc() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(timefmt::Clock::now());
}

// The tokens map, or nullptr when the document has none.
const Json* tokens_of(const Json& data) {
  auto it = data.find("tokens");
  if (it == data.end()) return nullptr;
  if (!it->is_object()) {
    throw TypeError("tokens 必须是映射, 实际为 " + core::values::type_name(*it));
  }
  return &*it;
}

}  // namespace

McpVaultMemo::McpVaultMemo(const std::optional<fs::path>& base_dir) {
  std::optional<fs::path> dir;
  // An empty path becomes nullopt for the store, matching folder_key.
  if (base_dir && !base_dir->empty()) dir = *base_dir;
  _store = std::make_unique<SecretVault>(dir);
  _load();
}

McpVaultMemo::~McpVaultMemo() = default;

void McpVaultMemo::_load() {
  // The store is read without the cache's lock: readers keep being served the old copy.
  std::optional<Json> loaded = _store->load();
  // A missing document or a root that is not an object becomes an empty object, so every getter
  // then reports nothing.
  Json fresh = loaded && loaded->is_object() ? std::move(*loaded) : Json::object();
  std::lock_guard<std::mutex> lock(_lock);
  _data = std::move(fresh);
}

void McpVaultMemo::invalidate() { _load(); }

std::optional<std::string> McpVaultMemo::get_session_id() const {
  std::lock_guard<std::mutex> lock(_lock);
  return text_member(_data, "session_id");
}

std::optional<std::string> McpVaultMemo::get_email() const {
  std::lock_guard<std::mutex> lock(_lock);
  return text_member(_data, "email");
}

// Not const because it prunes entries. An empty entry or jwt returns nullopt without a type check,
// and the jwt's type is checked only once the token is known to be unexpired.
std::optional<std::string> McpVaultMemo::get_jwt(const std::string& system) {
  std::lock_guard<std::mutex> lock(_lock);
  const Json* tokens = tokens_of(_data);
  if (!tokens) return std::nullopt;
  auto entry = tokens->find(system);
  if (entry == tokens->end() || core::values::is_empty(*entry)) return std::nullopt;
  if (!entry->is_object()) {
    throw TypeError("tokens 条目必须是映射, 实际为 " + core::values::type_name(*entry));
  }
  auto jwt = entry->find("jwt");
  if (jwt == entry->end() || core::values::is_empty(*jwt)) return std::nullopt;

  std::optional<timefmt::ParsedTime> expires;
  auto expires_at = entry->find("expires_at");
  if (expires_at != entry->end()) {
    if (!expires_at->is_string()) {
      throw TypeError("expires_at 必须是文本, 实际为 " + core::values::type_name(*expires_at));
    }
    expires = timefmt::parse_iso8601(expires_at->get_ref<const std::string&>());
  }
  // Example: an expires_at that does not parse, or one in the past, skips this branch and the
  // entry is dropped.
  if (expires && expires->utc > now_utc()) {
    if (!jwt->is_string()) {
      throw TypeError("jwt 必须是文本, 实际为 " + core::values::type_name(*jwt));
    }
    return jwt->get<std::string>();
  }
  // Expired, undated or unreadable: dropped from memory only; the store keeps it.
  _data["tokens"].erase(system);
  return std::nullopt;
}

std::vector<std::string> McpVaultMemo::list_tokens() const {
  std::lock_guard<std::mutex> lock(_lock);
  std::vector<std::string> out;
  if (const Json* tokens = tokens_of(_data)) {
    for (auto it = tokens->begin(); it != tokens->end(); ++it) out.push_back(it.key());
  }
  return out;
}

// Requires both a non-empty session_id and a parseable session_expires_at later than now; a
// missing or unparseable expiry gives false.
bool McpVaultMemo::is_authenticated() const {
  std::lock_guard<std::mutex> lock(_lock);
  auto session = _data.find("session_id");
  if (session == _data.end() || core::values::is_empty(*session)) return false;
  auto expires_at = _data.find("session_expires_at");
  if (expires_at == _data.end()) return false;
  if (!expires_at->is_string()) {
    throw TypeError("session_expires_at 必须是文本, 实际为 " +
                    core::values::type_name(*expires_at));
  }
  auto expires = timefmt::parse_iso8601(expires_at->get_ref<const std::string&>());
  return expires && expires->utc > now_utc();
}

McpVaultMemo& get_vault_memo(const std::optional<fs::path>& base_dir) {
  const FolderKey key = folder_key(base_dir);
  // Checked again under the creation lock, since another thread may have built the memo while this
  // one waited.
  if (McpVaultMemo* memo = find_memo(key)) return *memo;
  ModuleState& s = state();
  std::lock_guard<std::mutex> creation(s._mcp_cache_lock);
  if (McpVaultMemo* memo = find_memo(key)) return *memo;
  // Made from the folder as the caller gave it; a failure leaves the table unchanged.
  auto memo = std::make_unique<McpVaultMemo>(base_dir);
  McpVaultMemo& ref = *memo;
  std::lock_guard<std::mutex> lock(s.table_mutex);
  s._mcp_vault_memos.emplace(key, std::move(memo));
  return ref;
}

void invalidate_vault_memo(const std::optional<fs::path>& base_dir) {
  const FolderKey key = folder_key(base_dir);
  std::lock_guard<std::mutex> reload(state()._mcp_cache_lock);
  // A folder with no memo yet is left alone; its first get_vault_memo loads it fresh anyway.
  if (McpVaultMemo* memo = find_memo(key)) memo->invalidate();
}

}  // namespace quorix::mcp::vault_memo
