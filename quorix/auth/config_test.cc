/*
 * Checks the built-in system records. With both settings cleared, it checks their order, that
 * every field is text, that the addresses use HTTPS and that they share one token endpoint. With
 * one setting given, only that system's address changes.
 */
#include "quorix/auth/config.h"

#include <cstdlib>

#include <gtest/gtest.h>


namespace quorix::auth::config {
namespace {

TEST(AuthConfig, BuiltInSystemsAreHttpsAndComplete) {
  ::unsetenv("QUORIX_ZEM_URL");
  ::unsetenv("QUORIX_BRASK_URL");
  const auto systems = get_builtin_systems();
  ASSERT_EQ(systems.size(), 2u);
  EXPECT_EQ(systems[0]["alias"], "zem");
  EXPECT_EQ(systems[1]["alias"], "brask");
  for (const Json& s : systems) {
    for (const char* key : {"alias", "system_key", "url", "token_endpoint"}) {
      EXPECT_TRUE(s.contains(key) && s[key].is_string()) << key;
    }
    EXPECT_TRUE(s["url"].get<std::string>().starts_with("https://"));
    EXPECT_EQ(s["token_endpoint"], "/api/auth/cli-token");
  }
}

TEST(AuthConfig, BaseAddressesFollowSettings) {
  ::setenv("QUORIX_ZEM_URL", "http://127.0.0.1:9/zem", 1);
  // The setting is read during this call, so clearing it right afterwards still leaves the
  // override in the result and gives later tests the defaults.
  const auto systems = get_builtin_systems();
  ::unsetenv("QUORIX_ZEM_URL");
  EXPECT_EQ(systems[0]["url"], "http://127.0.0.1:9/zem");
  EXPECT_TRUE(systems[1]["url"].get<std::string>().starts_with("https://"));
}

}  // namespace
}  // namespace quorix::auth::config
