/*
 * Tests MarketplaceClient against test HTTP servers, pointing QUORIX_MARKETPLACE_URL at each
 * through EnvGuard before any client is built, since the client reads the address only in its
 * constructor.
 */
#include "quorix/skills/marketplace/client.h"

#include <gtest/gtest.h>

#include "quorix/skills/domain/exceptions.h"
#include "quorix/testing/env_guard.h"
#include "quorix/testing/http_stub.h"
#include "quorix/testing/marketplace_stub.h"

namespace quorix::skills::marketplace::client {
namespace {

using domain::exceptions::SkillRemoteError;
using quorix::testing::EnvGuard;
using quorix::testing::marketplace_stub::MarketplaceStub;

TEST(MarketplaceClientTest, BaseAddressFromTheSetting) {
  {
    EnvGuard e("QUORIX_MARKETPLACE_URL", std::nullopt);
    EXPECT_EQ(MarketplaceClient().base_url(), DEFAULT_MARKETPLACE_URL);
  }
  // Spaces around the value and every trailing slash are removed.
  EnvGuard e("QUORIX_MARKETPLACE_URL", "  http://127.0.0.1:1/// ");
  EXPECT_EQ(MarketplaceClient().base_url(), "http://127.0.0.1:1");
}

TEST(MarketplaceClientTest, EndpointsAgainstTheStandIn) {
  MarketplaceStub market;
  EnvGuard e("QUORIX_MARKETPLACE_URL", market.base_url());
  // A space in the user and a slash in the skill name check that each becomes one encoded segment.
  market.add_skill("al ice", "zem/auth", Json{{"id", 7}, {"latest_version", "1.2.0"}});
  // A skill named like an endpoint of a skill id is still looked up by its name.
  market.add_skill("7", "download", Json{{"id", 8}});
  MarketplaceClient c;
  EXPECT_EQ(c.get_by_identifier("al ice", "zem/auth")["id"], 7);
  // Works only because the name sits below /users/7/skills/ and never reads as /skills/7/download.
  EXPECT_EQ(c.get_by_identifier("7", "download")["id"], 8);
  EXPECT_EQ(c.get_download_url(7, std::nullopt), market.package_url("7", "1.2.0"));
  EXPECT_EQ(c.get_download_url(7, "2.0.0"), market.package_url("7", "2.0.0"));
  // A null download_url must come back as nullopt, not as an error.
  market.set_download_url("7", nullptr);
  EXPECT_EQ(c.get_download_url(7, std::nullopt), std::nullopt);
  c.record_install(7, Json{{"version", "1.2.0"}});
  ASSERT_EQ(market.install_reports().size(), 1u);
  EXPECT_EQ(market.install_reports()[0]["report"]["version"], "1.2.0");
  EXPECT_EQ(c.batch_usage(Json::array({Json{{"identifier", "a@b"}}}))["accepted"], 1);
  EXPECT_EQ(market.usage_batches()[0][0]["identifier"], "a@b");

  try {
    c.get_by_identifier("nobody", "x");
    FAIL();
  } catch (const SkillRemoteError& err) {
    EXPECT_EQ(err.status_code(), 404);
    EXPECT_EQ(err.endpoint(), market.base_url() + "/api/v1/users/nobody/skills/x");
    const Json d = domain::exceptions::error_to_dict(err);
    EXPECT_EQ(d["type"], "SkillRemoteError");
    EXPECT_EQ(d["status_code"], 404);
  }
}

TEST(MarketplaceClientTest, TransportAndFormatFailuresAreRemoteErrors) {
  quorix::testing::HttpStubServer odd([](const quorix::testing::HttpRequest& r) {
    quorix::testing::HttpResponse a;
    if (r.path.find("download") != std::string::npos) {
      // A number where text is expected triggers the error for a download address that is not
      // text; other paths get HTML, which fails JSON decoding.
      a.body = "{\"download_url\": 5}";
    } else {
      a.body = "<html>";
    }
    return a;
  });
  EnvGuard e("QUORIX_MARKETPLACE_URL", odd.base_url());
  MarketplaceClient c;
  EXPECT_THROW(c.get_by_identifier("a", "b"), SkillRemoteError);
  EXPECT_THROW(c.get_download_url("x", std::nullopt), SkillRemoteError);
  // The request to port 9 is expected to fail without any answer, so the error has no status and
  // its map shows null.
  EnvGuard dead("QUORIX_MARKETPLACE_URL", "http://127.0.0.1:9");
  try {
    MarketplaceClient().batch_usage(Json::array());
    FAIL();
  } catch (const SkillRemoteError& err) {
    EXPECT_EQ(err.status_code(), std::nullopt);
    EXPECT_EQ(domain::exceptions::error_to_dict(err)["status_code"], nullptr);
  }
  // A plain error gets only type and message; the SkillRemoteError fields are absent.
  EXPECT_EQ(domain::exceptions::error_to_dict(ValueError("bad")),
            Json({{"type", "ValueError"}, {"message", "bad"}}));
}

}  // namespace
}  // namespace quorix::skills::marketplace::client
