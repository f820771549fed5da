/*
 * Exercises MCPMemberRoll against real folders inside a temporary HOME: key form and
 * normalisation, folder modes under any umask and through links, the exact registry text, failures
 * on missing, broken or oddly shaped registries, folder removal that never follows links, and
 * several processes writing at once. The fixture points HOME at a fresh TempDir before each test,
 * so a roll built without a folder lands inside it, and restores or unsets HOME afterwards. The
 * helpers read modes with lstat and read or overwrite files byte for byte, so tests can plant
 * hand-written registry text and then check exactly what a write left.
 */
#include "quorix/mcp/member_roll.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/testing/processes.h"

namespace quorix::mcp::member_roll {
namespace {

namespace fs = std::filesystem;

// lstat reports a link itself rather than its target. Masking with 07777 keeps the permission,
// setuid, setgid and sticky bits, so a 0700 check fails if any extra bit is set.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates first, so planting shorter text such as "" or "[{" leaves nothing of an earlier,
// longer registry behind.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class MemberRollTest : public ::testing::Test {
 protected:
  // The roll's default folder is derived from HOME (test ConstructionMakesFoldersButNoFiles
  // expects ~/.config/quorix), so HOME must point into the temporary folder before any roll is
  // built.
  void SetUp() override {
    const char* old = std::getenv("HOME");
    if (old) old_home_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_home_)
      ::setenv("HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  // Not created here; building a roll on it creates it.
  fs::path dir() const { return home_.path() / "reg"; }

  core::files::TempDir home_;
  std::optional<std::string> old_home_;
};

TEST(MemberRollKeys, GeneratedKeyForm) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    std::string key = generate_api_key();
    // 43 is the 11-character prefix plus the 32 random characters.
    ASSERT_EQ(key.size(), 43u);
    EXPECT_TRUE(std::regex_match(key, std::regex("quorix-mcp-[A-Za-z0-9]{32}"))) << key;
    keys.insert(key);
  }
  // Fifty distinct keys out of 62^32 possibilities; any repeat would point to a broken random
  // source.
  EXPECT_EQ(keys.size(), 50u);
}

