/*
 * Tests the central install inside one temporary tree: environment guards point HOME and the
 * central skills directory below it, and each test starts from a two-file template named zem-auth.
 * The cases cover linking every runtime, conflicts and force, per-tool link failures, oddly named
 * entries in the central folder, waiting on another install's lock, replacing a folder that cannot
 * be renamed, and refusals that must leave the tree untouched.
 */
#include "quorix/skills/services/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/skills/detail/staging.h"
#include "quorix/skills/detail/test_support.h"
#include "quorix/testing/env_guard.h"
#include "quorix/testing/processes.h"

namespace quorix::skills::services::manager {
namespace {

using quorix::testing::EnvGuard;

// Creates the parent folders, then writes the exact bytes; the temporary stream is flushed and
// closed at the end of the statement.
void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Whole file as bytes; a missing file gives "" because the stream fails at once.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ManagerTest : public ::testing::Test {
 protected:
  core::files::TempDir tmp_{"manager-test-"};
  // Resolved so that paths built from it compare equal to the resolved paths the code returns and
  // the links it makes.
  fs::path root_ = core::files::real_path(tmp_.path());
  fs::path central_root_ = root_ / "central";
  // Members initialise in declaration order, so central_root_ and root_ are set before these
  // guards read them.
  EnvGuard central_env_{"QUORIX_CENTRAL_SKILLS_DIR", central_root_.string()};
  EnvGuard home_env_{"HOME", (root_ / "home").string()};
  fs::path template_ = root_ / "tmpl" / "zem-auth";
  SkillsManager manager_;

  void SetUp() override {
    put(template_ / "SKILL.md", "v2");
    put(template_ / "data" / "VERSION.json", "{}");
  }
};

TEST_F(ManagerTest, InstallsCentrallyAndLinksEveryRuntime) {
  // A stale file that must be gone afterwards, showing the central folder is replaced rather than
  // merged into.
  put(central_root_ / "zem-auth" / "old.txt", "old");
  const auto r = manager_._install_central("zem-auth", {.template_dir = template_});
  EXPECT_EQ(r.central_dir, central_root_ / "zem-auth");
  EXPECT_EQ(slurp(r.central_dir / "SKILL.md"), "v2");
  EXPECT_FALSE(fs::exists(r.central_dir / "old.txt"));
  // Four records: one per RUNTIME_SKILLS_DIRS entry, each below the HOME set by the fixture.
  ASSERT_EQ(r.installs.size(), 4u);
  std::vector<std::string> runtimes;
  for (const auto& i : r.installs) {
    runtimes.push_back(i.runtime);
    EXPECT_EQ(i.status, "linked");
    EXPECT_EQ(fs::read_symlink(i.link_path), r.central_dir);
  }
  EXPECT_THAT(runtimes, ::testing::ElementsAre("claude", "codex", "opencode", "openclaw"));
  const fs::path home = root_ / "home";
  EXPECT_EQ(r.installs[0].link_path, home / ".claude" / "skills" / "zem-auth");
  EXPECT_EQ(r.installs[1].skills_dir, home / ".codex" / "skills");
  EXPECT_EQ(r.installs[2].skills_dir, home / ".config" / "opencode" / "skills");
  EXPECT_EQ(r.installs[3].skills_dir, home / ".openclaw" / "skills");
  const Json d = r.installs[0].to_dict();
  EXPECT_EQ(d["status"], "linked");
  EXPECT_EQ(d["method"], "symlink");
  EXPECT_FALSE(d.contains("message"));

  // Again: links already lead there; the central folder itself as template is fine.
  const auto again = manager_._install_central(
      "zem-auth", {.template_dir = r.central_dir, .cwd = root_ / "home", .runtime = "codex"});
  // Narrowed by runtime to a single record. The unchanged content shows that skipping the copy
  // left the folder intact.
  ASSERT_EQ(again.installs.size(), 1u);
  EXPECT_EQ(again.installs[0].status, "already_linked");
  EXPECT_EQ(slurp(r.central_dir / "SKILL.md"), "v2");
}

TEST_F(ManagerTest, ConflictsUnlessForcedAndCustomTargets) {
  const fs::path tool = root_ / "tool-skills";
  // A real folder occupies the entry, so linking throws ValueError and the record is a conflict,
  // with the user's file untouched.
  put(tool / "zem-auth" / "mine.txt", "mine");
  auto r =
      manager_._install_central("zem-auth", {.template_dir = template_, .link_targets = {{tool}}});
  ASSERT_EQ(r.installs.size(), 1u);
  EXPECT_EQ(r.installs[0].runtime, "custom");
  EXPECT_EQ(r.installs[0].status, "conflict");
  EXPECT_THAT(r.installs[0].to_dict()["message"].get<std::string>(),
              ::testing::StartsWith("目标已存在"));
  EXPECT_EQ(slurp(tool / "zem-auth" / "mine.txt"), "mine");
  // Same call with force: the folder gives way to a link and the record says replaced.
  r = manager_._install_central(
      "zem-auth", {.template_dir = template_, .link_targets = {{tool}}, .force = true});
  EXPECT_EQ(r.installs[0].status, "linked");
  EXPECT_TRUE(r.installs[0].replaced);
  EXPECT_TRUE(fs::is_symlink(tool / "zem-auth"));
}

TEST_F(ManagerTest, EachRuntimeIsLinkedOnItsOwn) {
  // One tool's skills folder is a file, another's a dangling link: both are reported, and
  // the others are still linked.
  const fs::path home = root_ / "home";
  // claude's skills path is a regular file and codex's is a link to a missing folder. Both make
  // linking throw OSError, yet the central copy was already made.
  put(home / ".claude" / "skills", "a file");
  fs::create_directories(home / ".codex");
  fs::create_directory_symlink(root_ / "gone", home / ".codex" / "skills");
  const auto r = manager_._install_central("zem-auth", {.template_dir = template_});
  EXPECT_EQ(slurp(r.central_dir / "SKILL.md"), "v2");
  ASSERT_EQ(r.installs.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_EQ(r.installs[i].status, "failed") << r.installs[i].runtime;
    EXPECT_EQ(r.installs[i].method, "");
    EXPECT_THAT(r.installs[i].to_dict()["message"].get<std::string>(),
                ::testing::HasSubstr(r.installs[i].skills_dir.string()));
  }
  for (int i : {2, 3}) EXPECT_EQ(r.installs[i].status, "linked") << r.installs[i].runtime;
  EXPECT_EQ(slurp(home / ".claude" / "skills"), "a file");
  // The dangling link is not followed: its missing target must not be created.
  EXPECT_FALSE(fs::exists(root_ / "gone"));
}

// Every entry of the central folder is a skill, whatever its name: templates named like an
// install's temporaries survive later installs and are never renamed over a missing skill,
// also where the swap takes two renames.
TEST_F(ManagerTest, TemplatesNamedLikeInstallTemporariesAreSkills) {
  // Names shaped like install temporaries and a lock file; each is first installed as a skill of
  // its own.
  const std::vector<std::string> names = {".foo.old-ABCDEF", ".foo.tmp-ABCDEF", ".bar.old-ABC123",
                                          ".bar.tmp-ABC123.lock"};
  const std::vector<fs::path> tool = {root_ / "tool"};
  for (const auto& name : names) {
    put(root_ / "tmpl" / name / "SKILL.md", name);
    manager_._install_central(name, {.template_dir = root_ / "tmpl" / name, .link_targets = tool});
  }
  // Once as usual, once with renames reported refused; the seam is reset at once so later installs
  // run normally.
  for (const bool refused : {false, true}) {
    detail::staging::set_rename_flags_refused(refused);
    const auto r =
        manager_._install_central("zem-auth", {.template_dir = template_, .link_targets = tool});
    detail::staging::set_rename_flags_refused(false);
    EXPECT_EQ(slurp(r.central_dir / "SKILL.md"), "v2");
  }
  std::vector<std::string> entries;
  // The central folder must hold exactly the four odd-named skills plus zem-auth: none swept,
  // renamed or left over.
  for (const auto& e : fs::directory_iterator(central_root_))
    entries.push_back(e.path().filename());
  EXPECT_THAT(entries, ::testing::UnorderedElementsAre(".foo.old-ABCDEF", ".foo.tmp-ABCDEF",
                                                       ".bar.old-ABC123", ".bar.tmp-ABC123.lock",
                                                       "zem-auth"));
  for (const auto& name : names) EXPECT_EQ(slurp(central_root_ / name / "SKILL.md"), name);
  // The staging folder beside central_root_ must be empty after both installs.
  EXPECT_TRUE(fs::is_empty(root_ / ".central.staging"));
}

TEST_F(ManagerTest, WaitsForAnotherInstallOfTheSkill) {
  namespace staging = detail::staging;
  put(central_root_ / "zem-auth" / "SKILL.md", "v1");
  // Holds zem-auth's install lock on another thread until release() is called.
  detail::test_support::LockOnAnotherThread other(central_root_, "zem-auth");
  // Shortened so this install gives up quickly; the default is restored before the second install,
  // which must wait without timing out.
  staging::set_install_lock_timeout(std::chrono::milliseconds(200));
  try {
    manager_._install_central("zem-auth", {.template_dir = template_});
    ADD_FAILURE() << "installed while another install held the skill";
  } catch (const TimeoutError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("'zem-auth'"));
  }
  staging::set_install_lock_timeout(staging::INSTALL_LOCK_TIMEOUT);
  EXPECT_EQ(slurp(central_root_ / "zem-auth" / "SKILL.md"), "v1");
  // No home folder means no link was tried: the timeout came before any change.
  EXPECT_FALSE(fs::exists(root_ / "home"));
  // One that waits runs once the other lets go.
  auto waiting = std::async(std::launch::async, [&] {
    return manager_._install_central("zem-auth", {.template_dir = template_});
  });
  // Whether the async install is already waiting or starts after this, it must finish and write
  // v2.
  other.release();
  EXPECT_EQ(slurp(waiting.get().central_dir / "SKILL.md"), "v2");
}

// A skill that came with a container image lies in an overlay's lower layer, whose folders the
// file system will not rename: it is replaced all the same. A real overlay where this process
// may mount one, else the rename seam failing as there.
TEST_F(ManagerTest, ReplacesASkillOfAContainerImage) {
  namespace staging = detail::staging;
  using detail::test_support::require;
  put(central_root_ / "zem-auth" / "old.txt", "old");
  // Checks inside the body use require() and are judged by the result of in_processes.
  EXPECT_TRUE(quorix::testing::in_processes(1, [&](int) {
    detail::test_support::LowerLayer layer(root_);
    // With no mounted overlay, renames are made to fail with EXDEV, the cross-device error a
    // lower-layer folder gives.
    if (!layer.mounted()) staging::fail_renames_after(0, EXDEV, 1);
    bool copied = false;
    // Records whether a step named "copy" ran, which shows the replacement went by way of a copy
    // and not a rename.
    staging::set_replace_step_hook([&](std::string_view step) { copied |= step == "copy"; });
    const auto r = manager_._install_central("zem-auth", {.template_dir = template_});
    require(copied, "not replaced by way of a copy");
    require(slurp(r.central_dir / "SKILL.md") == "v2" && !fs::exists(r.central_dir / "old.txt"),
            "not replaced");
    for (const auto& i : r.installs) require(i.status == "linked", i.runtime + " not linked");
    require(fs::is_empty(root_ / ".central.staging"), "left in the staging folder");
  }));
}

TEST_F(ManagerTest, RefusalsChangeNothing) {
  // A name with a path separator and an unknown runtime each throw ValueError before anything is
  // created.
  EXPECT_THROW(manager_._install_central("../x", {.template_dir = template_}), ValueError);
  EXPECT_THROW(manager_._install_central("zem-auth", {.template_dir = template_, .runtime = "vim"}),
               ValueError);
  // Runtime ids are compared case-sensitively.
  EXPECT_THROW(check_runtime("Claude"), ValueError);
  // A missing template throws from throw_os with ENOENT, surfacing as FileNotFoundError.
  EXPECT_THROW(manager_._install_central("zem-auth", {.template_dir = root_ / "missing"}),
               FileNotFoundError);
  // None of these calls created the central directory or a home folder.
  EXPECT_FALSE(fs::exists(central_root_));
  EXPECT_FALSE(fs::exists(root_ / "home"));
}

}  // namespace
}  // namespace quorix::skills::services::manager
