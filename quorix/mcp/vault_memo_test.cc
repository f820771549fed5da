/*
 * Tests of McpVaultMemo and its per-folder table, each run with HOME set to a fresh temporary
 * folder and the D-Bus session address aimed at a socket that does not exist. Each test writes
 * credentials through SecretVault, either with save_session and save_token or by handing _save a
 * whole raw document, then reads them back through a memo. The tests check that store changes
 * reach a memo only at a reload, that expired or undated tokens leave memory but not the store,
 * which stored kinds raise TypeError, that a failed reload keeps the old content, and how the
 * table keys folders by path text under concurrent use.
 */
#include "quorix/mcp/vault_memo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "quorix/auth/storage/secret_vault.h"
#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/core/timefmt.h"

namespace quorix::mcp::vault_memo {
namespace {

namespace fs = std::filesystem;
using auth::storage::secret_vault::SecretVault;

// Expiry text for save_session and raw token entries: the UTC ISO form of now plus `delta`, cut to
// microseconds; a negative delta gives a time already past.
std::string iso_in(std::chrono::seconds delta) {
  return core::timefmt::utc_iso(
      std::chrono::time_point_cast<std::chrono::microseconds>(core::timefmt::Clock::now() + delta));
}

class VaultMemoTest : public ::testing::Test {
 protected:
  // Records each variable's prior value, or nullopt when it was unset, so TearDown can restore it
  // or unset it exactly.
  void SetUp() override {
    for (const char* name : {"HOME", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    // No credential-store service here: the default folder falls back to its file at once.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // A path under the temporary home; nothing here creates it.
  fs::path folder(const std::string& name) const { return home_.path() / name; }

  core::files::TempDir home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(VaultMemoTest, ReadsFromMemoryUntilReloaded) {
  fs::path dir = folder("user-a");
  SecretVault store(dir);
  store.save_session("sess-1", "a@example.com", iso_in(std::chrono::hours(1)));
  store.save_token("zem", "jwt-zem", 3600);
  store.save_token("erp", "jwt-erp", 3600);

  McpVaultMemo memo(dir);
  EXPECT_EQ(memo.get_session_id(), "sess-1");
  EXPECT_EQ(memo.get_email(), "a@example.com");
  EXPECT_TRUE(memo.is_authenticated());
  EXPECT_EQ(memo.get_jwt(), "jwt-zem");
  EXPECT_EQ(memo.get_jwt("erp"), "jwt-erp");
  EXPECT_EQ(memo.get_jwt("other"), std::nullopt);
  // list_tokens follows the order in which the tokens were saved, zem before erp.
  EXPECT_EQ(memo.list_tokens(), (std::vector<std::string>{"zem", "erp"}));

  // A change of the store reaches the cache only at a reload.
  store.save_session("sess-2", "b@example.com", iso_in(std::chrono::hours(1)));
  EXPECT_EQ(memo.get_session_id(), "sess-1");
  memo.invalidate();
  EXPECT_EQ(memo.get_session_id(), "sess-2");
}

TEST_F(VaultMemoTest, EmptyStoreAnswersAsAnEmptyDocument) {
  // The folder does not exist yet; loading an empty store answers like an empty document.
  McpVaultMemo memo(folder("empty"));
  EXPECT_EQ(memo.get_session_id(), std::nullopt);
  EXPECT_EQ(memo.get_email(), std::nullopt);
  EXPECT_EQ(memo.get_jwt(), std::nullopt);
  EXPECT_TRUE(memo.list_tokens().empty());
  EXPECT_FALSE(memo.is_authenticated());
  // Loading leaves the folder created with owner-only permissions (0700).
  EXPECT_EQ(fs::status(folder("empty")).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(VaultMemoTest, ExpiredAndUndatedTokensAreDroppedFromMemoryOnly) {
  fs::path dir = folder("tokens");
  SecretVault store(dir);
  Json tokens = Json::object();
  tokens["past"] = {{"jwt", "j1"}, {"expires_at", iso_in(-std::chrono::seconds(1))}};
  tokens["naive"] = {{"jwt", "j2"}, {"expires_at", "2999-01-01T00:00:00"}};
  tokens["naive_past"] = {{"jwt", "j3"}, {"expires_at", "2000-01-01 00:00"}};
  tokens["undated"] = {{"jwt", "j4"}};
  tokens["garbled"] = {{"jwt", "j5"}, {"expires_at", "tomorrow"}};
  tokens["empty_jwt"] = {{"jwt", ""}, {"expires_at", "2999-01-01T00:00:00+00:00"}};
  tokens["offset"] = {{"jwt", "j6"}, {"expires_at", "2999-01-01T08:00:00+08:00"}};
  tokens["empty"] = Json::object();
  store._save({{"tokens", tokens}});

  McpVaultMemo memo(dir);
  // The expected jwt, and whether the entry is still listed afterwards: an entry whose expiry is
  // past, missing or unparsable is dropped once read, while the entry with an empty jwt and the
  // empty entry stay listed and simply yield nullopt.
  struct Case {
    std::string system;
    std::optional<std::string> jwt;
    bool stays;
  } cases[] = {
      {"past", std::nullopt, false},
      {"naive", "j2", true},
      {"naive_past", std::nullopt, false},
      {"undated", std::nullopt, false},
      {"garbled", std::nullopt, false},
      {"empty_jwt", std::nullopt, true},
      {"offset", "j6", true},
      {"empty", std::nullopt, true},
  };
  // Each get_jwt runs before list_tokens, so `stays` checks the effect of that very read.
  for (const Case& c : cases) {
    EXPECT_EQ(memo.get_jwt(c.system), c.jwt) << c.system;
    auto listed = memo.list_tokens();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), c.system) != listed.end(), c.stays)
        << c.system;
  }
  // The store still holds every entry; a reload brings them back.
  EXPECT_EQ(store.load()->at("tokens").size(), tokens.size());
  // The reload restores the entries that were dropped from memory.
  memo.invalidate();
  EXPECT_EQ(memo.list_tokens().size(), tokens.size());
}

TEST_F(VaultMemoTest, SessionExpiry) {
  fs::path dir = folder("session");
  SecretVault store(dir);
  McpVaultMemo memo(dir);
  // Zero and empty session ids count as no session, and an empty or unparsable expiry gives false
  // rather than an error, unlike the numeric expiry of the next test, which throws.
  struct Case {
    Json session_id;
    Json expires;
    bool want;
  } cases[] = {
      {"s", iso_in(std::chrono::hours(1)), true},
      {"s", "2999-01-01T05:00:00+05:00", true},
      {"s", iso_in(-std::chrono::seconds(1)), false},
      {"", "2999-01-01T00:00:00+00:00", false},
      {0, "2999-01-01T00:00:00+00:00", false},
      {"s", "", false},
      {"s", "not a time", false},
  };
  for (const Case& c : cases) {
    // _save replaces the whole document, so each case starts clean, and invalidate makes the memo
    // see it.
    store._save({{"session_id", c.session_id}, {"session_expires_at", c.expires}});
    memo.invalidate();
    EXPECT_EQ(memo.is_authenticated(), c.want) << c.session_id << " " << c.expires;
  }
}

TEST_F(VaultMemoTest, ValuesOfTheWrongKindFail) {
  fs::path dir = folder("bad");
  SecretVault store(dir);
  McpVaultMemo memo(dir);
  // A null tokens value makes both get_jwt and list_tokens throw.
  store._save({{"session_id", 5}, {"email", Json::array()}, {"tokens", nullptr}});
  memo.invalidate();
  EXPECT_THROW(memo.get_session_id(), TypeError);
  EXPECT_THROW(memo.get_email(), TypeError);
  EXPECT_THROW(memo.get_jwt(), TypeError);
  EXPECT_THROW(memo.list_tokens(), TypeError);

  store._save({{"session_id", "s"},
               {"session_expires_at", 7},
               {"tokens",
                {{"zem", {{"jwt", 12}, {"expires_at", "2999-01-01T00:00:00+00:00"}}},
                 {"erp", {{"jwt", "j"}, {"expires_at", nullptr}}},
                 {"odd", "text"}}}});
  memo.invalidate();
  // A numeric session expiry throws even though the session id is valid text.
  EXPECT_THROW(memo.is_authenticated(), TypeError);
  EXPECT_THROW(memo.get_jwt("zem"), TypeError);
  EXPECT_THROW(memo.get_jwt("erp"), TypeError);
  EXPECT_THROW(memo.get_jwt("odd"), TypeError);
  // list_tokens reads only the keys, so malformed entries are still listed, and the failed get_jwt
  // calls above removed none of them.
  EXPECT_EQ(memo.list_tokens(), (std::vector<std::string>{"zem", "erp", "odd"}));
}

TEST_F(VaultMemoTest, FailedReloadKeepsThePreviousContent) {
  fs::path dir = folder("gone");
  SecretVault store(dir);
  store.save_session("s", "e@example.com", iso_in(std::chrono::hours(1)));
  McpVaultMemo memo(dir);
  // A regular file where the folder was makes reading the store fail.
  fs::remove_all(dir);
  std::ofstream(dir) << "a file where the folder was";
  // Reading the store fails now; the cache still answers.
  EXPECT_ANY_THROW(memo.invalidate());
  EXPECT_EQ(memo.get_session_id(), "s");
  // Making a cache on such a path fails and enters nothing.
  EXPECT_ANY_THROW(get_vault_memo(dir / "sub"));
}

TEST_F(VaultMemoTest, TableSharesOneCachePerFolderText) {
  fs::path dir = folder("shared");
  SecretVault store(dir);
  store.save_session("s1", "e", iso_in(std::chrono::hours(1)));

  // The table keys by the path's text: the same text yields the same object, a trailing slash
  // yields a second one.
  McpVaultMemo& a = get_vault_memo(dir);
  EXPECT_EQ(&get_vault_memo(fs::path(dir.string())), &a);
  McpVaultMemo& slash = get_vault_memo(fs::path(dir.string() + "/"));
  EXPECT_NE(&slash, &a);

  store.save_session("s2", "e", iso_in(std::chrono::hours(1)));
  // Only the cache keyed by `dir` reloads; the trailing-slash cache keeps the older session.
  invalidate_vault_memo(dir);
  EXPECT_EQ(a.get_session_id(), "s2");
  EXPECT_EQ(slash.get_session_id(), "s1");

  // A folder without a cache: nothing is made or read.
  invalidate_vault_memo(folder("never"));
  EXPECT_FALSE(fs::exists(folder("never")));

  // None and empty text name the default folder; one object for both.
  McpVaultMemo& def = get_vault_memo();
  EXPECT_EQ(&get_vault_memo(std::nullopt), &def);
  // An empty path shares the key of nullopt.
  EXPECT_EQ(&get_vault_memo(fs::path()), &def);
}

// Four threads share one table entry; each of the 200 rounds reads through get_vault_memo, and
// rounds 0, 50, 100 and 150 also reload it, so reads overlap reloads. `bad` counts any read that
// saw other values.
TEST_F(VaultMemoTest, ConcurrentReadersAndReloads) {
  fs::path dir = folder("busy");
  SecretVault store(dir);
  store.save_session("s", "e", iso_in(std::chrono::hours(1)));
  store.save_token("zem", "j", 3600);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        McpVaultMemo& memo = get_vault_memo(dir);
        if (memo.get_jwt() != "j" || memo.get_session_id() != "s") ++bad;
        if (i % 50 == 0) invalidate_vault_memo(dir);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quorix::mcp::vault_memo