// Traced: " bEaReR    k1  " trims to "bEaReR    k1", loses "bEaReR " and trims again to "k1".
// "Bearerk1" and "Bearer\tk1" lack the one blank the prefix needs, "  Bearer  " trims to "Bearer",
// which no longer ends in a blank, and in "Bearer Bearer k1" only the first prefix goes.
TEST(MemberRollKeys, NormaliseAndHash) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"  k1 \n", "k1"},
      {"Bearer k1", "k1"},
      {" bEaReR    k1  ", "k1"},
      {"Bearerk1", "Bearerk1"},
      {"bearer", "bearer"},
      {"  Bearer  ", "Bearer"},
      {"Bearer Bearer k1", "Bearer k1"},
      {"Bearer\tk1", "Bearer\tk1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MCPMemberRoll::normalize_api_key(c.raw), c.want) << c.raw;
  }
  EXPECT_EQ(MCPMemberRoll::hash_api_key("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Hashing does not normalise.
  EXPECT_NE(MCPMemberRoll::hash_api_key(" abc"), MCPMemberRoll::hash_api_key("abc"));
}

// Construction makes the folder and users/ but neither file; the lock file appears only once a
// writer runs.
TEST_F(MemberRollTest, ConstructionMakesFoldersButNoFiles) {
  MCPMemberRoll roll(dir());
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(mode_of(dir() / "users"), 0700u);
  EXPECT_FALSE(fs::exists(roll.path()));
  EXPECT_FALSE(fs::exists(roll.lock_path()));
  EXPECT_EQ(roll.path(), dir() / "mcp_users.json");
  EXPECT_EQ(roll.lock_path(), dir() / ".mcp_users.lock");

  // Absent or empty folder: the configuration directory.
  MCPMemberRoll defaults;
  EXPECT_EQ(defaults.base_dir(), home_.path() / ".config" / "quorix");
  // An empty path counts as absent and falls back to the same configuration folder.
  EXPECT_EQ(MCPMemberRoll(fs::path()).base_dir(), defaults.base_dir());
}

TEST_F(MemberRollTest, AddVerifyRotateRemove) {
  MCPMemberRoll roll(dir());
  Json added = roll.add_user("运营团队 A");
  std::vector<std::string> keys;
  // Iterating items() checks that the reply keeps its fields in the documented order.
  for (auto& [k, v] : added.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "api_key", "description", "created_at",
                                            "credential_dir"}));
  const std::string id = added["user_id"];
  const std::string key = added["api_key"];
  // Ids are "u_" plus eight lower-case hex digits; created_at is UTC with an optional microsecond
  // part.
  EXPECT_TRUE(std::regex_match(id, std::regex("u_[0-9a-f]{8}")));
  EXPECT_TRUE(std::regex_match(added["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  EXPECT_EQ(added["credential_dir"], (dir() / "users" / id).string());
  EXPECT_EQ(mode_of(dir() / "users" / id), 0700u);
  EXPECT_EQ(mode_of(roll.path()), 0600u);
  EXPECT_TRUE(fs::exists(roll.lock_path()));

  // The file holds the hash only, the description as characters, and no temporary file.
  std::string text = slurp(roll.path());
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_NE(text.find(MCPMemberRoll::hash_api_key(key)), std::string::npos);
  EXPECT_NE(text.find("运营团队 A"), std::string::npos);
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
  // Only the registry, the lock file and users/ may remain, so a write leaves no temporary file
  // beside them.
  for (const auto& e : fs::directory_iterator(dir())) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "mcp_users.json" || name == ".mcp_users.lock" || name == "users") << name;
  }

  MCPUser want{id, "运营团队 A", added["created_at"], dir() / "users" / id};
  // Plain, bearer-prefixed and padded forms all normalise to the same key and hence the same hash.
  for (const std::string& presented : {key, "Bearer " + key, "  " + key + "\t"}) {
    EXPECT_EQ(roll.verify_api_key(presented), want) << presented;
  }
  std::string flipped = key;
  flipped.back() = std::islower(flipped.back()) ? 'A' : 'a';
  EXPECT_EQ(roll.verify_api_key(flipped), std::nullopt);
  // A blank key normalises to empty and is refused.
  EXPECT_EQ(roll.verify_api_key("   "), std::nullopt);
  EXPECT_EQ(roll.list_users(), std::vector<MCPUser>{want});
  EXPECT_EQ(want.to_dict().dump(), Json({{"user_id", id},
                                         {"description", "运营团队 A"},
                                         {"created_at", want.created_at},
                                         {"credential_dir", want.credential_dir.string()}})
                                       .dump());

  // A folder deleted by hand comes back on verification.
  fs::remove_all(dir() / "users" / id);
  // Verification recreates a folder deleted by hand, again with mode 0700.
  ASSERT_TRUE(roll.verify_api_key(key));
  EXPECT_EQ(mode_of(dir() / "users" / id), 0700u);

  Json rotated = roll.rotate_api_key(id);
  const std::string key2 = rotated["api_key"];
  EXPECT_EQ(roll.verify_api_key(key), std::nullopt);
  EXPECT_EQ(roll.verify_api_key(key2), want);
  // The stored record has api_key_hash instead of api_key, no credential_dir, and rotated_at added
  // after created_at.
  Json record = Json::parse(slurp(roll.path()))[0];
  std::vector<std::string> order;
  for (auto& [k, v] : record.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"user_id", "api_key_hash", "description", "created_at",
                                             "rotated_at"}));
  EXPECT_EQ(record["rotated_at"], rotated["rotated_at"]);
  // A second rotation overwrites rotated_at in place, so the record keeps five fields and
  // rotated_at stays last.
  roll.rotate_api_key(id);
  record = Json::parse(slurp(roll.path()))[0];
  EXPECT_EQ(record.back(), record["rotated_at"]);
  EXPECT_EQ(record.size(), 5u);

  std::ofstream(dir() / "users" / id / "credentials.bin") << "x";
  EXPECT_TRUE(roll.remove_user(id));
  EXPECT_FALSE(fs::exists(dir() / "users" / id));
  EXPECT_FALSE(roll.remove_user(id));
  // With its last record removed the registry is written as the literal text "[]".
  EXPECT_EQ(slurp(roll.path()), "[]");
}

// An unknown id must not trigger a write: both the text and the modification time stay as they
// were.
TEST_F(MemberRollTest, UnknownIdChangesNothing) {
  MCPMemberRoll roll(dir());
  roll.add_user("a");
  std::string before = slurp(roll.path());
  auto mtime = fs::last_write_time(roll.path());
  try {
    roll.rotate_api_key("u_nothere");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "未找到 MCP 用户: u_nothere");
  }
  EXPECT_FALSE(roll.remove_user("u_nothere"));
  EXPECT_EQ(slurp(roll.path()), before);
  EXPECT_EQ(fs::last_write_time(roll.path()), mtime);
}

