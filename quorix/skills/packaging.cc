/*
 * Decides which skill template folders a build carries and gathers their files. Roots come from
 * environment overrides or from the folder of the shared library itself. The release manifest at a
 * templates root, read through the profile table, turns a build profile and artefact kind into the
 * flag that admits each skill. selected_skill_names applies that decision to each listed folder
 * and feeds prune_templates_dir, which deletes junk and unadmitted folders from a copied tree, and
 * collect_skill_datas, which maps each packable file to its bundle folder. The "dev" and
 * "internal" profiles skip the manifest and admit everything.
 */
#include "quorix/skills/packaging.h"

#include <dlfcn.h>

#include <algorithm>
#include <set>

#include "quorix/core/files.h"
#include "quorix/core/json.h"
#include "quorix/core/text.h"
#include "quorix/core/values.h"
#include "quorix/skills/detail/fs_util.h"

namespace quorix::skills::packaging {
namespace {

using detail::throw_os;

constexpr std::string_view kPycache = "__pycache__";

// Each row maps a profile and an artefact kind to the manifest flag that decides admission; a
// profile appears once per artefact it supports, so ("binary-full", "binary") reads "binary_full".
struct ProfileRow {
  std::string_view profile, artifact, key;
};
constexpr ProfileRow kProfileKeys[] = {
    {"package-release", "source_archive", "source"},
    {"package-release", "built_archive", "built_archive"},
    {"binary-minimal", "binary", "binary"},
    {"binary-full", "binary", "binary_full"},
};
// The distinct keys of kProfileKeys; validate_release_manifest counts a skill as admitted when any
// one of them is set, whatever the profile.
constexpr std::string_view kFlagKeys[] = {"source", "built_archive", "binary", "binary_full"};

// These profiles short-circuit manifest reads: skill_allowed admits everything and the prune keeps
// every folder.
bool is_bypass_profile(std::string_view profile) {
  return profile == "dev" || profile == "internal";
}

fs::path root_or_builtin(const std::optional<fs::path>& dir) {
  // An explicit root wins even when it does not exist; only nullopt falls back to the built-in
  // folder.
  return dir ? *dir : get_builtin_templates_dir();
}

// Suffix of a file name: from its last dot, unless that dot is first or last.
std::string_view suffix_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // Example: "m.pyc" gives ".pyc", while ".pyc" (dot first) and "x." (dot last) give nothing, so a
  // file named just ".pyc" is not junk.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

bool is_junk_name(std::string_view name) {
  const auto suffix = suffix_of(name);
  // Matching is case-sensitive: "MOD.PYC" has suffix ".PYC" and is kept.
  return name == ".DS_Store" || suffix == ".pyc" || suffix == ".pyo";
}

// One walked entry; `rel` is copied from the walk's stack when the entry is found, so it stays
// valid after the walk pops.
struct Entry {
  fs::path path;
  std::vector<std::string> rel;  // components below the walked root
};

// Every entry below `dir` (not `dir` itself), hidden ones included. A linked folder is listed
// and not entered; a sub-folder that cannot be listed is passed over. A `dir` that cannot be
// listed is passed over when `top_may_fail`, else raised.
void walk(const fs::path& dir, std::vector<std::string>& rel, std::vector<Entry>& out, bool top) {
  std::error_code ec;
  // Errors go into `ec` instead of being thrown, so that unreadable sub-folders can be skipped.
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (top) throw_os(ec, "cannot list folder", dir);
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    // `rel` acts as a stack: pushed before recording and recursing, popped after, so each Entry
    // holds exactly its own components below the root.
    rel.push_back(p.filename().string());
    out.push_back({p, rel});
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder reports as a link and is
    // recorded but never entered; a failed status check also skips recursion.
    const auto st = it->symlink_status(sec);
    if (!sec && st.type() == fs::file_type::directory) walk(p, rel, out, false);
    rel.pop_back();
  }
  // At the top level an iteration error is raised after the entries found so far were appended;
  // below the top it goes unreported.
  if (ec && top) throw_os(ec, "cannot list folder", dir);
}

std::vector<Entry> walk_below(const fs::path& root) {
  std::vector<Entry> out;
  std::vector<std::string> rel;
  walk(root, rel, out, true);
  return out;
}

// Decided by core::values::is_empty; the tests show false, 0 and null count as unset while a
// string such as "no" counts as set.
bool flag_set(const Json& value) { return !core::values::is_empty(value); }

bool blank_text_or_absent(const Json& entry, const char* key) {
  if (!entry.contains(key)) return true;
  const Json& v = entry[key];
  // Only a string that trims to nothing counts as blank; a present non-string such as null passes,
  // so "reason": null raises no problem.
  return v.is_string() && core::text::trim(v.get<std::string>()).empty();
}

}  // namespace

