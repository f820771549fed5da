#include "quorix/mcp/keyed_dirs.h"

#include <cerrno>

#include "quorix/core/digest.h"
#include "quorix/core/errors.h"
#include "quorix/core/files.h"

namespace quorix::mcp::keyed_dirs {
namespace {

namespace fs = std::filesystem;

}  // namespace

fs::path get_credential_dir_for_key(const std::string& api_key, const fs::path& base_root,
                                    const std::optional<std::string>& agent_name) {
  // The key alone for folders made before agent names were passed; "::" keeps a key and an
  // agent name from reading as another split of the same characters.
  std::string hashed = api_key;
  if (agent_name && !agent_name->empty()) hashed += "::" + *agent_name;
  fs::path dir = base_root / core::digest::sha256_hex(hashed).substr(0, 16);

  // Errors name the base folder only: the folder's own name is derived from the key.
  // Folders above are made with the ordinary mode of new folders; only the leaf is private,
  // from the moment it is made. A link to a folder of the user's own is followed.
  try {
    core::files::make_private_dir(dir, 0700);
  } catch (const PermissionError& e) {
    throw PermissionError("无法创建凭证目录 (位于 " + base_root.string() + ")", e.code());
  } catch (const OSError& e) {
    if (e.code() == ENOTDIR || e.code() == EEXIST) {
      throw OSError("凭证目录位置已被占用 (位于 " + base_root.string() + ")", EEXIST);
    }
    throw OSError("无法创建凭证目录 (位于 " + base_root.string() + ")", e.code());
  }
  try {
    core::files::set_dir_mode(dir, 0700);
  } catch (const PermissionError& e) {
    throw PermissionError("无法设置凭证目录权限 (位于 " + base_root.string() + ")", e.code());
  } catch (const OSError& e) {
    throw OSError("无法设置凭证目录权限 (位于 " + base_root.string() + ")", e.code());
  }
  return dir;
}

}  // namespace quorix::mcp::keyed_dirs