// A missing registry reads as empty and none of these calls creates the file.
TEST_F(MemberRollTest, MissingAndBrokenRegistry) {
  MCPMemberRoll roll(dir());
  EXPECT_TRUE(roll.list_users().empty());
  EXPECT_EQ(roll.verify_api_key("k"), std::nullopt);
  EXPECT_FALSE(roll.remove_user("u_1"));
  EXPECT_THROW(roll.rotate_api_key("u_1"), ValueError);
  EXPECT_FALSE(fs::exists(roll.path()));

  // "{}" is valid JSON but not an array; "" and "[{" fail to parse. Each message is the prefix
  // followed by the registry path.
  struct Case {
    std::string text, prefix;
  } cases[] = {{"{}", "MCP 用户注册表必须是数组: "},
               {"", "MCP 用户注册表 JSON 损坏: "},
               {"[{", "MCP 用户注册表 JSON 损坏: "}};
  for (const Case& c : cases) {
    spit(roll.path(), c.text);
    // The writers add_user and remove_user fail the same way as the readers, before anything is
    // written, which the check on the unchanged text confirms.
    for (auto op : std::vector<std::function<void()>>{
             [&] { roll.list_users(); }, [&] { roll.verify_api_key("k"); },
             [&] { roll.add_user(); }, [&] { roll.remove_user("u"); }}) {
      try {
        op();
        ADD_FAILURE() << c.text;
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.prefix + roll.path().string());
      }
    }
    EXPECT_EQ(slurp(roll.path()), c.text);
    // An absent or empty key is refused before the registry is read.
    EXPECT_EQ(roll.verify_api_key(std::nullopt), std::nullopt);
    EXPECT_EQ(roll.verify_api_key(""), std::nullopt);
  }
}

// Hand-written records: a duplicate id, unknown fields, keys in an unusual order, and a record
// without a description.
TEST_F(MemberRollTest, HandEditedRecordsKeptAsWritten) {
  MCPMemberRoll roll(dir());
  spit(roll.path(), R"([
  {"extra": 1, "user_id": "u_dup", "api_key_hash": "x"},
  {"user_id": "u_dup", "api_key_hash": "y"},
  {"user_id": "u_other", "zzz": [1, 2]}
])");
  // Rotation rewrites only the first record with that id; the second keeps hash "y" and gains no
  // rotated_at.
  Json rotated = roll.rotate_api_key("u_dup");
  Json users = Json::parse(slurp(roll.path()));
  // Fields are kept in their written order, so "extra" stays first, and unknown fields such as
  // "zzz" survive the rewrite.
  EXPECT_EQ(users[0].begin().key(), "extra");
  EXPECT_NE(users[0]["api_key_hash"], "x");
  EXPECT_EQ(users[1]["api_key_hash"], "y");
  EXPECT_FALSE(users[1].contains("rotated_at"));
  EXPECT_EQ(users[2]["zzz"], Json({1, 2}));
  EXPECT_EQ(roll.verify_api_key(rotated["api_key"].get<std::string>())->user_id, "u_dup");

  // Removal drops both records with the id, leaving only u_other; its missing description lists as
  // "".
  EXPECT_TRUE(roll.remove_user("u_dup"));
  users = Json::parse(slurp(roll.path()));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["user_id"], "u_other");
  EXPECT_EQ(roll.list_users()[0].description, "");
}

TEST_F(MemberRollTest, RegistryFileLayoutAndFailedSave) {
  MCPMemberRoll roll(dir());
  // Checks the exact registry text: two-space indent, non-ASCII kept as characters, empty object
  // written as {}, and no trailing newline.
  roll._save(Json::parse(R"([{"user_id": "u_1", "description": "中文", "n": [1, {}], "e": {}}])"));
  EXPECT_EQ(slurp(roll.path()),
            "[\n  {\n    \"user_id\": \"u_1\",\n    \"description\": \"中文\",\n    \"n\": [\n"
            "      1,\n      {}\n    ],\n    \"e\": {}\n  }\n]");
  EXPECT_EQ(mode_of(roll.path()), 0600u);
  // Saving anything other than an array raises TypeError.
  EXPECT_THROW(roll._save(Json::object()), TypeError);

  // A save that cannot replace the registry leaves no temporary file behind.
  fs::remove(roll.path());
  // A non-empty folder at the registry path makes the final replacement fail with OSError; the
  // loop then checks that no mcp_users.tmp- file is left.
  fs::create_directories(roll.path() / "blocker");
  EXPECT_THROW(roll._save(Json::array()), OSError);
  for (const auto& e : fs::directory_iterator(dir())) {
    EXPECT_EQ(e.path().filename().string().find("mcp_users.tmp-"), std::string::npos);
  }
}

