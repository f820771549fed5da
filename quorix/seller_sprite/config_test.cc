/*
 * Tests load_settings against the process environment. Each test starts with the nine settings
 * variables unset and HOME pointing at a fresh temporary folder, then sets only what it needs. The
 * fixture saves every name in kVariables before touching it and puts each back, or unsets it
 * again, in TearDown. That way no test leaks a value into the next one. The tests check the
 * defaults, empty values, how each value is read and normalised, and the rule that a bad value
 * raises SellerSpriteConfigError naming the variable but never a secret.
 */
#include "quorix/seller_sprite/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorix/core/files.h"
#include "quorix/seller_sprite/domain/exceptions.h"

namespace quorix::seller_sprite::config {
namespace {

using domain::exceptions::SellerSpriteConfigError;

// HOME is listed so that its real value is saved and restored together with the settings
// variables, even though SetUp overwrites it.
const std::vector<std::string> kVariables = {
    "QUORIX_SELLER_SPRITE_API_BASE_URL",   "QUORIX_SELLER_SPRITE_ACCOUNT_NAME",
    "QUORIX_SELLER_SPRITE_ACCOUNTS",       "QUORIX_SELLER_SPRITE_USERNAME",
    "QUORIX_SELLER_SPRITE_PASSWORD",       "QUORIX_SELLER_SPRITE_DEFAULT_SITE",
    "QUORIX_SELLER_SPRITE_DEFAULT_PERIOD", "QUORIX_SELLER_SPRITE_PAGE_SIZE",
    "QUORIX_SELLER_SPRITE_OUTPUT_DIR",     "HOME",
};

// A private HOME and none of the settings variables; everything is restored afterwards.
class LoadSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& name : kVariables) {
      const char* value = std::getenv(name.c_str());
      // nullopt rather than an empty string marks a variable that was absent, so TearDown unsets
      // it instead of leaving it defined as "".
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(name.c_str());
    }
    // This runs after the loop has unset HOME. Every expected output folder below is built from
    // home_.path().
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // With the overwrite flag 1, a value set earlier in the same test is replaced.
  static void set(const char* name, const char* value) { setenv(name, value, 1); }

  quorix::core::files::TempDir home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(LoadSettingsTest, DefaultsWhenNothingIsSet) {
  const SellerSpriteSettings s = load_settings();
  EXPECT_EQ(s.api_base_url, "https://www.sellersprite.com");
  EXPECT_EQ(s.account_name, "default");
  EXPECT_TRUE(s.accounts.empty());
  EXPECT_EQ(s.username, "");
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(s.default_site, "US");
  EXPECT_EQ(s.default_period, "nearly");
  EXPECT_EQ(s.page_size, 100);
  EXPECT_EQ(s.output_dir, home_.path() / ".quorix" / "seller_sprite" / "jobs");
}

// Every settings variable is defined but empty, while HOME stays on the temporary folder. The
// result must equal a default-built SellerSpriteSettings with only output_dir filled, so an empty
// value acts like an unset one.
TEST_F(LoadSettingsTest, EmptyVariablesTakeTheDefaults) {
  for (const std::string& name : kVariables) {
    if (name != "HOME") set(name.c_str(), "");
  }
  SellerSpriteSettings expected;
  expected.output_dir = home_.path() / ".quorix" / "seller_sprite" / "jobs";
  EXPECT_EQ(load_settings(), expected);
}

TEST_F(LoadSettingsTest, ReadsEveryVariable) {
  set("QUORIX_SELLER_SPRITE_API_BASE_URL", "http://127.0.0.1:8080/");
  set("QUORIX_SELLER_SPRITE_ACCOUNT_NAME", "main");
  set("QUORIX_SELLER_SPRITE_ACCOUNTS",
      R"([{"name": "main", "username": "m@x.cn", "password": "p1"},
          {"name": "二号", "username": "u2", "password": ""}])");
  set("QUORIX_SELLER_SPRITE_USERNAME", "single");
  set("QUORIX_SELLER_SPRITE_PASSWORD", " pw with blanks ");
  set("QUORIX_SELLER_SPRITE_DEFAULT_SITE", "jp");
  set("QUORIX_SELLER_SPRITE_DEFAULT_PERIOD", "2026-03");
  set("QUORIX_SELLER_SPRITE_PAGE_SIZE", " 20 ");
  set("QUORIX_SELLER_SPRITE_OUTPUT_DIR", "~/jobs");

