/*
 * Runs each roster against a temporary folder while HOME points at another temporary folder, so
 * the default configuration directory resolves inside the test's own home. Fixture helpers write
 * and read systems.json directly to seed stored records and inspect what the roster wrote. The
 * tests cover merge order, file format and modes, removal, sync rules, rejection of malformed
 * files, unreadable folders, folder creation through links, and concurrent changes from several
 * processes.
 */
#include "quorix/auth/core/system_roster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "quorix/auth/exceptions.h"
#include "quorix/core/files.h"
#include "quorix/testing/processes.h"

namespace quorix::auth::core::system_roster {
namespace {

namespace fs = std::filesystem;
namespace files = quorix::core::files;
using quorix::auth::exceptions::SystemNotFoundError;

// lstat does not follow links; masking with 07777 keeps the permission and special bits only.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

Json sys(const std::string& alias, const std::string& key = "k") {
  return Json{
      {"alias", alias}, {"system_key", key}, {"url", "https://" + alias}, {"token_endpoint", "/t"}};
}

std::vector<std::string> aliases(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const Json& r : records) out.push_back(r["alias"].get<std::string>());
  return out;
}

class RosterTest : public ::testing::Test {
 protected:
  // The default roster folder is derived from HOME, so HOME is pointed at the temporary home and
  // restored afterwards.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  void write(const std::string& text) { files::write_file(dir_.path() / "systems.json", text); }
  std::string file() { return files::read_file(dir_.path() / "systems.json"); }
  Json stored() { return quorix::core::json::parse(file()); }

  files::TempDir home_, dir_;
  // nullopt when HOME was unset, so TearDown unsets it again rather than leaving the temporary
  // path.
  std::optional<std::string> old_home_;
};

TEST_F(RosterTest, EmptyRegistry) {
  SystemRoster r(dir_.path());
  EXPECT_TRUE(r.list_all().empty());
  try {
    r.get("zem");
    FAIL();
  } catch (const SystemNotFoundError& e) {
    EXPECT_STREQ(e.what(), "系统 'zem' 未注册");
  }
  // Reading never creates the file.
  EXPECT_FALSE(fs::exists(dir_.path() / "systems.json"));
}

TEST_F(RosterTest, MergesStoredOverBuiltIn) {
  // The second built-in "a" replaces the first in place, and of the two stored "b" records the
  // later one wins, so the order is a, b, c.
  SystemRoster r(dir_.path(), std::vector<Json>{sys("a"), sys("b"), sys("a", "later")});
  write(R"([{"alias": "b", "system_key": "stored-b"}, {"alias": "c"},
            {"alias": "b", "system_key": "stored-b2"}])");
  auto all = r.list_all();
  EXPECT_EQ(aliases(all), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(all[0]["system_key"], "later");
  EXPECT_EQ(all[1]["system_key"], "stored-b2");
  EXPECT_EQ(r.get("b")["system_key"], "stored-b2");
  EXPECT_EQ(r.get("a"), sys("a", "later"));
}

TEST_F(RosterTest, AddLocalWritesPrivatePrettyFileAndMovesToEnd) {
  SystemRoster r(dir_.path(), std::vector<Json>{sys("zem")});
  r.add_local("x", "xk", "https://x/");
  // Two-space pretty printing in insertion order, with the default token endpoint filled in.
  EXPECT_EQ(file(),
            "[\n  {\n    \"alias\": \"x\",\n    \"system_key\": \"xk\",\n    \"url\": "
            "\"https://x/\",\n    \"token_endpoint\": \"/api/auth/cli-token\",\n    "
            "\"source\": \"local\"\n  }\n]");
  EXPECT_EQ(mode_of(dir_.path() / "systems.json"), 0600);
  // Stores "y" as a zem_sync record; the add_local of "y" below then drops it and appends a local
  // one.
  r.sync_from_zem({Json{{"alias", "y"}}});
  r.add_local("x", "xk2", "https://x2", "/other");
  r.add_local("y", "yk", "https://y");  // a synced record becomes local
  Json s = stored();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["alias"], "x");
  EXPECT_EQ(s[0]["token_endpoint"], "/other");
  EXPECT_EQ(s[1]["alias"], "y");
  EXPECT_EQ(s[1]["source"], "local");
  // A local record with a built-in alias takes the built-in's place, cannot be removed,
  // and survives a sync.
  r.add_local("zem", "zk", "https://local-zem");
  EXPECT_EQ(r.get("zem")["url"], "https://local-zem");
  // "zem" comes first because built-in aliases lead even when a stored record overrides them.
  EXPECT_EQ(aliases(r.list_all()), (std::vector<std::string>{"zem", "x", "y"}));
  EXPECT_THROW(r.remove("zem"), SystemNotFoundError);
  // The stored local "zem" is not a zem_sync record, so it is kept and the incoming item is
  // skipped.
  r.sync_from_zem({Json{{"alias", "zem"}, {"url", "https://synced"}}});
  EXPECT_EQ(r.get("zem")["url"], "https://local-zem");
}