TEST_F(MemberRollTest, RecordsOfTheWrongShape) {
  MCPMemberRoll roll(dir());
  const std::string hash = MCPMemberRoll::hash_api_key("k");
  // A record that is not an object makes both listing and verification throw.
  spit(roll.path(), "[1]");
  EXPECT_ANY_THROW(roll.list_users());
  EXPECT_ANY_THROW(roll.verify_api_key("k"));

  // A record without user_id raises KeyError once its hash matches; with a non-matching key
  // verification returns nullopt, so the id is read only for a match.
  spit(roll.path(), R"([{"api_key_hash": ")" + hash + R"("}])");
  EXPECT_THROW(roll.list_users(), KeyError);
  EXPECT_THROW(roll.verify_api_key("k"), KeyError);
  EXPECT_EQ(roll.verify_api_key("other"), std::nullopt);

  // A user id that is not text: listing refuses it, verification takes its text form.
  spit(roll.path(), R"([{"user_id": 7, "api_key_hash": ")" + hash + R"("}])");
  EXPECT_THROW(roll.list_users(), TypeError);
  auto user = roll.verify_api_key("k");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->user_id, "7");
  EXPECT_TRUE(fs::is_directory(dir() / "users" / "7"));
}

TEST_F(MemberRollTest, CredentialDirRefusesWhatIsNotOneFolder) {
  MCPMemberRoll roll(dir());
  EXPECT_EQ(roll.credential_dir("u_0123abcd"), dir() / "users" / "u_0123abcd");
  // Each is refused: empty, dot names, parent steps, either slash, absolute paths, a drive-like
  // "C:" prefix, and a trailing separator.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "/etc", "C:evil", "x/"}) {
    EXPECT_THROW(roll.credential_dir(bad), ValueError) << bad;
  }
}

TEST_F(MemberRollTest, RemoveKeepsOrDeletesFolderWithoutFollowingLinks) {
  MCPMemberRoll roll(dir());
  fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "precious") << "p";

  std::string a = roll.add_user("a")["user_id"];
  fs::path da = roll.credential_dir(a);
  fs::create_directories(da / "nested" / "deeper");
  std::ofstream(da / ".hidden") << "h";
  std::ofstream(da / "nested" / "deeper" / "f") << "f";
  // A link to a folder outside, placed deep inside the user's folder, is removed as a link; the
  // outside file survives.
  fs::create_directory_symlink(outside, da / "nested" / "link");
  EXPECT_TRUE(roll.remove_user(a));
  EXPECT_FALSE(fs::exists(fs::symlink_status(da)));
  EXPECT_TRUE(fs::exists(outside / "precious"));

  std::string b = roll.add_user("b")["user_id"];
  std::ofstream(roll.credential_dir(b) / "credentials.bin") << "c";
  // With keep_credentials the record goes but the folder and its file stay.
  EXPECT_TRUE(roll.remove_user(b, {.keep_credentials = true}));
  EXPECT_TRUE(fs::exists(roll.credential_dir(b) / "credentials.bin"));
  EXPECT_TRUE(roll.list_users().empty());
}

