/*
 * Installs one skill: it checks the name, works out which tool skills folders to link into, then
 * checks the template folder. Under the skill's install lock it copies the template into the
 * central skills directory, links that central copy into each folder and returns one record per
 * folder. targets_for picks the folders: either the caller's link_targets, or each runtime's
 * folder below cwd or home. same_folder lets a template that already is the central folder skip
 * the copy. The lock object lives until _install_central returns, so it is held until every link
 * has been tried.
 */
#include "quorix/skills/services/manager.h"

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/text.h"
#include "quorix/skills/detail/fs_util.h"
#include "quorix/skills/detail/staging.h"
#include "quorix/skills/link/linker.h"
#include "quorix/skills/packaging.h"

namespace quorix::skills::services::manager {
namespace {

using link::linker::SkillsLinker;

// One folder to link into, with the runtime id its record carries ("custom" for a folder the
// caller named).
struct Target {
  std::string runtime;
  fs::path skills_dir;
};

// Given link_targets, those folders are used as given and the runtime option is not checked.
// Otherwise an unknown runtime throws before any folder is chosen. A nullopt or empty runtime
// selects every entry of RUNTIME_SKILLS_DIRS, in table order.
std::vector<Target> targets_for(const InstallCentralOptions& options) {
  std::vector<Target> out;
  if (options.link_targets) {
    for (const auto& dir : *options.link_targets) out.push_back({"custom", dir});
    return out;
  }
  check_runtime(options.runtime);
  const fs::path base = options.cwd ? *options.cwd : detail::home_dir();
  for (const auto& [runtime, dir] : RUNTIME_SKILLS_DIRS) {
    // Example: cwd "/w" with runtime "codex" keeps only {"codex", "/w/.codex/skills"}.
    if (options.runtime && !options.runtime->empty() && *options.runtime != runtime) continue;
    out.push_back({std::string(runtime), base / std::string(dir)});
  }
  return out;
}

// Compares resolved paths, so links or "." and ".." parts do not hide that both name one folder.
// When resolving throws OSError, the folders count as different, which sends the template through
// the copy.
bool same_folder(const fs::path& a, const fs::path& b) {
  try {
    return core::files::real_path(a) == core::files::real_path(b);
  } catch (const OSError&) {
    return false;
  }
}

}  // namespace

void check_runtime(const std::optional<std::string>& runtime) {
  if (!runtime || runtime->empty()) return;
  for (const auto& [known, dir] : RUNTIME_SKILLS_DIRS) {
    if (*runtime == known) return;
  }
  throw ValueError("未知的 runtime: " + core::text::quote_repr(*runtime));
}

Json InstallRecord::to_dict() const {
  Json out = Json::object();
  out["skill_name"] = skill_name;
  out["runtime"] = runtime;
  out["skills_dir"] = skills_dir.string();
  out["link_path"] = link_path.string();
  out["target_path"] = target_path.string();
  out["method"] = method;
  out["status"] = status;
  out["replaced"] = replaced;
  if (!message.empty()) out["message"] = message;
  return out;
}

InstallCentralResult SkillsManager::_install_central(std::string_view skill_name,
                                                     const InstallCentralOptions& options) {
  // Checked before anything else, so a name such as "../x" never reaches a path join.
  if (!detail::is_plain_skill_name(skill_name)) {
    throw ValueError("无效的 Skill 名称: " + core::text::quote_repr(skill_name));
  }
  const std::string name(skill_name);
  // Runs before the template check and before any file-system change, so an unknown runtime is
  // refused with nothing changed.
  const std::vector<Target> targets = targets_for(options);
  if (!detail::is_dir(options.template_dir)) {
    detail::throw_os(ENOENT, "skill folder not found", options.template_dir);
  }
  const fs::path central_root = packaging::get_central_skills_dir();
  const fs::path central = central_root / name;

  // One install of the skill at a time, until its links are made; a marketplace install that
  // calls here holds it already.
  const detail::staging::SkillLock lock = detail::staging::lock_skill(central_root, name);
  // Skipped when the template is the central folder itself, which would otherwise be copied onto
  // itself. Otherwise, leftovers are swept first, then a complete copy is built in a fresh staging
  // folder, and only then is it put in place, so a failed copy leaves the old folder standing.
  if (!same_folder(options.template_dir, central)) {
    detail::staging::sweep_staging(central_root);
    detail::staging::HeldDir staging = detail::staging::make_staging(central_root);
    core::files::copy_tree(options.template_dir, staging.path());
    detail::staging::put_in_place(staging, central);
  }

  InstallCentralResult result;
  result.central_dir = central;
  SkillsLinker linker;
  // Each tool on its own: a folder that cannot be linked into is reported in its record and
  // stops no other.
  for (const auto& t : targets) {
    // Fields in declaration order: link path is skills_dir/name and target is the central folder.
    // method and status stay "" until a branch sets them, so a conflict or failure record has
    // method "".
    InstallRecord rec{name,  t.runtime, t.skills_dir, t.skills_dir / name, central, "", "",
                      false, ""};
    try {
      // A link that already leads to the central folder is kept untouched. With force, even a
      // correct link goes through link() again.
      if (!options.force && detail::is_link(rec.link_path) &&
          linker.is_link_valid(rec.link_path, central)) {
        rec.status = "already_linked";
        rec.method = "symlink";
      } else {
        const auto made = linker.link(name, central, t.skills_dir, {.force = options.force});
        rec.method = made.method;
        rec.replaced = made.replaced;
        rec.status = "linked";
      }
    } catch (const ValueError& e) {  // occupied, and no force
      rec.status = "conflict";
      rec.message = e.what();
    } catch (const OSError& e) {
      rec.status = "failed";
      rec.message = e.what();
    }
    result.installs.push_back(std::move(rec));
  }
  return result;
}

}  // namespace quorix::skills::services::manager
