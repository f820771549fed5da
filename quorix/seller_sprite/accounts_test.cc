/*
 * Tests SellerSpriteAccount and SellerSpriteAccountProvider against settings records built by
 * hand. settings_with fills the pool, the account name and the single login, and config_error_of
 * turns the expected SellerSpriteConfigError into its message text. The cases cover which login
 * get_default picks: the named pool entry first, and the single login only when the pool is empty.
 * They also cover exact name matching, the key and type errors of broken pool entries, the public
 * listing, and loading the settings from the environment when none are given.
 */
#include "quorix/seller_sprite/accounts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/core/files.h"
#include "quorix/seller_sprite/domain/exceptions.h"
#include "quorix/testing/env_guard.h"

namespace quorix::seller_sprite::accounts {
namespace {

using config::SellerSpriteSettings;
using domain::exceptions::SellerSpriteConfigError;

Json J(const char* text) { return Json::parse(text); }

// Builds a pool entry with all three text keys that get_default reads; tests that need a missing
// key or a non-text value build the map with J instead.
Json entry(const char* name, const char* username, const char* password) {
  return Json{{"name", name}, {"username", username}, {"password", password}};
}

// The defaults are the account name "default" and an empty single login, so a test that passes
// only a pool never falls back to a usable single login.
SellerSpriteSettings settings_with(std::vector<Json> pool, std::string account_name = "default",
                                   std::string username = "", std::string password = "") {
  SellerSpriteSettings s;
  s.accounts = std::move(pool);
  s.account_name = std::move(account_name);
  s.username = std::move(username);
  s.password = std::move(password);
  return s;
}

// Returns the message of the SellerSpriteConfigError that get_default raises. A call that returns
// normally records a failure and yields an empty string, so the caller's equality check fails as
// well.
std::string config_error_of(const SellerSpriteAccountProvider& provider) {
  try {
    provider.get_default();
  } catch (const SellerSpriteConfigError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no SellerSpriteConfigError";
  return "";
}

TEST(SellerSpriteAccountTest, PublicSummaryNeverHoldsThePassword) {
  const SellerSpriteAccount account{"main", "m@x.cn", "s3cret"};
  const Json summary = account.to_public_dict();
  EXPECT_EQ(summary, J(R"({"name": "main", "username": "m@x.cn", "has_password": true})"));
  // Searches the serialized text as well as the map, so the password would be found even if it sat
  // under some other key.
  EXPECT_EQ(summary.dump().find("s3cret"), std::string::npos);
  // has_password depends only on whether the password is empty.
  EXPECT_EQ((SellerSpriteAccount{"a", "u", ""}.to_public_dict()["has_password"]), false);
  EXPECT_EQ(account, (SellerSpriteAccount{"main", "m@x.cn", "s3cret"}));
  EXPECT_NE(account, (SellerSpriteAccount{"main", "m@x.cn", "other"}));
}

TEST(GetDefaultTest, PicksTheNamedPoolEntry) {
  const std::vector<Json> pool = {entry("a", "ua", "pa"), entry("main", "um", "pm"),
                                  entry("main", "second", "x")};
  // The pool wins over a configured single login; the first of two equal names wins.
  const SellerSpriteAccountProvider provider(settings_with(pool, "main", "single", "pw"));
  // The pool is searched in order: "a" is skipped, and the first "main" entry wins over the
  // second. The single login "single"/"pw" is ignored because the pool is not empty.
  EXPECT_EQ(provider.get_default(), (SellerSpriteAccount{"main", "um", "pm"}));

  // Empty user name or password in a pool entry are handed out as they are.
  const SellerSpriteAccountProvider empty_fields(settings_with({entry("e", "", "")}, "e"));
  EXPECT_EQ(empty_fields.get_default(), (SellerSpriteAccount{"e", "", ""}));
}

TEST(GetDefaultTest, NameMustMatchExactly) {
  // Letter case and surrounding spaces both count, so none of these three names equals "main".
  for (const char* other : {"Main", " main", "main "}) {
    const SellerSpriteAccountProvider provider(
        settings_with({entry(other, "u", "p")}, "main", "single", "pw"));
    EXPECT_EQ(config_error_of(provider), "账号池中不存在默认账号：main") << other;
  }
  // A name that is not text never matches.
  const SellerSpriteAccountProvider numeric(
      settings_with({J(R"({"name": 1, "username": "u", "password": "p"})")}, "1"));
  // The entry's name is the number 1, not the text "1", so it gives the not-found error rather
  // than a type error.
  EXPECT_EQ(config_error_of(numeric), "账号池中不存在默认账号：1");
}

TEST(GetDefaultTest, SingleLogin) {
  const SellerSpriteAccountProvider provider(settings_with({}, "whatever", "single", "pw"));
  // With an empty pool, the single login is returned under the configured account name, whatever
  // that name is.
  EXPECT_EQ(provider.get_default(), (SellerSpriteAccount{"whatever", "single", "pw"}));

  struct Case {
    const char* username;
    const char* password;
    const char* message;
  };
  // The user name is checked before the password, so an empty user name is reported even when the
  // password is also empty.
  const std::vector<Case> cases = {
      {"", "", "缺少 QUORIX_SELLER_SPRITE_USERNAME"},
      {"", "pw", "缺少 QUORIX_SELLER_SPRITE_USERNAME"},
      {"single", "", "缺少 QUORIX_SELLER_SPRITE_PASSWORD"},
  };
  for (const auto& c : cases) {
    const SellerSpriteAccountProvider p(settings_with({}, "default", c.username, c.password));
    EXPECT_EQ(config_error_of(p), c.message) << c.username << "/" << c.password;
  }
}

TEST(GetDefaultTest, BrokenPoolEntriesFailWithKeyOrTypeErrors) {
  // "name" is read from every entry until one matches; the other keys of the match only.
  const SellerSpriteAccountProvider no_name(
      settings_with({J(R"({"username": "u", "password": "p"})")}, "main"));
  // The entry has no "name", and "name" is read from every entry, so the lookup fails before any
  // entry can match.
  EXPECT_THROW(no_name.get_default(), KeyError);
  const SellerSpriteAccountProvider no_password(
      settings_with({J(R"({"name": "main", "username": "u"})")}, "main"));
  try {
    no_password.get_default();
    ADD_FAILURE() << "no KeyError";
  } catch (const KeyError& e) {
    // The KeyError message names the missing key.
    EXPECT_NE(std::string(e.what()).find("password"), std::string::npos);
  }
  const SellerSpriteAccountProvider unread(
      settings_with({entry("main", "u", "p"), J(R"({"username": "u"})")}, "main"));
  // The second entry, which lacks "name", is never read because the first entry already matched.
  EXPECT_EQ(unread.get_default(), (SellerSpriteAccount{"main", "u", "p"}));
  const SellerSpriteAccountProvider not_a_map(settings_with({J("[1]")}, "main"));
  // An array in place of a map gives TypeError rather than KeyError.
  EXPECT_THROW(not_a_map.get_default(), TypeError);
}

TEST(ListPublicTest, ListsThePoolOrTheSingleLogin) {
  const SellerSpriteAccountProvider pool(
      settings_with({entry("a", "ua", "pa"), entry("a", "ub", "")}, "missing", "single", "pw"));
  // list_public lists every pool entry in order, duplicate names included. It ignores both the
  // account name, which need not exist in the pool, and the single login.
  EXPECT_EQ(pool.list_public(), J(R"([
      {"name": "a", "username": "ua", "has_password": true},
      {"name": "a", "username": "ub", "has_password": false}])"));

  // A single login without a user name yields an empty list, even when it has a password.
  EXPECT_EQ(SellerSpriteAccountProvider(settings_with({}, "d", "", "pw")).list_public(),
            Json::array());
  EXPECT_EQ(SellerSpriteAccountProvider(settings_with({}, "d", "single", "")).list_public(),
            J(R"([{"name": "d", "username": "single", "has_password": false}])"));
  EXPECT_EQ(SellerSpriteAccountProvider(settings_with({}, "d", "single", "pw")).list_public(),
            J(R"([{"name": "d", "username": "single", "has_password": true}])"));

  const SellerSpriteAccountProvider broken(
      settings_with({entry("a", "ua", "pa"), J(R"({"name": "b", "username": "u"})")}));
  // Unlike get_default, list_public reads every key of every entry, so a missing password in the
  // second entry fails the whole listing.
  EXPECT_THROW(broken.list_public(), KeyError);
}

TEST(GetFromPoolTest, ReturnsNothingWhenNoEntryMatches) {
  const SellerSpriteAccountProvider provider(settings_with({entry("a", "u", "p")}));
  // A miss is reported as nullopt, not as an error; only get_default turns a miss into the
  // not-found error.
  EXPECT_EQ(provider._get_from_pool("b"), std::nullopt);
  EXPECT_EQ(provider._get_from_pool("a"), (SellerSpriteAccount{"a", "u", "p"}));
  EXPECT_EQ(SellerSpriteAccountProvider(settings_with({}))._get_from_pool("a"), std::nullopt);
}

TEST(AccountProviderTest, LoadsTheSettingsWhenGivenNone) {
  // EnvSnapshot restores these variables when the test ends. HOME points at an empty temporary
  // directory, so no settings file of the machine running the test is read.
  quorix::testing::EnvSnapshot guard(
      {"HOME", "QUORIX_SELLER_SPRITE_USERNAME", "QUORIX_SELLER_SPRITE_PASSWORD",
       "QUORIX_SELLER_SPRITE_ACCOUNTS", "QUORIX_SELLER_SPRITE_ACCOUNT_NAME"});
  quorix::core::files::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("QUORIX_SELLER_SPRITE_ACCOUNTS");
  setenv("QUORIX_SELLER_SPRITE_ACCOUNT_NAME", "env-name", 1);
  setenv("QUORIX_SELLER_SPRITE_USERNAME", "env-user", 1);
  setenv("QUORIX_SELLER_SPRITE_PASSWORD", "env-pw", 1);

  // Built without settings, so the constructor loads them from the environment set above.
  const SellerSpriteAccountProvider provider;
  EXPECT_EQ(provider.get_default(), (SellerSpriteAccount{"env-name", "env-user", "env-pw"}));
  // The settings are read once, at construction.
  setenv("QUORIX_SELLER_SPRITE_USERNAME", "changed", 1);
  // The settings copied at construction are kept, so the changed variable has no effect.
  EXPECT_EQ(provider.get_default().username, "env-user");

  setenv("QUORIX_SELLER_SPRITE_ACCOUNTS", "not json", 1);
  // Malformed pool JSON in the environment makes the constructor itself throw.
  EXPECT_THROW(SellerSpriteAccountProvider{}, SellerSpriteConfigError);
}

}  // namespace
}  // namespace quorix::seller_sprite::accounts
