// Installs a skill folder into the central skills directory and links it into agent tools'
// skills folders (<base>/.claude/skills, .codex/skills, .config/opencode/skills,
// .openclaw/skills: the user-wide skills folder each tool reads).
//
// The central folder is replaced in one step (a complete copy is built first in the staging
// folder beside the central directory, see quorix/skills/detail/staging.h), so a failure leaves
// the folder that was there; where the file system will not rename the installed folder (a
// container image's overlay), it is replaced by way of a copy that a failure puts back (a
// removal that cannot finish, for want of write access, inodes or space, is refused first; one
// that runs out of room all the same is put back without taking any, and the error says that
// room ran out; a removal that failed before it removed anything leaves the folder as it was
// and keeps no copy; should the put-back fail, the error says whether the skill stands as it
// was or partly removed, and where its copy is kept). A copy that an earlier install of the skill
// left is put back before anything else, and leftovers of installs that died are swept first. Links
// are made with SkillsLinker, each tool's on its own: an entry that already leads to the central
// folder is kept, an entry occupied by something else is replaced only with `force` and otherwise
// reported as a "conflict" record, and a skills folder that cannot be linked into (a file, a
// dangling link, no access) gives a "failed" record while the other tools are still linked.
// Installs of one skill run one at a time across processes: each holds the skill's install
// lock until its links are made, and waits for another's at most
// detail::staging::INSTALL_LOCK_TIMEOUT.
// Errors: ValueError for a skill name that is not one plain path component or an unknown
// runtime (nothing changes); TimeoutError naming the skill when another install of it does
// not end in time (nothing changes); OSError and its kinds for file-system failures of the
// central folder, when the copy that an earlier install left cannot be put back (nothing more
// changes; the error names the copy and why), and when the staging folder cannot be looked
// through for such a copy (nothing changes; the error names the staging folder and why).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/core/json.h"

namespace quorix::skills::services::manager {

namespace fs = std::filesystem;

// Runtime id -> its skills folder below the base folder.
inline constexpr std::pair<std::string_view, std::string_view> RUNTIME_SKILLS_DIRS[] = {
    {"claude", ".claude/skills"},
    {"codex", ".codex/skills"},
    {"opencode", ".config/opencode/skills"},
    {"openclaw", ".openclaw/skills"},
};

// One link made (or found, or refused) in one tool's skills folder.
struct InstallRecord {
  std::string skill_name;
  std::string runtime;  // a runtime id, or "custom" for a folder given in link_targets
  fs::path skills_dir;
  fs::path link_path;
  fs::path target_path;
  std::string method;  // "symlink", or "" when nothing was made
  std::string status;  // "linked", "already_linked", "conflict" or "failed"
  bool replaced = false;
  std::string message;  // why a conflict was not resolved, or why linking failed
  bool operator==(const InstallRecord&) const = default;

  // {"skill_name", "runtime", "skills_dir", "link_path", "target_path", "method", "status",
  //  "replaced"} and "message" for a conflict or a failure.
  Json to_dict() const;
};

struct InstallCentralResult {
  fs::path central_dir;
  std::vector<InstallRecord> installs;
};

struct InstallCentralOptions {
  // The folder to install (a complete skill folder named after the skill).
  fs::path template_dir;
  // Tool skills folders to link into; nullopt: those of `runtime` (or of every runtime).
  std::optional<std::vector<fs::path>> link_targets = std::nullopt;
  // Base of the runtimes' skills folders; nullopt: the home directory.
  std::optional<fs::path> cwd = std::nullopt;
  std::optional<std::string> runtime = std::nullopt;
  bool force = false;
};

// ValueError "未知的 runtime: <quoted>" unless `runtime` is nullopt, empty or a runtime id of
// RUNTIME_SKILLS_DIRS.
void check_runtime(const std::optional<std::string>& runtime);

class SkillsManager {
 public:
  SkillsManager() = default;

  // Copies `template_dir` to get_central_skills_dir()/skill_name (unless it is that folder)
  // and links it into each tool's skills folder, one record each.
  InstallCentralResult _install_central(std::string_view skill_name,
                                        const InstallCentralOptions& options);
};

}  // namespace quorix::skills::services::manager
