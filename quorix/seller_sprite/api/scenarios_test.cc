#include "quorix/seller_sprite/api/scenarios.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/seller_sprite/api/payloads.h"
#include "quorix/seller_sprite/domain/exceptions.h"

namespace quorix::seller_sprite::api::scenarios {
namespace {

using domain::exceptions::SellerSpriteConfigError;

// Parses a JSON literal, so each case can be written as raw text.
Json J(const char* text) { return Json::parse(text); }

// Collects keys in iteration order, so a test can check the order in which keys were inserted as
// well as their values.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The message of the SellerSpriteConfigError that `f` raises.
template <typename F>
std::string config_error_of(F f) {
  // Exceptions of other types are not caught here and fail the test on their own.
  try {
    f();
  } catch (const SellerSpriteConfigError& e) {
    return e.what();
  }
  // Returning "" also makes the caller's EXPECT_EQ fail against its non-empty expected message.
  ADD_FAILURE() << "no SellerSpriteConfigError";
  return "";
}

// A scenario like keyword-miner whose builder echoes the merged map it was given.
Json echo_builder(const Json& merged) { return Json{{"merged", merged}}; }

TEST(ScenarioCatalogueTest, ListsTheFourScenariosInOrder) {
  const Json expected = J(R"([
    {"scenario_id": "competitor-lookup", "title": "竞品查询",
     "endpoint": "/v3/api/competing-lookup", "required_params": [],
     "high_frequency_endpoint": null},
    {"scenario_id": "product-research", "title": "选竞品",
     "endpoint": "/v3/api/product-research", "required_params": [],
     "high_frequency_endpoint": null},
    {"scenario_id": "keyword-miner", "title": "关键词挖掘",
     "endpoint": "/v3/api/keyword-miner", "required_params": ["keyword"],
     "high_frequency_endpoint": "/v3/api/keyword-miner/high/frequency-new"},
    {"scenario_id": "keyword-reverse", "title": "关键词反查",
     "endpoint": "/v3/api/relation/reversing", "required_params": ["asin"],
     "high_frequency_endpoint": "/v3/api/relation/ta/high-frequency-words-new"}
  ])");
  Json listed = list_scenarios();
  EXPECT_EQ(listed, expected);
  // Each entry must have the same keys in the same order as the first expected entry.
  for (const Json& entry : listed) {
    EXPECT_EQ(keys_of(entry), keys_of(expected[0]));
  }
  // Changing a returned map changes neither the catalogue nor a later listing.
  listed[2]["required_params"].push_back("q");
  listed[0]["title"] = "x";
  EXPECT_EQ(list_scenarios(), expected);
  EXPECT_EQ(get_scenario("keyword-miner").required_params, std::vector<std::string>{"keyword"});
}

TEST(ScenarioCatalogueTest, GetScenarioComparesIdsExactly) {
  const SellerSpriteScenario& miner = get_scenario("keyword-miner");
  EXPECT_EQ(miner.scenario_id, "keyword-miner");
  EXPECT_EQ(miner.payload_builder, &payloads::make_keyword_miner_payload);
  // get_scenario returns a reference into the static catalogue, so its address equals that of the
  // third entry.
  EXPECT_EQ(&miner, &SCENARIOS()[2]);
  EXPECT_EQ(get_scenario("competitor-lookup").payload_builder, &payloads::make_competitor_payload);
  EXPECT_EQ(get_scenario("product-research").payload_builder,
            &payloads::make_product_research_payload);
  EXPECT_EQ(get_scenario("keyword-reverse").payload_builder,
            &payloads::make_keyword_reverse_payload);

  // Lookup is case-sensitive, and the unknown id is appended to the message unchanged.
  EXPECT_EQ(config_error_of([] { get_scenario("Keyword-Miner"); }),
            "未知卖家精灵场景：Keyword-Miner");
  EXPECT_EQ(config_error_of([] { get_scenario(""); }), "未知卖家精灵场景：");
  EXPECT_EQ(config_error_of([] { get_scenario(" keyword-miner"); }),
            "未知卖家精灵场景： keyword-miner");
  // The error belongs to the system's own error family.
  EXPECT_THROW(get_scenario("nope"), quorix::Error);
}

TEST(BuildPayloadTest, MergesTheJobValuesIntoACopy) {
  // This has no required keys and no second path, and its builder echoes the merged map, so only
  // the merging is under test.
  const SellerSpriteScenario echo{"competitor-lookup", "t", "/e", {}, &echo_builder};
  struct Case {
    const char* params;
    const char* site;
    const char* period;
    std::int64_t page_size;
    const char* merged;
  };
  // Case 3 shows that a caller's site and period are replaced. Case 4 shows that size 0 counts as
  // empty while pageSize 20 is kept. Case 5 shows that a page size of 0 is still written. Case 6
  // shows that an empty market takes the site JP.
  const std::vector<Case> cases = {
      {R"({})", "US", "nearly", 100,
       R"({"site": "US", "market": "US", "period": "nearly", "month": "nearly", "size": 100,
           "pageSize": 100})"},
      {R"({"market": "DE"})", "US", "nearly", 100,
       R"({"market": "DE", "site": "US", "period": "nearly", "month": "nearly", "size": 100,
           "pageSize": 100})"},
      {R"({"site": "DE", "period": "202401"})", "US", "nearly", 100,
       R"({"site": "US", "period": "nearly", "market": "US", "month": "nearly", "size": 100,
           "pageSize": 100})"},
      {R"({"size": 0, "pageSize": 20})", "US", "nearly", 50,
       R"({"size": 50, "pageSize": 20, "site": "US", "market": "US", "period": "nearly",
           "month": "nearly"})"},
      {R"({})", "us", "nearly", 0,
       R"({"site": "us", "market": "us", "period": "nearly", "month": "nearly", "size": 0,
           "pageSize": 0})"},
      {R"({"month": "2026-03", "market": "", "keyword": "k"})", "JP", "nearly", 10,
       R"({"month": "2026-03", "market": "JP", "keyword": "k", "site": "JP", "period": "nearly",
           "size": 10, "pageSize": 10})"},
  };
  for (const auto& c : cases) {
    const Json params = J(c.params);
    const Json before = params;
    const Json merged = echo.build_payload(params, c.site, c.period, c.page_size)["merged"];
    const Json expected = J(c.merged);
    EXPECT_EQ(merged, expected) << c.params;
    // The expected strings list existing keys first and added keys after, in the order
    // build_payload writes them.
    EXPECT_EQ(keys_of(merged), keys_of(expected)) << c.params;
    EXPECT_EQ(params, before) << c.params;
  }
}

