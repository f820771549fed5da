// Links a skill of the central store into an agent tool's skills folder (such as
// ~/.claude/skills): the entry, named after the skill, is a symbolic link to the central
// skill folder. Removing an entry never touches the central folder or anything in it.
//
// Every path comes from the caller; the only folder made is the tool's skills folder.
// Errors: ValueError for a skill name that is not one plain path component (nothing on disk
// changes) and for an occupied entry without `force`; OSError and its kinds for file-system
// failures, with nothing undone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorix::skills::link::linker {

namespace fs = std::filesystem;

struct LinkResult {
  std::string skill_name;
  fs::path link_path;    // tool_skills_dir / skill_name
  fs::path target_path;  // the central skill folder exactly as passed
  std::string method;    // "symlink"
  bool replaced;         // an earlier entry was removed first
  bool operator==(const LinkResult&) const = default;
};

struct LinkOptions {
  // Replace whatever occupies the entry's path.
  bool force = false;
};

class SkillsLinker {
 public:
  SkillsLinker() = default;

  // Makes tool_skills_dir/skill_name a link to central_skill_dir (stored as given, so a
  // relative target stays relative). An occupied path (a dangling link too) fails with
  // "目标已存在（使用 --force 覆盖）: <path>" unless `force`.
  LinkResult link(std::string_view skill_name, const fs::path& central_skill_dir,
                  const fs::path& tool_skills_dir, const LinkOptions& options = {});

  // Removes the entry; false when nothing was there. A plain file is refused (OSError).
  bool unlink(const fs::path& link_path);

  // A link: whether it resolves to where expected_target resolves. A real folder: whether it
  // holds data/VERSION.json. Missing: false.
  bool is_link_valid(const fs::path& link_path, const fs::path& expected_target);

  std::string _create_link(const fs::path& target, const fs::path& link);
  // A link is removed as a link; a folder is deleted without following links inside it.
  void _safe_remove(const fs::path& path);
};

}  // namespace quorix::skills::link::linker
