/*
 * Links a central skill folder into a tool's skills folder as a symbolic link, and removes and
 * checks such entries. link checks the name, clears an occupied entry only under force by way of
 * _safe_remove, makes the tool folder, then calls _create_link; unlink goes through the same
 * removal.
 */
#include "quorix/skills/link/linker.h"

#include <unistd.h>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/skills/detail/fs_util.h"

namespace quorix::skills::link::linker {

LinkResult SkillsLinker::link(std::string_view skill_name, const fs::path& central_skill_dir,
                              const fs::path& tool_skills_dir, const LinkOptions& options) {
  // Checked before anything touches the disk, so a bad name such as "../evil" leaves no folder
  // behind.
  if (!detail::is_plain_skill_name(skill_name)) {
    throw ValueError("无效的 Skill 名称: " + core::text::quote_repr(skill_name));
  }
  const fs::path link_path = tool_skills_dir / std::string(skill_name);
  bool replaced = false;
  // is_link is asked too because a dangling link does not exist as a target yet still occupies the
  // name.
  if (detail::exists(link_path) || detail::is_link(link_path)) {
    if (!options.force) throw ValueError("目标已存在（使用 --force 覆盖）: " + link_path.string());
    _safe_remove(link_path);
    replaced = true;
  }
  core::files::make_dirs(tool_skills_dir, 0755);
  std::string method = _create_link(central_skill_dir, link_path);
  return LinkResult{std::string(skill_name), link_path, central_skill_dir, std::move(method),
                    replaced};
}

std::string SkillsLinker::_create_link(const fs::path& target, const fs::path& link) {
  // The target is stored exactly as given, so a relative target resolves from the link's folder,
  // not from the working directory.
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    detail::throw_os(errno, "cannot create link", link);
  }
  return "symlink";
}

void SkillsLinker::_safe_remove(const fs::path& path) {
  if (detail::is_link(path)) {
    if (::unlink(path.c_str()) != 0) detail::throw_os(errno, "cannot remove link", path);
    return;
  }
  detail::remove_folder_tree(path);
}

bool SkillsLinker::unlink(const fs::path& link_path) {
  if (!detail::exists(link_path) && !detail::is_link(link_path)) return false;
  _safe_remove(link_path);
  return true;
}

bool SkillsLinker::is_link_valid(const fs::path& link_path, const fs::path& expected_target) {
  const bool link = detail::is_link(link_path);
  if (!link && !detail::exists(link_path)) return false;
  if (link) {
    try {
      return core::files::real_path(link_path) == core::files::real_path(expected_target);
    } catch (const OSError&) {
      return false;
    }
  }
  return detail::exists(link_path / "data" / "VERSION.json");
}

}  // namespace quorix::skills::link::linker