// ---- directories ----

fs::path get_central_skills_dir() {
  const std::string override_dir = detail::env_value("QUORIX_CENTRAL_SKILLS_DIR");
  // The value arrives trimmed, so a whitespace-only override counts as unset and the home-based
  // default is used.
  if (!override_dir.empty()) return detail::expand_user(override_dir);
  return detail::home_dir() / ".quorix" / "skills";
}

fs::path get_builtin_templates_dir() {
  const std::string override_dir = detail::env_value("QUORIX_BUILTIN_TEMPLATES_DIR");
  if (!override_dir.empty()) return detail::expand_user(override_dir);
  // The folder this library was loaded from.
  Dl_info info{};
  // dladdr on one of this library's own functions yields the file of the shared object that holds
  // it, so the path follows the library rather than the executable; real_path resolves links.
  if (::dladdr(reinterpret_cast<void*>(&get_builtin_templates_dir), &info) != 0 &&
      info.dli_fname != nullptr) {
    return core::files::real_path(info.dli_fname).parent_path() / "templates";
  }
  // Fallback when dladdr yields nothing: the folder of the running executable.
  return core::files::real_path("/proc/self/exe").parent_path() / "templates";
}

std::vector<fs::path> list_template_dirs(const std::optional<fs::path>& templates_dir) {
  const fs::path root = root_or_builtin(templates_dir);
  // A missing root is not an error; a root that exists but is not a folder fails in the listing
  // below.
  if (!detail::exists(root)) return {};
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) throw_os(ec, "cannot list folder", root);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // is_dir follows links, so links to folders count, while dangling links and plain files such
    // as manifest.json are dropped.
    if (detail::is_dir(it->path())) names.push_back(it->path().filename().string());
  }
  if (ec) throw_os(ec, "cannot list folder", root);
  // Byte-wise sorting gives ".hidden", "C", "__pycache__", "a", because upper-case letters and
  // underscore sort before lower-case ones.
  std::sort(names.begin(), names.end());
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(root / n);
  return out;
}

// ---- manifest and profiles ----

std::string current_profile(std::string_view default_profile) {
  const std::string value = detail::env_value(std::string(PROFILE_ENV).c_str());
  return value.empty() ? std::string(default_profile) : value;
}

std::optional<std::string> _profile_key(std::string_view profile, std::string_view artifact) {
  // Bypass is tested before the table, so "internal" with any artefact, even an unknown one,
  // yields nullopt.
  if (is_bypass_profile(profile)) return std::nullopt;
  // `known` separates an unknown profile from a known one lacking this artefact:
  // ("binary-minimal", "source_archive") finds the profile but no row, so it reaches the second
  // error.
  bool known = false;
  for (const auto& row : kProfileKeys) {
    if (row.profile != profile) continue;
    known = true;
    if (row.artifact == artifact) return std::string(row.key);
  }
  if (!known) throw SkillReleaseManifestError("未知 Skill 构建 profile: " + std::string(profile));
  // The tests show quote_repr using single quotes, or double quotes when the text holds an
  // apostrophe.
  throw SkillReleaseManifestError("profile " + core::text::quote_repr(profile) +
                                  " 不支持产物类型 " + core::text::quote_repr(artifact));
}

Json load_release_manifest(const std::optional<fs::path>& templates_dir) {
  const fs::path path = root_or_builtin(templates_dir) / MANIFEST_FILENAME;
  if (!detail::exists(path)) {
    throw SkillReleaseManifestError("未找到 Skill 发版清单: " + path.string());
  }
  const std::string text = core::files::read_text(path);
  Json root;
  try {
    // The tests show this parser rejecting a leading byte-order mark and keeping the last of
    // duplicate keys.
    root = core::json::parse(text);
  } catch (const JsonDecodeError&) {
    throw SkillReleaseManifestError("Skill 发版清单 JSON 无效: " + path.string());
  }
  // Only the root shape and "skills" are checked here; "default" and the entries are checked by
  // the code that reads them.
  if (!root.is_object()) throw SkillReleaseManifestError("Skill 发版清单根节点必须是对象");
  if (!root.contains("skills") || !root["skills"].is_object()) {
    throw SkillReleaseManifestError("Skill 发版清单必须包含 skills 对象");
  }
  return root;
}

