// Installs one skill from the marketplace by its identifier "username@skill_name".
//
// install_remote_skill asks the marketplace for the skill's record and package address,
// downloads the package (http/https only, also after redirects; at most MAX_PACKAGE_BYTES),
// builds the skill folder in the staging folder beside the central skills directory (a ZIP
// package is unpacked, anything else becomes SKILL.md; data/VERSION.json is written) and swaps
// it in only when complete, hands a copy to SkillsManager, which links it into the agent tools'
// skills folders, reports the install and returns the payload map {success, command, data,
// error}.
//
// Files an install leaves, by where it ends:
//   identifier, runtime, record, address, download,          the skill folder as it was
//   install lock, build
//   linking (SkillsManager)                                  the new skill folder in place
//   success                                                  the new skill folder, its links
// Its temporary folders (the folder being built, the copy handed to SkillsManager) live in that
// staging folder, held by the running install, and the next install removes those of installs
// that died (see quorix/skills/detail/staging.h); an earlier install of the skill that did not
// finish replacing a container image's folder is put right first, or the install fails with
// a payload naming the kept copy of the installed version (or the staging folder, when it
// cannot be looked through for such a copy). Entries of the central directory are
// skills, whatever their names, and no install removes or renames one but its own skill's. Installs
// of one skill run one at a time across processes: each holds the skill's install lock from reading
// what is installed until its links are made (a second install waits, at most
// skills::detail::staging::INSTALL_LOCK_TIMEOUT, then fails with a TimeoutError payload and
// changes nothing); installs of different skills run side by side. Special files
// (FIFOs, sockets, devices) are never opened: a kept folder keeps them as they are.
// Expected failures come back as payloads; the unguarded steps (client construction, a record
// that is not a map, settling the existing folder, constructing the manager, an install
// record's to_dict) raise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorix/core/json.h"

namespace quorix::skills::marketplace::skill_fetcher {

namespace fs = std::filesystem;

namespace detail {
// The first four bytes of a ZIP archive.
inline constexpr std::string_view ZIP_MAGIC{"PK\x03\x04", 4};
// Test seam: called once the copy handed to SkillsManager is made, the skill's install lock
// held; an empty hook ends it.
void set_copy_made_hook(std::function<void()> hook);
}  // namespace detail

// Largest package downloaded (bytes, after content decoding); the download also has a limit
// of 60 s per phase and 300 s in total, and follows at most 5 redirects.
inline constexpr std::size_t MAX_PACKAGE_BYTES = 64u << 20;
// Largest total size of the members unpacked from one package, and most members.
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 512u << 20;
inline constexpr std::int64_t MAX_ZIP_MEMBERS = 20000;
// Most folder levels of a member path (its name included) and longest member path in bytes;
// a package with a member beyond either is refused before anything is written.
inline constexpr std::size_t MAX_MEMBER_DEPTH = 64;
inline constexpr std::size_t MAX_MEMBER_PATH_BYTES = 1024;
// Most distinct folders the members' paths make (every folder on a member's path, folder
// members included), counted together with the folders of an installed skill folder that the
// install keeps; a package beyond it is refused before anything is written.
inline constexpr std::size_t MAX_PACKAGE_FOLDERS = 10000;

struct InstallOptions {
  // Nullopt or empty: the marketplace's latest.
  std::optional<std::string> version = std::nullopt;
  // Accepted and not used: skills always go to the central skills directory.
  std::optional<std::string> skills_dir = std::nullopt;
  // The agent runtime the install is for; nullopt: every runtime, reported as "claude". An
  // unknown id fails the install before anything is asked or written.
  std::optional<std::string> runtime = std::nullopt;
  // Rebuild even when the installed folder records the same version.
  bool force = false;
};

Json install_remote_skill(std::string_view identifier, const InstallOptions& options = {});

// (username, skill_name); ValueError "无效的 Skill 标识符: ..." or "标识符格式错误: ...".
std::pair<std::string, std::string> _parse_identifier(std::string_view identifier);

// Builds get_central_skills_dir()/skill_name from `content` and writes data/VERSION.json
// with `version` (TypeError when it is not text; ValueError for an archive that is invalid or
// beyond the limits above). With `keep_existing`, files of the installed folder that the
// package lacks stay. The folder is built in the staging folder and swapped in when
// complete; on failure the installed folder is untouched.
fs::path _build_skill_dir(const std::string& skill_name, std::string_view content,
                          const Json& version, bool keep_existing = true);

// Downloads one file to `dest_path`; SkillRemoteError unless the answer is exactly 200.
void _download_skill_file(const std::string& download_url, const fs::path& dest_path);

}  // namespace quorix::skills::marketplace::skill_fetcher
