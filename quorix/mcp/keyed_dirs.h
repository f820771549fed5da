// Per-key credential folders: an MCP API key, alone or with the name of the agent tool
// that uses it, maps to a folder of its own, so that several users, and one user's
// several agent tools, keep their sign-in state apart on one machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorix::mcp::keyed_dirs {

// The folder `base_root` / <first 16 lower-case hex digits of SHA-256(key[ "::" agent])>.
// An absent or empty `agent_name` gives the folder of the key alone. Nothing is trimmed or
// normalised, and `base_root` is used as given. Creates the folder (and missing folders
// above it, with the ordinary mode of new folders) and sets the folder itself to 0700 on
// every call; a link to a folder of the user's own is followed and that folder set 0700.
// Throws OSError when something that is not a folder stands in the way or the folder
// cannot be made or its mode set (PermissionError when it belongs to another user).
std::filesystem::path get_credential_dir_for_key(
    const std::string& api_key, const std::filesystem::path& base_root,
    const std::optional<std::string>& agent_name = std::nullopt);

}  // namespace quorix::mcp::keyed_dirs
