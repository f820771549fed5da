// Where skills live and which skill templates a build carries.
//
// - The central skills directory (~/.quorix/skills, or QUORIX_CENTRAL_SKILLS_DIR) and the
//   built-in templates directory ("templates" beside this library, or
//   QUORIX_BUILTIN_TEMPLATES_DIR). Environment variables are read and trimmed at every call.
// - The release manifest "manifest.json" at the top of a templates directory, the build
//   profiles and the decision whether a skill goes into an artefact.
// - Pruning a copied templates directory and the file list of the single-file bundle.
//
// Nothing here creates folders except the prune, which only deletes; errors of the manifest
// are SkillReleaseManifestError, file-system failures are OSError and its kinds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/core/json.h"

namespace quorix::skills::packaging {

namespace fs = std::filesystem;

inline constexpr std::string_view MANIFEST_FILENAME = "manifest.json";
inline constexpr std::string_view PROFILE_ENV = "QUORIX_SKILL_PROFILE";
inline constexpr std::string_view DEFAULT_PROFILE = "dev";
inline constexpr std::string_view RELEASE_PROFILE = "package-release";

// Invalid release manifest or build profile ("Skill 发版清单错误。").
class SkillReleaseManifestError : public ValueError {
 public:
  using ValueError::ValueError;
};

// ---- directories ----

// QUORIX_CENTRAL_SKILLS_DIR (tilde-expanded, otherwise as given), else ~/.quorix/skills.
// OSError when the home directory is needed and unknown.
fs::path get_central_skills_dir();

// QUORIX_BUILTIN_TEMPLATES_DIR (tilde-expanded), else "templates" in the folder that holds
// this library, symbolic links resolved. Neither is tested for existence.
fs::path get_builtin_templates_dir();

// The folders (links to folders included) directly inside `templates_dir` (default: the
// built-in one), sorted by name; empty when the root does not exist. OSError when the root
// is not a folder or cannot be listed.
std::vector<fs::path> list_template_dirs(
    const std::optional<fs::path>& templates_dir = std::nullopt);

// ---- manifest and profiles ----

// QUORIX_SKILL_PROFILE trimmed, else `default_profile`.
std::string current_profile(std::string_view default_profile = DEFAULT_PROFILE);

// The manifest flag that governs `artifact` in `profile`; nullopt for "dev" and "internal".
std::optional<std::string> _profile_key(std::string_view profile, std::string_view artifact);

// The manifest's root object, read afresh. SkillReleaseManifestError when missing, not JSON,
// not an object or without a "skills" object.
Json load_release_manifest(const std::optional<fs::path>& templates_dir = std::nullopt);

struct SkillAllowedOptions {
  std::string profile;
  std::string artifact;
  // Loaded from `templates_dir` when absent or an empty map.
  std::optional<Json> manifest = std::nullopt;
  std::optional<fs::path> templates_dir = std::nullopt;
};

// Whether the skill goes into the artefact. TypeError when the manifest's "default" (or a
// given manifest's "skills") is not an object.
bool skill_allowed(std::string_view skill_name, const SkillAllowedOptions& options);

struct SelectOptions {
  // Nullopt or empty: current_profile().
  std::optional<std::string> profile = std::nullopt;
  std::string artifact;
  std::optional<fs::path> templates_dir = std::nullopt;
};

// Names of the template folders admitted into the artefact, in listing order.
std::vector<std::string> selected_skill_names(const SelectOptions& options);

// Inconsistencies between the manifest and the template folders, one text each; empty
// when they agree. Manifest load failures are raised.
std::vector<std::string> validate_release_manifest(
    const std::optional<fs::path>& templates_dir = std::nullopt);

// ---- build contents ----

struct PruneOptions {
  std::string artifact;
  std::optional<std::string> profile = std::nullopt;
  // Whose manifest and folders decide; nullopt: the built-in templates directory.
  std::optional<fs::path> manifest_templates_dir = std::nullopt;
};

// Deletes packaging junk and every skill folder not admitted from a copied templates
// directory; returns the admitted names present in it, sorted. Empty when it is missing.
std::vector<std::string> prune_templates_dir(const fs::path& target_templates_dir,
                                             const PruneOptions& options);

struct CollectOptions {
  // Nullopt or empty: "binary-minimal". The artefact is always "binary".
  std::optional<std::string> profile = std::nullopt;
  std::optional<fs::path> templates_dir = std::nullopt;
};

// (source file, destination folder inside the bundle) for every packable file of every
// admitted skill, then the manifest when present.
std::vector<std::pair<std::string, std::string>> collect_skill_datas(
    const CollectOptions& options = {});

// A regular file (links followed) that is not ".DS_Store", "*.pyc", "*.pyo" nor below a
// "__pycache__" component.
bool _is_packable_file(const fs::path& path);

// Deletes "__pycache__" folders, then every file below `root` that is not packable. The
// "__pycache__" rule looks only at the components below `root`.
void _remove_packaging_junk(const fs::path& root);

// Deletes a folder tree; links are removed as links, never followed (also `path` itself).
void _remove_tree(const fs::path& path);

}  // namespace quorix::skills::packaging