bool skill_allowed(std::string_view skill_name, const SkillAllowedOptions& options) {
  // Checked before anything is loaded, so dev and internal need no manifest and accept any
  // artefact.
  if (is_bypass_profile(options.profile)) return true;
  // A given manifest counts only when it is not an empty object; loading happens before the
  // profile lookup, so a missing manifest is reported ahead of an unknown profile.
  Json manifest = options.manifest && !(options.manifest->is_object() && options.manifest->empty())
                      ? *options.manifest
                      : load_release_manifest(options.templates_dir);
  // The dereference holds because bypass profiles returned above, and every other profile either
  // yields a key or throws.
  const std::string key = *_profile_key(options.profile, options.artifact);
  if (!manifest.is_object()) throw TypeError("manifest must be an object");
  const Json defaults = manifest.contains("default") ? manifest["default"] : Json::object();
  const Json skills = manifest.contains("skills") ? manifest["skills"] : Json::object();
  if (!defaults.is_object()) throw TypeError("manifest 'default' must be an object");
  if (!skills.is_object()) throw TypeError("manifest 'skills' must be an object");
  const std::string name(skill_name);
  Json entry = skills.contains(name) ? skills[name] : Json::object();
  // A missing or non-object entry acts as {}, so the default decides; in the tests an entry that
  // is an array falls back to "default".
  if (!entry.is_object()) entry = Json::object();
  // Without a default flag, a skill whose entry lacks the key is excluded.
  const Json default_value = defaults.contains(key) ? defaults[key] : Json(false);
  // Example: default {"binary": true} with entry {"binary": 0} uses the entry's 0 and excludes the
  // skill; entry {} uses true.
  const Json& deciding = entry.contains(key) ? entry[key] : default_value;
  return flag_set(deciding);
}

std::vector<std::string> selected_skill_names(const SelectOptions& options) {
  const fs::path root = root_or_builtin(options.templates_dir);
  const std::string profile =
      options.profile && !options.profile->empty() ? *options.profile : current_profile();
  std::optional<Json> manifest;
  // Loaded once and shared by every skill_allowed call below; bypass profiles never read it.
  if (!is_bypass_profile(profile)) manifest = load_release_manifest(root);
  std::vector<std::string> out;
  // An unknown profile only fails once some folder reaches skill_allowed, so a root without
  // folders returns empty without error.
  for (const auto& dir : list_template_dirs(root)) {
    std::string name = dir.filename().string();
    if (skill_allowed(name, {.profile = profile,
                             .artifact = options.artifact,
                             .manifest = manifest,
                             .templates_dir = root})) {
      out.push_back(std::move(name));
    }
  }
  return out;
}

std::vector<std::string> validate_release_manifest(const std::optional<fs::path>& templates_dir) {
  const fs::path root = root_or_builtin(templates_dir);
  const Json manifest = load_release_manifest(root);
  const Json& skills = manifest["skills"];
  // std::set keeps both name lists sorted and unique, which fixes the report order: undeclared
  // folders, then missing folders, then entry problems, each by name.
  std::set<std::string> declared, actual;
  for (const auto& item : skills.items()) declared.insert(item.key());
  for (const auto& dir : list_template_dirs(root)) actual.insert(dir.filename().string());

  std::vector<std::string> problems;
  for (const auto& name : actual) {
    if (!declared.count(name)) problems.push_back("模板目录未在 manifest 声明: " + name);
  }
  for (const auto& name : declared) {
    if (!actual.count(name)) problems.push_back("manifest 声明了不存在的模板目录: " + name);
  }
  for (const auto& name : declared) {
    // Declared names without a folder were reported above and get no entry checks.
    if (!actual.count(name)) continue;
    const Json& entry = skills[name];
    if (!entry.is_object()) {
      problems.push_back(name + ": manifest 条目必须是对象");
      continue;
    }
    if (blank_text_or_absent(entry, "reason")) problems.push_back(name + ": reason 不能为空");
    if (blank_text_or_absent(entry, "tier")) problems.push_back(name + ": tier 不能为空");
    // Any one set flag among the four keys demands SKILL.md and data/VERSION.json, regardless of
    // profile; {"source": 1} is enough.
    bool admitted = false;
    for (auto key : kFlagKeys) {
      const std::string k(key);
      if (entry.contains(k) && flag_set(entry[k])) admitted = true;
    }
    if (!admitted) continue;
    if (!detail::exists(root / name / "SKILL.md")) {
      problems.push_back(name + ": 发版准入 Skill 必须包含 SKILL.md");
    }
    if (!detail::exists(root / name / "data" / "VERSION.json")) {
      problems.push_back(name + ": 发版准入 Skill 必须包含 data/VERSION.json");
    }
  }
  return problems;
}

// ---- build contents ----

