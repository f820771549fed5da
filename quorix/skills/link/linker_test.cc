/*
 * Tests the linker in a temporary tree holding a central skill folder, a tool skills folder and a
 * shared folder reached through a link inside the central skill. Each test acts through
 * SkillsLinker, then checks with std::filesystem where links point and, through
 * expect_central_whole, that no removal followed a link into the central store.
 */
#include "quorix/skills/link/linker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"

namespace quorix::skills::link::linker {
namespace {

void put(const fs::path& p, const std::string& data = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class LinkerTest : public ::testing::Test {
 protected:
  core::files::TempDir tmp_{"linker-test-"};
  // Resolved once, so that comparisons with real_path results and read_symlink output match even
  // where the temporary folder sits behind a link.
  fs::path root_ = core::files::real_path(tmp_.path());
  fs::path central_ = root_ / "central" / "zem-auth";
  fs::path tools_ = root_ / "home" / ".claude" / "skills";
  SkillsLinker linker_;

  void SetUp() override {
    put(central_ / "SKILL.md", "# auth");
    put(central_ / "data" / "VERSION.json", "{}");
    put(root_ / "shared" / "keep.txt");
    // This link gives removal something to follow; keep.txt surviving shows it was not followed.
    fs::create_directory_symlink(root_ / "shared", central_ / "shared-link");
  }

  void expect_central_whole() {
    EXPECT_TRUE(fs::exists(central_ / "SKILL.md"));
    EXPECT_TRUE(fs::exists(central_ / "data" / "VERSION.json"));
    EXPECT_TRUE(fs::exists(root_ / "shared" / "keep.txt"));
  }
};

TEST_F(LinkerTest, LinkCreatesTheToolFolderAndALink) {
  const auto r = linker_.link("zem-auth", central_, tools_);
  EXPECT_EQ(r, (LinkResult{"zem-auth", tools_ / "zem-auth", central_, "symlink", false}));
  EXPECT_EQ(fs::read_symlink(tools_ / "zem-auth"), central_);
  EXPECT_TRUE(linker_.is_link_valid(tools_ / "zem-auth", central_));
  // A live link is valid only when both sides resolve to the same place, so another real folder
  // gives false.
  EXPECT_FALSE(linker_.is_link_valid(tools_ / "zem-auth", root_ / "shared"));
  EXPECT_FALSE(linker_.is_link_valid(tools_ / "missing", central_));

  // Occupied without force: refused, whatever occupies it.
  try {
    linker_.link("zem-auth", central_, tools_);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "目标已存在（使用 --force 覆盖）: " + (tools_ / "zem-auth").string());
  }
  // With force over a good entry: removed and made again, the central folder untouched.
  const auto again = linker_.link("zem-auth", central_, tools_, {.force = true});
  EXPECT_TRUE(again.replaced);
  expect_central_whole();
  EXPECT_TRUE(linker_.unlink(tools_ / "zem-auth"));
  // The second unlink finds nothing and returns false instead of throwing.
  EXPECT_FALSE(linker_.unlink(tools_ / "zem-auth"));
  expect_central_whole();
}

TEST_F(LinkerTest, DanglingLinksAndRelativeTargets) {
  fs::create_directories(tools_);
  fs::create_symlink(root_ / "gone", tools_ / "zem-auth");
  EXPECT_THROW(linker_.link("zem-auth", central_, tools_), ValueError);
  EXPECT_TRUE(fs::is_symlink(tools_ / "zem-auth"));
  // A dangling link whose stored target is the expected folder counts as valid.
  EXPECT_TRUE(linker_.is_link_valid(tools_ / "zem-auth", root_ / "gone"));
  EXPECT_TRUE(linker_.unlink(tools_ / "zem-auth"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tools_ / "zem-auth")));

  // Three levels up from tools_ (skills, .claude, home) is root_, so this stored target reaches
  // central_ relative to the link's folder.
  const fs::path rel = fs::path("..") / ".." / ".." / "central" / "zem-auth";
  const auto r = linker_.link("zem-auth", rel, tools_);
  EXPECT_EQ(r.target_path, rel);
  EXPECT_EQ(fs::read_symlink(tools_ / "zem-auth"), rel);
  EXPECT_TRUE(fs::exists(tools_ / "zem-auth" / "SKILL.md"));
  EXPECT_TRUE(linker_.is_link_valid(tools_ / "zem-auth", central_));
}

TEST_F(LinkerTest, RealFoldersAndPlainFiles) {
  // A real folder is judged by data/VERSION.json only; force deletes it, not links inside it.
  const fs::path copy = tools_ / "copy";
  put(copy / "data" / "VERSION.json");
  fs::create_directory_symlink(root_ / "shared", copy / "inner-link");
  // For a real folder the expected target is ignored, so an unrelated path still passes while the
  // marker file exists.
  EXPECT_TRUE(linker_.is_link_valid(copy, root_ / "unrelated"));
  fs::remove(copy / "data" / "VERSION.json");
  EXPECT_FALSE(linker_.is_link_valid(copy, root_ / "unrelated"));
  linker_.link("copy", central_, tools_, {.force = true});
  EXPECT_TRUE(fs::is_symlink(copy));
  expect_central_whole();

  put(tools_ / "file", "mine");
  EXPECT_THROW(linker_.unlink(tools_ / "file"), OSError);
  // force does not help: removing a plain file fails with OSError, and the file keeps its text.
  EXPECT_THROW(linker_.link("file", central_, tools_, {.force = true}), OSError);
  std::ifstream in(tools_ / "file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");

  // The tool's skills folder that is a file makes the folder step fail.
  put(root_ / "blocked" / "skills", "");
  EXPECT_THROW(linker_.link("zem-auth", central_, root_ / "blocked" / "skills"), OSError);
}

TEST_F(LinkerTest, NamesThatAreNotOneComponentChangeNothing) {
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", "../evil", "a\\b", std::string("a\0b", 3),
                                "tab\there", "nl\n", "del\x7f"}) {
    // force is set so any refusal comes from the name check, not from an occupied entry; empty,
    // dot, separator, NUL and control-character names all fail.
    EXPECT_THROW(linker_.link(name, central_, tools_, {.force = true}), ValueError) << name;
  }
  // No tool folder appearing shows the name check runs before make_dirs.
  EXPECT_FALSE(fs::exists(tools_));
  expect_central_whole();
}

}  // namespace
}  // namespace quorix::skills::link::linker
