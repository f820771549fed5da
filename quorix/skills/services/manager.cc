#include "quorix/skills/services/manager.h"

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/text.h"
#include "quorix/skills/detail/fs_util.h"
#include "quorix/skills/link/linker.h"
#include "quorix/skills/packaging.h"

namespace quorix::skills::services::manager {
namespace {

using link::linker::SkillsLinker;

struct Target {
  std::string runtime;
  fs::path skills_dir;
};

std::vector<Target> targets_for(const InstallCentralOptions& options) {
  std::vector<Target> out;
  if (options.link_targets) {
    for (const auto& dir : *options.link_targets) out.push_back({"custom", dir});
    return out;
  }
  const fs::path base = options.cwd ? *options.cwd : detail::home_dir();
  for (const auto& [runtime, dir] : RUNTIME_SKILLS_DIRS) {
    if (options.runtime && !options.runtime->empty() && *options.runtime != runtime) continue;
    out.push_back({std::string(runtime), base / std::string(dir)});
  }
  if (out.empty()) {
    throw ValueError("未知的 runtime: " + core::text::quote_repr(*options.runtime));
  }
  return out;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  try {
    return core::files::real_path(a) == core::files::real_path(b);
  } catch (const OSError&) {
    return false;
  }
}

}  // namespace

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
  if (!detail::is_plain_skill_name(skill_name)) {
    throw ValueError("无效的 Skill 名称: " + core::text::quote_repr(skill_name));
  }
  const std::string name(skill_name);
  const std::vector<Target> targets = targets_for(options);
  if (!detail::is_dir(options.template_dir)) {
    detail::throw_os(ENOENT, "skill folder not found", options.template_dir);
  }
  const fs::path central_root = packaging::get_central_skills_dir();
  const fs::path central = central_root / name;

  if (!same_folder(options.template_dir, central)) {
    core::files::make_dirs(central_root);
    const fs::path staging = detail::make_staging_dir(central_root, name);
    try {
      fs::copy(options.template_dir, staging,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                   fs::copy_options::overwrite_existing);
      detail::swap_into_place(staging, central);
    } catch (...) {
      if (fs::exists(fs::symlink_status(staging))) core::files::remove_tree(staging);
      throw;
    }
  }

  InstallCentralResult result;
  result.central_dir = central;
  SkillsLinker linker;
  for (const auto& t : targets) {
    InstallRecord rec{name,  t.runtime, t.skills_dir, t.skills_dir / name, central, "", "",
                      false, ""};
    if (!options.force && detail::is_link(rec.link_path) &&
        linker.is_link_valid(rec.link_path, central)) {
      rec.status = "already_linked";
      rec.method = "symlink";
      result.installs.push_back(std::move(rec));
      continue;
    }
    try {
      const auto made = linker.link(name, central, t.skills_dir, {.force = options.force});
      rec.method = made.method;
      rec.replaced = made.replaced;
      rec.status = "linked";
    } catch (const ValueError& e) {  // occupied, and no force
      rec.status = "conflict";
      rec.message = e.what();
    }
    result.installs.push_back(std::move(rec));
  }
  return result;
}

}  // namespace quorix::skills::services::manager