TEST(BuildPayloadTest, RealCatalogueBuildsTheBody) {
  const Json params = J(R"({"keyword": "lamp"})");
  // The full body must equal what the builder gives when it is handed the merged map directly.
  EXPECT_EQ(get_scenario("keyword-miner").build_payload(params, "US", "nearly", 50),
            payloads::make_keyword_miner_payload(J(R"({"keyword": "lamp", "site": "US",
                "market": "US", "period": "nearly", "month": "nearly", "size": 50,
                "pageSize": 50})")));
  const Json body =
      get_scenario("competitor-lookup").build_payload(Json::object(), "US", "nearly", 100);
  EXPECT_EQ(body["market"], "US");
  EXPECT_EQ(body["monthName"], "bsr_sales_nearly");
  EXPECT_EQ(body["size"], 100);
}

TEST(BuildPayloadTest, MissingRequiredParametersFailBeforeTheBuilder) {
  // The counter is static so that the lambda can stay captureless and convert to the
  // PayloadBuilder function pointer.
  static int calls = 0;
  // The order of the required keys here sets the order of the names in the expected messages.
  const SellerSpriteScenario counting{"multi", "t", "/e", {"keyword", "asin"}, [](const Json& m) {
                                        ++calls;
                                        return m;
                                      }};
  struct Case {
    const SellerSpriteScenario* scenario;
    const char* params;
    std::string message;
  };
  // "", null and [] all count as missing. A non-required key such as "q" does not stand in for a
  // required one.
  const std::vector<Case> cases = {
      {&get_scenario("keyword-miner"), R"({})", "场景 keyword-miner 缺少参数：keyword"},
      {&get_scenario("keyword-miner"), R"({"keyword": "", "q": "lamp"})",
       "场景 keyword-miner 缺少参数：keyword"},
      {&get_scenario("keyword-reverse"), R"({"q": "B0TEST"})",
       "场景 keyword-reverse 缺少参数：asin"},
      {&get_scenario("keyword-reverse"), R"({"asin": null})",
       "场景 keyword-reverse 缺少参数：asin"},
      {&counting, R"({"asin": []})", "场景 multi 缺少参数：keyword, asin"},
      {&counting, R"({"asin": "x"})", "场景 multi 缺少参数：keyword"},
  };
  for (const auto& c : cases) {
    const Json params = J(c.params);
    const Json before = params;
    EXPECT_EQ(config_error_of([&] { c.scenario->build_payload(params, "US", "nearly", 100); }),
              c.message)
        << c.params;
    EXPECT_EQ(params, before);
  }
  // No call has happened yet, which proves that validation fails before the builder runs.
  EXPECT_EQ(calls, 0);
  // The number 1 counts as present, so this call passes validation and reaches the builder exactly
  // once.
  counting.build_payload(J(R"({"keyword": 1, "asin": "x"})"), "US", "nearly", 100);
  EXPECT_EQ(calls, 1);
}

TEST(BuildPayloadTest, RejectsParamsThatAreNotAMap) {
  // An array is rejected with TypeError, not with the config error.
  EXPECT_THROW(get_scenario("competitor-lookup").build_payload(J("[]"), "US", "nearly", 1),
               TypeError);
}

TEST(EndpointTest, KeywordReverseCarriesTheMarketQuery) {
  const SellerSpriteScenario& reverse = get_scenario("keyword-reverse");
  EXPECT_EQ(reverse.endpoint_for(J(R"({"market": "UK"})")), "/v3/api/relation/reversing?market=UK");
  EXPECT_EQ(reverse.endpoint_for(Json::object()), "/v3/api/relation/reversing?market=JP");
  EXPECT_EQ(reverse.endpoint_for(J(R"({"market": ""})")), "/v3/api/relation/reversing?market=JP");
  // A numeric market is turned into text and used as "7".
  EXPECT_EQ(reverse.endpoint_for(J(R"({"market": 7})")), "/v3/api/relation/reversing?market=7");
  EXPECT_EQ(reverse.high_frequency_endpoint_for(J(R"({"market": "UK"})")),
            "/v3/api/relation/ta/high-frequency-words-new?market=UK");
}

TEST(EndpointTest, OutsideInputCannotChangeTheMarketQuery) {
  const SellerSpriteScenario& reverse = get_scenario("keyword-reverse");
  // Reserved characters in the market are percent-encoded, so they stay inside the single market
  // value.
  EXPECT_EQ(reverse.endpoint_for(J(R"({"market": "US&admin=1#x"})")),
            "/v3/api/relation/reversing?market=US%26admin%3D1%23x");
  EXPECT_EQ(reverse.high_frequency_endpoint_for(J(R"({"market": "J P/../?"})")),
            "/v3/api/relation/ta/high-frequency-words-new?market=J%20P%2F..%2F%3F");
  // A body built from outside input carries it upper-cased, and still encoded.
  const Json body =
      reverse.build_payload(J(R"({"asin": "B0X", "market": "de&x=y"})"), "US", "nearly", 100);
  // The builder's upper-casing turns "de&x=y" into "DE&X=Y", and the reserved characters are still
  // encoded.
  EXPECT_EQ(reverse.endpoint_for(body), "/v3/api/relation/reversing?market=DE%26X%3DY");
}

TEST(EndpointTest, OtherScenariosIgnoreTheBody) {
  const SellerSpriteScenario& miner = get_scenario("keyword-miner");
  EXPECT_EQ(miner.endpoint_for(J(R"({"market": 6})")), "/v3/api/keyword-miner");
  EXPECT_EQ(miner.high_frequency_endpoint_for(J(R"({"market": "UK"})")),
            "/v3/api/keyword-miner/high/frequency-new");
  for (const char* id : {"competitor-lookup", "product-research"}) {
    const SellerSpriteScenario& s = get_scenario(id);
    EXPECT_EQ(s.high_frequency_endpoint_for(J(R"({"market": "UK"})")), std::nullopt) << id;
    EXPECT_EQ(s.endpoint_for(J(R"({"market": "UK"})")), s.endpoint) << id;
  }
  // This uses the keyword-reverse id with an empty second path, showing that the emptiness check
  // comes before the id check.
  const SellerSpriteScenario empty_hf{"keyword-reverse", "t", "/e", {}, &echo_builder, ""};
  EXPECT_EQ(empty_hf.high_frequency_endpoint_for(Json::object()), std::nullopt);
}

TEST(ScenarioRefererTest, UsesTheScenarioId) {
  const Json body = J(R"({"asin": "B0EXAMPLE1", "market": "US", "month": "", "badges": []})");
  EXPECT_EQ(get_scenario("keyword-reverse").build_referer(body),
            payloads::build_referer(body, "keyword-reverse"));
  EXPECT_EQ(get_scenario("product-research").build_referer(body),
            payloads::build_referer(body, "product-research"));
  // The keyword-miner referer ignores the asin and market in the body and is just the origin plus
  // the scenario path.
  EXPECT_EQ(get_scenario("keyword-miner").build_referer(body),
            std::string(payloads::SERVICE_WEB_ORIGIN) + "/v3/keyword-miner/");
}

TEST(ScenarioRecordTest, ComparesByValue) {
  SellerSpriteScenario copy = get_scenario("keyword-reverse");
  EXPECT_EQ(copy, get_scenario("keyword-reverse"));
  // The defaulted comparison covers every field, so dropping only the second path makes the copy
  // unequal.
  copy.high_frequency_endpoint.reset();
  EXPECT_NE(copy, get_scenario("keyword-reverse"));
  EXPECT_NE(get_scenario("keyword-miner"), get_scenario("keyword-reverse"));
}

}  // namespace
}  // namespace quorix::seller_sprite::api::scenarios