bool _is_packable_file(const fs::path& path) {
  // is_regular_file follows links, so a link to a file passes while a dangling link or a folder
  // fails.
  if (!detail::is_regular_file(path)) return false;
  if (is_junk_name(path.filename().string())) return false;
  // Every component of the whole path is tested, including those above the templates root.
  for (const auto& part : path) {
    if (part == kPycache) return false;
  }
  return true;
}

void _remove_tree(const fs::path& path) { core::files::remove_tree(path); }

void _remove_packaging_junk(const fs::path& root) {
  // First pass removes whole "__pycache__" folders at any depth; a nested one inside an already
  // removed tree is no longer a folder and is skipped.
  for (const auto& e : walk_below(root)) {
    if (e.rel.back() == kPycache && detail::is_dir(e.path)) _remove_tree(e.path);
  }
  // Second pass walks afresh so removed trees are not revisited; files reached only through a
  // linked folder are never listed, so they stay.
  for (const auto& e : walk_below(root)) {
    if (!detail::is_regular_file(e.path)) continue;
    bool junk = is_junk_name(e.rel.back());
    // Only components below root are tested, so a root lying under a "__pycache__" folder keeps
    // its files.
    for (const auto& part : e.rel) junk = junk || part == kPycache;
    if (!junk) continue;
    // unlink removes a link itself rather than its target; a file already gone is not an error.
    if (::unlink(e.path.c_str()) != 0 && errno != ENOENT) throw_os(errno, "cannot remove", e.path);
  }
}

std::vector<std::string> prune_templates_dir(const fs::path& target, const PruneOptions& options) {
  if (!detail::exists(target)) return {};
  // Junk goes first in every profile, bypass ones included.
  _remove_packaging_junk(target);
  const std::string profile =
      options.profile && !options.profile->empty() ? *options.profile : current_profile();
  if (is_bypass_profile(profile)) {
    std::vector<std::string> names;
    for (const auto& dir : list_template_dirs(target)) names.push_back(dir.filename().string());
    return names;
  }
  // Admission comes from the source root's manifest and folders, not the target's, so a target
  // folder absent from the source is removed.
  const fs::path source = root_or_builtin(options.manifest_templates_dir);
  const auto selected = selected_skill_names(
      {.profile = profile, .artifact = options.artifact, .templates_dir = source});
  const std::set<std::string> admitted(selected.begin(), selected.end());

  // All entries are listed before any removal, so deletions do not disturb a running iterator.
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(target, ec);
  if (ec) throw_os(ec, "cannot list folder", target);
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) throw_os(ec, "cannot list folder", target);
  for (const auto& p : entries) {
    // is_dir follows links, so a link to an unadmitted folder is removed by _remove_tree as a
    // link, leaving its target; plain files such as README.md stay.
    if (detail::is_dir(p) && !admitted.count(p.filename().string())) _remove_tree(p);
  }
  std::vector<std::string> out;
  for (const auto& name : admitted) {  // std::set: code-point order
    // Admitted names missing from the target are left out: a skill admitted by the source but
    // never copied is not returned.
    if (detail::exists(target / name)) out.push_back(name);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> collect_skill_datas(
    const CollectOptions& options) {
  const fs::path root = root_or_builtin(options.templates_dir);
  const std::string profile =
      options.profile && !options.profile->empty() ? *options.profile : "binary-minimal";
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name :
       selected_skill_names({.profile = profile, .artifact = "binary", .templates_dir = root})) {
    const fs::path skill_dir = root / name;
    std::vector<Entry> files;
    for (auto& e : walk_below(skill_dir)) {
      // Links to folders are listed but are not regular files, so they and their contents are left
      // out; links to files are kept.
      if (_is_packable_file(e.path)) files.push_back(std::move(e));
    }
    // Comparing component vectors puts "a/x.txt" before "a-b.txt", since the component "a" sorts
    // before "a-b.txt", although the joined text would sort the other way.
    std::sort(files.begin(), files.end(),
              [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
    for (const auto& f : files) {
      std::string dest = "quorix/skills/templates/" + name;
      // The destination is a folder only: every component but the last, so rel {"data", "a.txt"}
      // gives ".../<name>/data".
      for (std::size_t i = 0; i + 1 < f.rel.size(); ++i) dest += "/" + f.rel[i];
      out.emplace_back(f.path.string(), std::move(dest));
    }
  }
  const fs::path manifest = root / MANIFEST_FILENAME;
  // The manifest comes last and lands in the templates folder itself, whatever the profile.
  if (detail::exists(manifest)) out.emplace_back(manifest.string(), "quorix/skills/templates");
  return out;
}

}  // namespace quorix::skills::packaging