TEST_F(MemberRollTest, RemoveDeletesOnlyFilesAndLinks) {
  MCPMemberRoll roll(dir());
  const std::string id = roll.add_user()["user_id"];
  const fs::path d = roll.credential_dir(id);
  fs::create_directories(d / "sub");
  std::ofstream(d / "credentials.bin") << "c";
  std::ofstream(d / "sub" / "f") << "f";
  fs::create_symlink("/nonexistent-target", d / "dangling");
  // A FIFO and a bound Unix socket are entries that removal does not delete.
  ASSERT_EQ(::mkfifo((d / "sub" / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (d / "s").string();
  // bind needs the path to fit in sun_path including its terminating zero, hence the strict bound.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);

  // The record goes; the FIFO and the socket stay, so the folder does.
  EXPECT_THROW(roll.remove_user(id), OSError);
  EXPECT_TRUE(roll.list_users().empty());
  EXPECT_FALSE(fs::exists(d / "credentials.bin"));
  EXPECT_FALSE(fs::exists(d / "sub" / "f"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "dangling")));
  EXPECT_TRUE(fs::is_fifo(d / "sub" / "fifo"));
  EXPECT_TRUE(fs::is_socket(d / "s"));
}

TEST_F(MemberRollTest, FoldersArePrivateWhateverTheUmaskAndLinksAreFollowed) {
  // With umask 0 a plain new folder gets 0777, as ~/.config shows, while the registry folder and
  // users/ still come out 0700.
  const mode_t old_mask = ::umask(0);
  MCPMemberRoll defaults;  // ~/.config/quorix made here
  EXPECT_EQ(mode_of(home_.path() / ".config" / "quorix"), 0700u);
  EXPECT_EQ(mode_of(home_.path() / ".config"), 0777u);  // an ordinary new folder
  EXPECT_EQ(mode_of(defaults.users_dir()), 0700u);
  ::umask(old_mask);

  // The registry folder and users/ kept elsewhere and linked in.
  const fs::path real = home_.path() / "dotfiles";
  // The registry folder is a link to a folder elsewhere whose users/ starts as 0755; construction
  // narrows it to 0700 through the link.
  fs::create_directories(real / "reg" / "users");
  fs::permissions(real / "reg" / "users", fs::perms(0755));
  fs::create_symlink(real / "reg", dir());
  MCPMemberRoll roll(dir());
  EXPECT_EQ(mode_of(real / "reg" / "users"), 0700u);
  const fs::path moved = home_.path() / "elsewhere";
  fs::create_directories(moved);
  fs::permissions(moved, fs::perms(0755));
  const std::string id = roll.add_user()["user_id"];
  // The credential folder is replaced by a link to another 0755 folder; after rotation and
  // verification that target has 0700.
  fs::remove(roll.credential_dir(id));
  fs::create_symlink(moved, roll.credential_dir(id));
  const std::string key = roll.rotate_api_key(id)["api_key"];
  ASSERT_TRUE(roll.verify_api_key(key));
  EXPECT_EQ(mode_of(moved), 0700u);
  // Removing the user removes the link, never the folder behind it.
  std::ofstream(moved / "keep") << "k";
  // Removal deletes the link but not the folder it points to or its contents.
  EXPECT_TRUE(roll.remove_user(id));
  EXPECT_FALSE(fs::exists(fs::symlink_status(roll.credential_dir(id))));
  EXPECT_TRUE(fs::exists(moved / "keep"));
}

TEST_F(MemberRollTest, LeftoverTemporariesGoWithTheNextWrite) {
  MCPMemberRoll roll(dir());
  // A leftover temporary file is cleared by the next write, while a folder with the same kind of
  // name stays.
  std::ofstream(dir() / "mcp_users.tmp-12345") << "[";
  fs::create_directories(dir() / "mcp_users.tmp-folder");
  roll.add_user();
  EXPECT_FALSE(fs::exists(dir() / "mcp_users.tmp-12345"));
  EXPECT_TRUE(fs::is_directory(dir() / "mcp_users.tmp-folder"));
}

// Several processes add and remove users at once: every change lands, the file stays a
// valid registry throughout, and no user is lost.
TEST_F(MemberRollTest, ConcurrentWritersInSeveralProcessesLoseNoUser) {
  MCPMemberRoll roll(dir());
  // Users that the children remove, each child its own.
  constexpr int kProcs = 6;
  constexpr int kAdds = 12;
  std::vector<std::string> doomed;
  for (int i = 0; i < kProcs; ++i) doomed.push_back(roll.add_user("doomed")["user_id"]);

  fs::path results = home_.path() / "results";
  fs::create_directories(results);
  EXPECT_TRUE(quorix::testing::in_processes(kProcs, [&](int p) {
    MCPMemberRoll mine(dir());
    std::ofstream out(results / std::to_string(p));
    for (int i = 0; i < kAdds; ++i) {
      Json added = mine.add_user("p" + std::to_string(p));
      // Each child records its ids and plain keys in its own file so the parent can later check
      // that every key verifies to its id.
      out << added["user_id"].get<std::string>() << " " << added["api_key"].get<std::string>()
          << "\n";
      // A reader never meets a half-written registry.
      mine.list_users();
      if (i == kAdds / 2 && !mine.remove_user(doomed[p])) throw std::runtime_error("not removed");
    }
  }));

  std::vector<MCPUser> users = roll.list_users();
  EXPECT_EQ(users.size(), static_cast<std::size_t>(kProcs * kAdds));
  std::set<std::string> ids;
  for (const MCPUser& u : users) ids.insert(u.user_id);
  for (const std::string& d : doomed) EXPECT_FALSE(ids.count(d));
  for (int p = 0; p < kProcs; ++p) {
    std::ifstream in(results / std::to_string(p));
    std::string id, key;
    int n = 0;
    while (in >> id >> key) {
      ++n;
      EXPECT_TRUE(ids.count(id)) << id;
      // Every key from every child must verify to the id it was issued with, so no record was lost
      // or mixed up by a concurrent write.
      auto user = roll.verify_api_key(key);
      ASSERT_TRUE(user);
      EXPECT_EQ(user->user_id, id);
    }
    EXPECT_EQ(n, kAdds);
  }
}

}  // namespace
}  // namespace quorix::mcp::member_roll
