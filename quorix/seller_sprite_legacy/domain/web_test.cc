/*
 * Tests how web_origin and service_domain read their environment settings, covering defaults,
 * trimming, case folding and the fallback for non-http values. Each test starts with both
 * variables unset, and the fixture's snapshot restores them afterwards.
 */
#include "quorix/seller_sprite_legacy/domain/web.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quorix/testing/env_guard.h"

namespace quorix::seller_sprite_legacy::domain::web {
namespace {

class WebSettingsTest : public ::testing::Test {
 protected:
  // The snapshot member is built before SetUp runs, so it records the outer values before they are
  // cleared.
  void SetUp() override {
    unsetenv("QUORIX_SELLER_SPRITE_WEB_ORIGIN");
    unsetenv("QUORIX_SELLER_SPRITE_SERVICE_DOMAIN");
  }
  // Restores both settings after each test.
  testing::EnvSnapshot env_{
      {"QUORIX_SELLER_SPRITE_WEB_ORIGIN", "QUORIX_SELLER_SPRITE_SERVICE_DOMAIN"}};
};

TEST_F(WebSettingsTest, DefaultsAreTheRealService) {
  EXPECT_EQ(web_origin(), "https://www.sellersprite.com");
  EXPECT_EQ(service_domain(), "sellersprite.com");
}

TEST_F(WebSettingsTest, SettingsPointAtAStandIn) {
  setenv("QUORIX_SELLER_SPRITE_WEB_ORIGIN", "http://127.0.0.1:8080/", 1);
  setenv("QUORIX_SELLER_SPRITE_SERVICE_DOMAIN", " 127.0.0.1 ", 1);
  EXPECT_EQ(web_origin(), "http://127.0.0.1:8080");
  EXPECT_EQ(service_domain(), "127.0.0.1");
  // Mixed case is lowered after trimming, so the result equals the default domain.
  setenv("QUORIX_SELLER_SPRITE_SERVICE_DOMAIN", "SellerSprite.COM", 1);
  EXPECT_EQ(service_domain(), "sellersprite.com");
}

TEST_F(WebSettingsTest, OnlyWebOriginsAreTaken) {
  for (const char* value : {"file:///etc/passwd", "javascript:alert(1)", "", "   "}) {
    setenv("QUORIX_SELLER_SPRITE_WEB_ORIGIN", value, 1);
    EXPECT_EQ(web_origin(), "https://www.sellersprite.com") << value;
  }
}

}  // namespace
}  // namespace quorix::seller_sprite_legacy::domain::web