TEST_F(RosterTest, Remove) {
  SystemRoster r(dir_.path(), std::vector<Json>{sys("zem")});
  try {
    r.remove("zem");
    FAIL();
  } catch (const SystemNotFoundError& e) {
    EXPECT_STREQ(e.what(), "内置系统 'zem' 不可删除");
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "systems.json"));
  // Removing an unknown alias still writes the file, here as an empty array.
  r.remove("nothing");
  EXPECT_EQ(file(), "[]");
  write(R"([{"alias": "a", "source": "local"}, {"alias": "a", "source": "zem_sync"},
            {"alias": "b"}])");
  // Both "a" records go, whatever their source.
  r.remove("a");
  EXPECT_EQ(stored(), Json::parse(R"([{"alias": "b"}])"));
}

TEST_F(RosterTest, SyncFromZem) {
  SystemRoster r(dir_.path(), std::vector<Json>{sys("brask")});
  // Only "old" is a zem_sync record, so "mine", "other" and "bare" survive.
  write(R"([{"alias": "old", "source": "zem_sync"}, {"alias": "mine", "source": "local"},
            {"alias": "other", "source": "manual"}, {"alias": "bare"}])");
  // The first "n1" wins over the second, "mine" is skipped for the kept local record, and "brask"
  // becomes a stored record shadowing the built-in.
  const std::vector<Json> incoming = {
      Json{{"source", "x"}, {"alias", "n1"}, {"url", "u1"}},
      Json{{"alias", "n1"}, {"url", "second"}},
      Json{{"alias", "mine"}, {"url", "ignored"}},
      Json{{"alias", "brask"}, {"url", "synced-brask"}},
  };
  r.sync_from_zem(incoming);
  EXPECT_EQ(stored(), Json::parse(R"([
      {"alias": "mine", "source": "local"}, {"alias": "other", "source": "manual"},
      {"alias": "bare"}, {"source": "zem_sync", "alias": "n1", "url": "u1"},
      {"alias": "brask", "url": "synced-brask", "source": "zem_sync"}])"));
  EXPECT_EQ(incoming[0]["source"], "x");  // the caller's items are not changed
  // The synced "brask" takes the built-in's first place.
  EXPECT_EQ(r.list_all()[0]["url"], "synced-brask");
  // An empty sync drops every zem_sync record, so "brask" falls back to its built-in record.
  r.sync_from_zem({});
  EXPECT_EQ(aliases(r.list_all()), (std::vector<std::string>{"brask", "mine", "other", "bare"}));
}

TEST_F(RosterTest, BadFilesFailAndStayUntouched) {
  SystemRoster r(dir_.path());
  // Each text fails either at parsing or at the array and alias checks; the unchanged file shows
  // that no operation wrote anything.
  for (const std::string text : {"null", "{}", "[1]", "[{\"url\": \"x\"}]", "not json"}) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_ANY_THROW(r.list_all());
    EXPECT_ANY_THROW(r.get("a"));
    EXPECT_ANY_THROW(r.add_local("a", "k", "u"));
    EXPECT_ANY_THROW(r.remove("a"));
    EXPECT_ANY_THROW(r.sync_from_zem({}));
    EXPECT_EQ(file(), text);
  }
  write("[]");
  // The second item lacks an alias, so the checking pass throws KeyError before the save.
  EXPECT_THROW(r.sync_from_zem({Json{{"alias", "ok"}}, Json{{"url", "no alias"}}}),
               quorix::KeyError);
  // An array item is not an object, so alias_of throws TypeError.
  EXPECT_THROW(r.sync_from_zem({Json::array()}), quorix::TypeError);
  EXPECT_EQ(file(), "[]");
}