  // The expected normalisation is: the trailing "/" is dropped from the base URL and the page size
  // is trimmed before parsing. The password keeps its blanks and the site keeps its lower case.
  const SellerSpriteSettings s = load_settings();
  EXPECT_EQ(s.api_base_url, "http://127.0.0.1:8080");
  EXPECT_EQ(s.account_name, "main");
  // Accounts stay as the parsed JSON maps; an empty password and a non-ASCII name are both
  // accepted.
  ASSERT_EQ(s.accounts.size(), 2u);
  EXPECT_EQ(s.accounts[0],
            Json::parse(R"({"name": "main", "username": "m@x.cn", "password": "p1"})"));
  EXPECT_EQ(s.accounts[1]["name"], "二号");
  EXPECT_EQ(s.username, "single");
  EXPECT_EQ(s.password, " pw with blanks ");
  EXPECT_EQ(s.default_site, "jp");
  EXPECT_EQ(s.default_period, "2026-03");
  EXPECT_EQ(s.page_size, 20);
  // A leading "~" is replaced by HOME, so "~/jobs" becomes <home>/jobs.
  EXPECT_EQ(s.output_dir, home_.path() / "jobs");

  set("QUORIX_SELLER_SPRITE_OUTPUT_DIR", "relative/out");
  // A relative folder is kept as given and not made absolute.
  EXPECT_EQ(load_settings().output_dir, std::filesystem::path("relative/out"));
}

TEST_F(LoadSettingsTest, BadSettingsFailWithoutShowingSecrets) {
  struct Case {
    const char* variable;
    const char* value;
  };
  // The accounts cases are: cut-off JSON, a map instead of a list, a list item that is not a map,
  // a map without username, and a password that is not text. The page sizes are not whole numbers
  // or are zero or negative. The base URLs have a non-HTTP scheme or none at all.
  const std::vector<Case> cases = {
      {"QUORIX_SELLER_SPRITE_ACCOUNTS", R"([{"name": "a", "password": "TOPSECRET")"},
      {"QUORIX_SELLER_SPRITE_ACCOUNTS", R"({"name": "a", "password": "TOPSECRET"})"},
      {"QUORIX_SELLER_SPRITE_ACCOUNTS", R"(["TOPSECRET"])"},
      {"QUORIX_SELLER_SPRITE_ACCOUNTS", R"([{"name": "a", "password": "TOPSECRET"}])"},
      {"QUORIX_SELLER_SPRITE_ACCOUNTS",
       R"([{"name": "a", "username": "u", "password": ["TOPSECRET"]}])"},
      {"QUORIX_SELLER_SPRITE_PAGE_SIZE", "abc"},
      {"QUORIX_SELLER_SPRITE_PAGE_SIZE", "2.5"},
      {"QUORIX_SELLER_SPRITE_PAGE_SIZE", "0"},
      {"QUORIX_SELLER_SPRITE_PAGE_SIZE", "-5"},
      {"QUORIX_SELLER_SPRITE_API_BASE_URL", "ftp://TOPSECRET@example.com"},
      {"QUORIX_SELLER_SPRITE_API_BASE_URL", "file:///etc/passwd"},
      {"QUORIX_SELLER_SPRITE_API_BASE_URL", "www.sellersprite.com"},
  };
  set("QUORIX_SELLER_SPRITE_PASSWORD", "TOPSECRET");
  // The password variable also holds TOPSECRET, so a message echoing either the bad value or the
  // password fails the check.
  for (const auto& c : cases) {
    set(c.variable, c.value);
    try {
      load_settings();
      // This is reached only if nothing was thrown; ADD_FAILURE records it and the loop goes on.
      // An exception of any other type is not caught here and fails the test.
      ADD_FAILURE() << c.variable << "=" << c.value << " was accepted";
    } catch (const SellerSpriteConfigError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.variable), std::string::npos) << message;
      EXPECT_EQ(message.find("TOPSECRET"), std::string::npos) << message;
    }
    // This clears the bad value so the next case is judged on its own variable alone.
    unsetenv(c.variable);
  }
}

}  // namespace
}  // namespace quorix::seller_sprite::config
