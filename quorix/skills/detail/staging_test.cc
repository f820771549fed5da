#include "quorix/skills/detail/staging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"

namespace quorix::skills::detail::staging {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using core::files::read_file;

// Writes the file `p`, making its folders.
void put(const fs::path& p, std::string_view data) {
  core::files::make_dirs(p.parent_path());
  core::files::write_file(p, data);
}

class StagingTest : public ::testing::Test {
 protected:
  core::files::TempDir tmp_{"staging-test-"};
  fs::path root_ = tmp_.path();
  fs::path dest_ = root_ / "zem-auth";

  void TearDown() override { set_rename_flags_refused(false); }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(StagingTest, PutInPlaceWithAndWithoutRenameFlags) {
  for (const bool refused : {false, true}) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(std::string(refused ? "flags refused" : "flags known") +
                   (existing ? ", replacing" : ", new"));
      set_rename_flags_refused(refused);
      fs::remove_all(dest_);
      if (existing) put(dest_ / "old.txt", "old");
      {
        HeldDir staging = make_staging(root_, "zem-auth");
        EXPECT_THAT(staging.path().filename().string(), ::testing::StartsWith(".zem-auth.tmp-"));
        put(staging.path() / "SKILL.md", "new");
        put_in_place(staging, dest_);
      }
      EXPECT_EQ(read_file(dest_ / "SKILL.md"), "new");
      EXPECT_FALSE(fs::exists(dest_ / "old.txt"));
      EXPECT_THAT(entries(), ElementsAre("zem-auth"));  // no staging, aside or lock file left
    }
  }
}

TEST_F(StagingTest, TwoStepSwapPutsTheOldFolderBackWhenTheNewOneCannotMoveIn) {
  set_rename_flags_refused(true);
  put(dest_ / "SKILL.md", "old");
  {
    HeldDir staging = make_staging(root_, "zem-auth");
    fs::remove(staging.path());  // nothing to move in
    EXPECT_THROW(put_in_place(staging, dest_), FileNotFoundError);
  }
  EXPECT_EQ(read_file(dest_ / "SKILL.md"), "old");
  EXPECT_THAT(entries(), ElementsAre("zem-auth"));
}

TEST_F(StagingTest, SweepPutsBackAnAsideFolderOnlyWhereTheSkillIsMissing) {
  // What a two-step swap that died between its renames leaves: the old folder aside, the new
  // one complete, an unheld lock file.
  put(root_ / ".zem-auth.old-AbC123" / "SKILL.md", "old");
  put(root_ / ".zem-auth.tmp-AbC123" / "SKILL.md", "new");
  put(root_ / ".zem-auth.tmp-AbC123.lock", "");
  // And a skill that is in place, with an aside that died while being removed.
  put(root_ / "other" / "SKILL.md", "current");
  put(root_ / ".other.old-XyZ789" / "SKILL.md", "older");
  // Names of other kinds stay.
  put(root_ / ".zem-auth.tmp-notes", "mine");
  put(root_ / ".zem-auth.old-AbC123x" / "f", "mine");
  sweep_staging(root_);
  EXPECT_EQ(read_file(dest_ / "SKILL.md"), "old");
  EXPECT_EQ(read_file(root_ / "other" / "SKILL.md"), "current");
  EXPECT_THAT(entries(),
              ElementsAre(".zem-auth.old-AbC123x", ".zem-auth.tmp-notes", "other", "zem-auth"));
}

TEST_F(StagingTest, HeldTemporaryFolders) {
  std::optional<HeldDir> held(std::in_place, root_, "quorix-skill-");
  put(held->path() / "zem-auth" / "SKILL.md", "copy");
  const fs::path lock = held->path().string() + ".lock";
  EXPECT_TRUE(fs::exists(lock));
  // Held by this process: no sweep takes it.
  sweep_held_dirs(root_, "quorix-skill-");
  EXPECT_TRUE(fs::exists(held->path() / "zem-auth" / "SKILL.md"));
  const fs::path path = held->path();
  held.reset();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(lock));
  // Left by an older install without a lock file, and a lone lock file: both go; other names
  // stay.
  put(root_ / "quorix-skill-Q1w2E3" / "f", "left");
  put(root_ / "quorix-skill-R4t5Y6.lock", "");
  put(root_ / "quorix-skill-notes", "mine");
  put(root_ / "quorix-skill-Q1w2E3x", "mine");
  sweep_held_dirs(root_, "quorix-skill-");
  EXPECT_THAT(entries(), UnorderedElementsAre("quorix-skill-notes", "quorix-skill-Q1w2E3x"));
}

}  // namespace
}  // namespace quorix::skills::detail::staging
