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
using ::testing::IsEmpty;

using core::files::read_file;

// Writes the file `p`, making its folders.
void put(const fs::path& p, std::string_view data) {
  core::files::make_dirs(p.parent_path());
  core::files::write_file(p, data);
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class StagingTest : public ::testing::Test {
 protected:
  core::files::TempDir tmp_{"staging-test-"};
  fs::path top_ = core::files::real_path(tmp_.path());
  fs::path root_ = top_ / "skills";
  fs::path staging_ = top_ / ".skills.staging";
  fs::path dest_ = root_ / "zem-auth";

  void SetUp() override { core::files::make_dirs(root_); }
  void TearDown() override { set_rename_flags_refused(false); }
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
        HeldDir staging = make_staging(root_);
        EXPECT_EQ(staging.path().parent_path(), staging_);
        EXPECT_EQ(staging.path().filename(), "tmp-" + staging.suffix());
        put(staging.path() / "SKILL.md", "new");
        put_in_place(staging, dest_);
      }
      EXPECT_EQ(read_file(dest_ / "SKILL.md"), "new");
      EXPECT_FALSE(fs::exists(dest_ / "old.txt"));
      EXPECT_THAT(entries(root_), ElementsAre("zem-auth"));
      EXPECT_THAT(entries(staging_), IsEmpty());  // no build, aside or lock file left
    }
  }
  EXPECT_EQ(fs::status(staging_).permissions(), fs::perms::owner_all);
}

TEST_F(StagingTest, TwoStepSwapPutsTheOldFolderBackWhenTheNewOneCannotMoveIn) {
  set_rename_flags_refused(true);
  put(dest_ / "SKILL.md", "old");
  {
    HeldDir staging = make_staging(root_);
    fs::remove(staging.path());  // nothing to move in
    EXPECT_THROW(put_in_place(staging, dest_), FileNotFoundError);
  }
  EXPECT_EQ(read_file(dest_ / "SKILL.md"), "old");
  EXPECT_THAT(entries(root_), ElementsAre("zem-auth"));
  EXPECT_THAT(entries(staging_), IsEmpty());
}

TEST_F(StagingTest, SweepPutsBackOnlyWhatAnInstallRecordedAsTheSkills) {
  // What a two-step swap that died between its renames leaves: the old folder aside, the new
  // one complete, an unheld lock file holding the skill's name.
  put(staging_ / "old-AbC123" / "SKILL.md", "old");
  put(staging_ / "tmp-AbC123" / "SKILL.md", "new");
  put(staging_ / "tmp-AbC123.lock", "zem-auth");
  // A skill that is in place, with an aside that died while being removed.
  put(root_ / "other" / "SKILL.md", "current");
  put(staging_ / "old-XyZ789" / "SKILL.md", "older");
  put(staging_ / "tmp-XyZ789.lock", "other");
  // Aside folders without a record, or with one that names no skill, are never moved.
  put(staging_ / "old-Nop123" / "SKILL.md", "?");
  put(staging_ / "old-Bad123" / "SKILL.md", "?");
  put(staging_ / "tmp-Bad123.lock", "../escape");
  // Names of other kinds in the staging folder stay.
  put(staging_ / "tmp-notes", "mine");
  put(staging_ / "old-AbC123x" / "f", "mine");
  // Entries of the central folder are skills, whatever their names: as older installs named
  // their temporaries, or as a marketplace skill may be named.
  put(root_ / ".zem-auth.tmp-AbC123" / "SKILL.md", "skill");
  put(root_ / ".bar.old-ABC123" / "SKILL.md", "skill");
  put(root_ / ".bar.tmp-ABC123.lock", "");
  sweep_staging(root_);
  EXPECT_EQ(read_file(dest_ / "SKILL.md"), "old");
  EXPECT_EQ(read_file(root_ / "other" / "SKILL.md"), "current");
  EXPECT_THAT(entries(root_), ElementsAre(".bar.old-ABC123", ".bar.tmp-ABC123.lock",
                                          ".zem-auth.tmp-AbC123", "other", "zem-auth"));
  EXPECT_THAT(entries(staging_), ElementsAre("old-AbC123x", "tmp-notes"));
  EXPECT_FALSE(fs::exists(top_ / "escape"));
}

TEST_F(StagingTest, HeldFoldersStayUntilReleased) {
  fs::path path, lock;
  {
    HeldDir held = make_staging(root_);
    path = held.path();
    lock = path.string() + ".lock";
    put(path / "zem-auth" / "SKILL.md", "copy");
    EXPECT_TRUE(fs::exists(lock));
    // Held by this process: no sweep takes it.
    sweep_staging(root_);
    EXPECT_TRUE(fs::exists(path / "zem-auth" / "SKILL.md"));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(lock));
  // A folder whose lock file is gone, and a lone lock file: both go.
  put(staging_ / "tmp-Q1w2E3" / "f", "left");
  put(staging_ / "tmp-R4t5Y6.lock", "");
  sweep_staging(root_);
  EXPECT_THAT(entries(staging_), IsEmpty());
}

TEST_F(StagingTest, StagingFolderSitsBesideTheRealCentralFolderAndIsNeverALink) {
  // A central folder reached through a link stages beside the folder itself, on its file
  // system.
  const fs::path link = top_ / "linked";
  fs::create_directory_symlink(root_, link);
  EXPECT_EQ(staging_dir(link), staging_);
  {
    HeldDir held = make_staging(link);
    EXPECT_EQ(held.path().parent_path(), staging_);
  }
  // A link standing where the staging folder goes is refused and never followed.
  fs::remove_all(staging_);
  const fs::path elsewhere = top_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, staging_);
  EXPECT_THROW(make_staging(root_), OSError);
  put(elsewhere / "tmp-AbC123.lock", "zem-auth");
  put(elsewhere / "old-AbC123" / "SKILL.md", "planted");
  sweep_staging(root_);
  EXPECT_THAT(entries(elsewhere), ElementsAre("old-AbC123", "tmp-AbC123.lock"));
  EXPECT_THAT(entries(root_), IsEmpty());
}

}  // namespace
}  // namespace quorix::skills::detail::staging
