// In-memory copies of credential folders' credentials documents for the MCP server's
// tools: a tool call reads the session, the sign-in e-mail and the unexpired JWTs from
// memory instead of decrypting the credentials file or asking the OS credential store.
//
// One McpVaultMemo serves one folder; get_vault_memo keeps one per folder key for the life
// of the process. The cache never writes the store and never fetches a JWT: after a
// change of the stored credentials its caller asks for a reload (invalidate_vault_memo).
// Locks: the module lock (creation of caches, reloads through invalidate_vault_memo) is
// always taken before a cache's own lock.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorix/core/json.h"

namespace quorix::auth::storage::secret_vault {
class SecretVault;
}

namespace quorix::mcp::vault_memo {

class McpVaultMemo {
 public:
  // A new cache of `base_dir`'s document (the default folder, with the OS credential store
  // tried first, when absent or empty), loaded at once. Not entered in the table.
  explicit McpVaultMemo(const std::optional<std::filesystem::path>& base_dir = std::nullopt);
  McpVaultMemo(const McpVaultMemo&) = delete;
  McpVaultMemo& operator=(const McpVaultMemo&) = delete;
  ~McpVaultMemo();

  // Reloads from the store. On failure the previous content stays.
  void invalidate();
  void _load();

  // The cached "session_id" / "email"; TypeError when stored as neither text nor null.
  std::optional<std::string> get_session_id() const;
  std::optional<std::string> get_email() const;

  // The JWT of `system` while it has not expired. An expired or undated entry is dropped
  // from memory (the store keeps it) and nullopt returned.
  std::optional<std::string> get_jwt(const std::string& system = "zem");

  // The system keys of the cached tokens, in the stored order.
  std::vector<std::string> list_tokens() const;

  // A session is cached and its expiry lies strictly in the future.
  bool is_authenticated() const;

 private:
  std::unique_ptr<auth::storage::secret_vault::SecretVault> _store;
  Json _data = Json::object();
  mutable std::mutex _lock;
};

// The cache of the folder: made and loaded on the first request for its folder key (the
// path's text; none for absent or empty), the same object afterwards. Folders written two
// ways get two caches. A failed creation adds nothing and is tried again next time.
McpVaultMemo& get_vault_memo(const std::optional<std::filesystem::path>& base_dir = std::nullopt);

// Reloads the folder's cache if the table holds one; otherwise does nothing.
void invalidate_vault_memo(const std::optional<std::filesystem::path>& base_dir = std::nullopt);

}  // namespace quorix::mcp::vault_memo