// A registry that cannot even be looked at fails every reading operation; it is never
// taken for a missing one (which would show the built-in systems alone).
TEST_F(RosterTest, FileThatCannotBeCheckedIsNotTakenForMissing) {
  const fs::path folder = dir_.path() / "private";
  SystemRoster r(folder, std::vector<Json>{sys("zem")});
  r.add_local("mine", "k", "u");
  // With mode 0 the folder cannot be searched, so stat on the file fails with a permission error
  // instead of ENOENT.
  ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
  // In a child that is not root (root passes every permission check).
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A root child switches to another user and group id, exiting with 3 if either call fails.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // Exit codes: 0 means PermissionError, 1 means no exception, 2 means some other exception.
    int rc = 0;
    try {
      r.list_all();
      rc = 1;
    } catch (const quorix::PermissionError&) {
    } catch (...) {
      rc = 2;
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(folder.c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(aliases(r.list_all()), (std::vector<std::string>{"zem", "mine"}));
}

TEST_F(RosterTest, FolderModesAndConfigDir) {
  const fs::path config = home_.path() / ".config" / "quorix";
  files::make_dirs(config, 0755);
  files::set_mode(config, 0755);
  // The default roster leaves the configuration folder's existing 0755 mode alone.
  SystemRoster none;
  EXPECT_EQ(none.path(), config / "systems.json");
  EXPECT_EQ(mode_of(config), 0755);
  // A given empty path resolves to the same folder but forces its mode to 0700.
  SystemRoster empty(fs::path(""));
  EXPECT_EQ(empty.path(), config / "systems.json");
  EXPECT_EQ(mode_of(config), 0700);
  const fs::path nested = dir_.path() / "a" / "b";
  SystemRoster given(nested);
  EXPECT_EQ(mode_of(nested), 0700);
  files::write_new_file(dir_.path() / "file", "x");
  try {
    SystemRoster(dir_.path() / "file");
    ADD_FAILURE() << "a file was taken for the folder";
  } catch (const quorix::OSError& e) {
    EXPECT_EQ(e.code(), EEXIST);
  }
  // A built-in record without an alias throws at construction.
  EXPECT_THROW(SystemRoster(dir_.path(), std::vector<Json>{Json{{"url", "x"}}}), quorix::KeyError);
}

TEST_F(RosterTest, LinkedFolderIsFollowedAndNewParentsAreOrdinary) {
  // Umask 022 lets newly created parent folders come out at 0755.
  const mode_t old_mask = ::umask(022);
  const fs::path real = dir_.path() / "dotfiles" / "quorix";
  fs::create_directories(real);
  fs::permissions(real, fs::perms(0755));
  fs::create_directories(home_.path() / ".config");
  fs::create_symlink(real, home_.path() / ".config" / "quorix");
  // Both rosters reach the real folder through the link: its mode becomes 0700 and the link itself
  // stays in place.
  SystemRoster(fs::path("")).add_local("a", "k", "u");
  SystemRoster().add_local("b", "k", "u");
  EXPECT_EQ(mode_of(real), 0700);
  EXPECT_TRUE(fs::is_symlink(home_.path() / ".config" / "quorix"));
  EXPECT_EQ(aliases(SystemRoster(real).list_all()), (std::vector<std::string>{"a", "b"}));

  // Only the roster folder "q" is set to 0700; its new parent "p" keeps the ordinary mode.
  SystemRoster(dir_.path() / "p" / "q");
  EXPECT_EQ(mode_of(dir_.path() / "p"), 0755);
  EXPECT_EQ(mode_of(dir_.path() / "p" / "q"), 0700);
  ::umask(old_mask);
}

TEST_F(RosterTest, ChangesFromSeveralProcessesAreAllKept) {
  // Named like a writer's temporary file, so the next change under the lock removes it.
  files::write_new_file(dir_.path() / ".systems.json.00ff00ff.tmp", "[]");
  constexpr int kProcesses = 4, kEach = 12;
  // Four processes each add 12 aliases and remove one, so exactly 44 records remain only if no
  // update was lost between them.
  EXPECT_TRUE(quorix::testing::in_processes(kProcesses, [&](int p) {
    SystemRoster roster(dir_.path());
    for (int i = 0; i < kEach; ++i) {
      roster.add_local("p" + std::to_string(p) + "-" + std::to_string(i), "k", "u");
    }
    roster.remove("p" + std::to_string(p) + "-0");
  }));
  EXPECT_EQ(SystemRoster(dir_.path()).list_all().size(),
            static_cast<std::size_t>(kProcesses * (kEach - 1)));
  EXPECT_FALSE(fs::exists(dir_.path() / ".systems.json.00ff00ff.tmp"));
}

}  // namespace
}  // namespace quorix::auth::core::system_roster
