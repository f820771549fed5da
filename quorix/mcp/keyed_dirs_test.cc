/*
 * Tests get_credential_dir_for_key against a fresh temporary folder per test. They cover the
 * digest-derived folder name, distinct folders for keys and agent names that differ slightly, and
 * which folders are made private. They also check that a repeat call keeps contents and restores
 * the mode, that a file in the way fails without being touched, and that linked folders are
 * followed. mode_of reads the permission bits that the assertions compare against.
 */
#include "quorix/mcp/keyed_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"

namespace quorix::mcp::keyed_dirs {
namespace {

namespace fs = std::filesystem;

// Keeps the setuid, setgid and sticky bits as well as rwx (07777). stat follows links, so a linked
// folder reports its target's mode. A failed stat is recorded as a test failure and yields 0 from
// the zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(KeyedDirs, NameIsTheDigestPrefixOfKeyOrKeyAndAgent) {
  core::files::TempDir tmp;
  // SHA-256("abc") = ba7816bf8f01cfea..., SHA-256("abc::claude") differs.
  fs::path alone = get_credential_dir_for_key("abc", tmp.path());
  EXPECT_EQ(alone, tmp.path() / "ba7816bf8f01cfea");
  // An empty agent name and an absent one both give the folder of the key alone.
  EXPECT_EQ(get_credential_dir_for_key("abc", tmp.path(), ""), alone);
  EXPECT_EQ(get_credential_dir_for_key("abc", tmp.path(), std::nullopt), alone);

  std::set<fs::path> seen{alone};
  // Names that differ only by a leading or trailing space must get folders of their own, because
  // nothing is trimmed.
  for (const char* agent : {"claude", "codex", " claude", "claude "}) {
    fs::path dir = get_credential_dir_for_key("abc", tmp.path(), agent);
    EXPECT_EQ(dir.parent_path(), tmp.path());
    EXPECT_TRUE(seen.insert(dir).second) << agent;
  }
  // This function does not strip "Bearer " or change case, so each of these keys is a new folder.
  for (const char* key : {"ABC", " abc", "Bearer abc", "ab"}) {
    EXPECT_TRUE(seen.insert(get_credential_dir_for_key(key, tmp.path())).second) << key;
  }
  for (const fs::path& dir : seen) {
    std::string name = dir.filename().string();
    EXPECT_EQ(name.size(), 16u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(dir));
  }
  // The separator keeps a key and an agent name apart from their plain concatenation.
  EXPECT_NE(get_credential_dir_for_key("ab", tmp.path(), "c"),
            get_credential_dir_for_key("abc", tmp.path()));
}

TEST(KeyedDirs, CreatesMissingBaseAndOnlyTheLeafIsPrivate) {
  core::files::TempDir tmp;
  // umask is process-wide, so it is fixed to 022 only around the call to make the parents' modes
  // predictable, then restored.
  mode_t old = ::umask(022);
  fs::path base = tmp.path() / "cfg" / "credentials_by_key";
  fs::path dir = get_credential_dir_for_key("k", base);
  ::umask(old);
  EXPECT_EQ(mode_of(dir), 0700u);
  // The base and its parent keep the umask mode: only the leaf is forced to 0700.
  EXPECT_EQ(mode_of(base), 0755u);
  EXPECT_EQ(mode_of(tmp.path() / "cfg"), 0755u);
}

TEST(KeyedDirs, SecondCallKeepsFilesAndRestoresMode) {
  core::files::TempDir tmp;
  fs::path dir = get_credential_dir_for_key("k", tmp.path(), "codex");
  std::ofstream(dir / "credentials.bin") << "x";
  // The mode is loosened so the next call must put back 0700 while leaving the file inside alone.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(get_credential_dir_for_key("k", tmp.path(), "codex"), dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(fs::exists(dir / "credentials.bin"));
}

TEST(KeyedDirs, FileInTheWayFailsAndStays) {
  core::files::TempDir tmp;
  // A regular file sits at exactly the name that key "abc" maps to, so creating the folder meets
  // EEXIST.
  fs::path where = tmp.path() / "ba7816bf8f01cfea";
  std::ofstream(where) << "keep";
  ::chmod(where.c_str(), 0644);
  try {
    get_credential_dir_for_key("abc", tmp.path());
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    // The folder's name is derived from the key: the error names only the base folder.
    EXPECT_EQ(std::string(e.what()).find("ba7816bf"), std::string::npos) << e.what();
    // The message must still name the base folder so the user can find the problem.
    EXPECT_NE(std::string(e.what()).find(tmp.path().string()), std::string::npos) << e.what();
  }
  // The blocking file is neither replaced nor given a new mode.
  EXPECT_TRUE(fs::is_regular_file(where));
  EXPECT_EQ(mode_of(where), 0644u);

  // A file standing where a folder above should be.
  fs::path blocked = tmp.path() / "blocked";
  std::ofstream(blocked) << "";
  // A regular file where a parent folder should be gives ENOTDIR, which is reported as OSError.
  EXPECT_THROW(get_credential_dir_for_key("abc", blocked / "sub"), OSError);
}

TEST(KeyedDirs, LinkedFoldersAreFollowed) {
  core::files::TempDir tmp;
  // The base folder and then the per-key folder are links to folders kept elsewhere.
  const fs::path real_base = tmp.path() / "dotfiles" / "by_key";
  const fs::path real_leaf = tmp.path() / "dotfiles" / "leaf";
  fs::create_directories(real_base);
  fs::create_directories(real_leaf);
  // The target starts at 0755, so the final check shows that the call changed the target's mode
  // through the link.
  fs::permissions(real_leaf, fs::perms(0755));
  const fs::path base = tmp.path() / "credentials_by_key";
  fs::create_symlink(real_base, base);
  const fs::path first = get_credential_dir_for_key("k1", base);
  // symlink_status shows the first call made a real folder inside the linked base, not a link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(real_base / first.filename())));

  fs::remove(real_base / first.filename());
  // The leaf is now a link to a folder elsewhere, and the repeat call must accept it and return
  // the same path.
  fs::create_symlink(real_leaf, first);
  EXPECT_EQ(get_credential_dir_for_key("k1", base), first);
  EXPECT_TRUE(fs::is_symlink(first));
  EXPECT_EQ(fs::status(real_leaf).permissions(), fs::perms(0700));
}

}  // namespace
}  // namespace quorix::mcp::keyed_dirs
