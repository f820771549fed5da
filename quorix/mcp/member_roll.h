// The MCP user registry: one MCP server shared by a team. Each user has an API key that is
// handed out in plain only once (when the user is added or the key rotated) and stored only
// as a SHA-256 hash, and a credential folder users/<user_id>/ beside the registry file
// mcp_users.json. Every operation reads the registry anew; writers change it under an
// exclusive lock on .mcp_users.lock and replace it atomically, so readers need no lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/files.h"
#include "quorix/core/json.h"

namespace quorix::mcp::member_roll {

// "quorix-mcp-": every key starts with it.
inline constexpr std::string_view API_KEY_PREFIX = "quorix-mcp-";
// Number of random letters and digits behind the prefix.
inline constexpr std::size_t API_KEY_RANDOM_LENGTH = 32;

namespace detail {
// Whether advisory whole-file locks exist on this system (always so on POSIX).
inline constexpr bool FCNTL_AVAILABLE = true;
}  // namespace detail

// A new API key: API_KEY_PREFIX and 32 characters drawn uniformly from [A-Za-z0-9] by the
// cryptographically secure random source.
std::string generate_api_key();

// One user as shown to people and agents. It carries neither the key nor its hash.
struct MCPUser {
  std::string user_id;
  std::string description;
  std::string created_at;
  std::filesystem::path credential_dir;

  auto operator<=>(const MCPUser&) const = default;
  bool operator==(const MCPUser&) const = default;

  // {"user_id", "description", "created_at", "credential_dir" (as text)} in that order.
  Json to_dict() const;
};

// Options of MCPMemberRoll::remove_user.
struct RemoveOptions {
  // Leave the user's credential folder on disk.
  bool keep_credentials = false;
};

class MCPMemberRoll {
 public:
  // The registry in `base_dir`, or in CONFIG_DIR when it is absent or empty. Creates the
  // folder (0700 when new, whatever the umask; new parents get the ordinary mode) and
  // users/ (mode 0700, on the folder a link points to) at once; neither the registry nor
  // the lock file.
  explicit MCPMemberRoll(const std::optional<std::filesystem::path>& base_dir = std::nullopt);

  const std::filesystem::path& base_dir() const { return base_dir_; }
  const std::filesystem::path& users_dir() const { return users_dir_; }
  // The registry file mcp_users.json.
  const std::filesystem::path& path() const { return path_; }
  // The writers' lock file .mcp_users.lock.
  const std::filesystem::path& lock_path() const { return lock_path_; }

  // One user per record, in file order.
  std::vector<MCPUser> list_users() const;

  // Adds a user; {"user_id", "api_key" (the plain key, shown only here), "description",
  // "created_at", "credential_dir"}.
  Json add_user(const std::string& description = "") const;

  // Removes every record of `user_id` and, unless told to keep it, the user's folder: its
  // files and symbolic links (never followed) and the folders they empty. FIFOs, sockets
  // and device files are left, and then the call fails (OSError, folder not empty) after
  // the record is gone. False when no record had that id (nothing is written then).
  bool remove_user(const std::string& user_id, const RemoveOptions& options = {}) const;

  // Gives the user a new key; {"user_id", "api_key" (the new plain key), "rotated_at",
  // "credential_dir"}. ValueError "未找到 MCP 用户: <id>" when no record has that id.
  Json rotate_api_key(const std::string& user_id) const;

  // The user whose stored hash equals the hash of the normalised key (first in file order),
  // compared in constant time; makes the user's folder again when it is missing. Nullopt
  // for an absent or empty key (the registry is not read then) or when nothing matches.
  std::optional<MCPUser> verify_api_key(const std::optional<std::string>& api_key) const;

  // users_dir / user_id; computes the path only. ValueError for an id that does not name
  // one folder directly inside users_dir (empty, ".", "..", separators, absolute, drive).
  std::filesystem::path credential_dir(const std::string& user_id) const;

  // White space trimmed at both ends, then one leading "bearer " (any case, one blank)
  // dropped and the rest trimmed again.
  static std::string normalize_api_key(std::string_view raw);
  // "sha256:" + lower-case hex SHA-256 of the text's bytes; the text is not normalised.
  static std::string hash_api_key(std::string_view api_key);

  // Internal steps, public for tests and for callers that compose them.
  // The records of the registry file (an empty array when it does not exist).
  Json _load() const;
  // Replaces the registry with `users` (a JSON array) atomically, mode 0600; temporaries
  // that killed writers left are removed first. Call it under _locked().
  void _save(const Json& users) const;
  // Holds the writers' lock until the returned object is destroyed.
  core::files::FileLock _locked() const;
  void _ensure_credential_dir(const std::string& user_id) const;
  void _remove_credential_dir(const std::string& user_id) const;
  std::string _new_user_id(const Json& users) const;
  std::string _new_api_key() const;

 private:
  std::filesystem::path base_dir_;
  std::filesystem::path users_dir_;
  std::filesystem::path path_;
  std::filesystem::path lock_path_;
};

}  // namespace quorix::mcp::member_roll

template <>
struct std::hash<quorix::mcp::member_roll::MCPUser> {
  std::size_t operator()(const quorix::mcp::member_roll::MCPUser& u) const noexcept;
};
