/*
 * Holds the fixed catalogue of four request scenarios and turns a caller's parameter map into a
 * request body, request paths and a referer for one of them. build_payload copies the map, writes
 * in the job's site, period and page size, checks the required keys, then passes the merged map to
 * the scenario's builder. endpoint_for and high_frequency_endpoint_for read that body, and only
 * keyword-reverse appends its market as a query. SCENARIOS builds the catalogue once, so the
 * references that get_scenario returns stay valid for the whole run.
 */
#include "quorix/seller_sprite/api/scenarios.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "quorix/core/errors.h"
#include "quorix/core/text.h"
#include "quorix/core/values.h"
#include "quorix/seller_sprite/api/payloads.h"
#include "quorix/seller_sprite/domain/exceptions.h"

namespace quorix::seller_sprite::api::scenarios {
namespace {

namespace values = quorix::core::values;
using domain::exceptions::SellerSpriteConfigError;

// This is compared with scenario_id, not with the endpoint, so any scenario that carries this id
// gets the market query.
constexpr std::string_view kKeywordReverse = "keyword-reverse";

// The "?market=" query of keyword-reverse paths. The market comes from the caller, so it is
// percent-encoded: a value can never add parameters or change the path.
std::string market_query(const Json& payload) {
  if (!payload.is_object()) {
    throw TypeError("payload must be a map, not " + values::type_name(payload));
  }
  // An absent or empty market falls back to JP. A non-text value goes through text_form, so
  // {"market": 7} yields "?market=7".
  std::string market = "JP";
  auto it = payload.find("market");
  if (it != payload.end() && !values::is_empty(*it)) market = values::text_form(*it);
  // Only unreserved characters survive unencoded, so "US&admin=1#x" becomes "US%26admin%3D1%23x"
  // and cannot start a new parameter or a fragment.
  return "?market=" + boost::urls::encode(market, boost::urls::unreserved_chars);
}

// Copies the caller's value of `key` when it is non-empty, else sets `fallback`.
void fill(Json& merged, const Json& params, const std::string& key, const Json& fallback) {
  auto it = params.find(key);
  // merged began as a copy of params, so returning here keeps the caller's non-empty value. A
  // value that is present but empty, such as "" or 0 in the tests, is overwritten.
  if (it != params.end() && !values::is_empty(*it)) return;
  merged[key] = fallback;
}

}  // namespace

Json SellerSpriteScenario::to_public_dict() const {
  Json out = Json::object();
  out["scenario_id"] = scenario_id;
  out["title"] = title;
  out["endpoint"] = endpoint;
  out["required_params"] = required_params;
  out["high_frequency_endpoint"] =
      high_frequency_endpoint ? Json(*high_frequency_endpoint) : Json(nullptr);
  return out;
}

Json SellerSpriteScenario::build_payload(const Json& params, std::string_view site,
                                         std::string_view period, std::int64_t page_size) const {
  if (!params.is_object()) {
    throw TypeError("params must be a map, not " + values::type_name(params));
  }
  const Json site_value = std::string(site);
  const Json period_value = std::string(period);
  Json merged = params;
  // site and period always replace the caller's value, while market and month copy them only where
  // empty. With site US, {"site": "DE", "market": "DE"} becomes site US and market DE.
  merged["site"] = site_value;
  fill(merged, params, "market", site_value);
  merged["period"] = period_value;
  fill(merged, params, "month", period_value);
  // Each key is filled on its own, so {"size": 0, "pageSize": 20} with a page size of 50 gives
  // size 50 and pageSize 20.
  fill(merged, params, "size", page_size);
  fill(merged, params, "pageSize", page_size);
  // The check runs after the defaults are filled and before the builder, so a body is never built
  // with a required key missing.
  _validate_required(merged);
  return payload_builder(merged);
}

std::string SellerSpriteScenario::build_referer(const Json& payload) const {
  return payloads::build_referer(payload, scenario_id);
}

std::string SellerSpriteScenario::endpoint_for(const Json& payload) const {
  if (scenario_id == kKeywordReverse) return endpoint + market_query(payload);
  return endpoint;
}

std::optional<std::string> SellerSpriteScenario::high_frequency_endpoint_for(
    const Json& payload) const {
  // An empty path string counts the same as no second request.
  if (!high_frequency_endpoint || high_frequency_endpoint->empty()) return std::nullopt;
  if (scenario_id == kKeywordReverse) return *high_frequency_endpoint + market_query(payload);
  return *high_frequency_endpoint;
}

void SellerSpriteScenario::_validate_required(const Json& payload) const {
  std::vector<std::string> missing;
  // All missing names are collected in required_params order before the throw, so a single error
  // lists every one of them.
  for (const std::string& name : required_params) {
    auto it = payload.find(name);
    if (it == payload.end() || values::is_empty(*it)) missing.push_back(name);
  }
  if (!missing.empty()) {
    throw SellerSpriteConfigError("场景 " + scenario_id + " 缺少参数：" +
                                  core::text::join(missing, ", "));
  }
}

const std::vector<SellerSpriteScenario>& SCENARIOS() {
  // This is a function-local static, built on the first call and the same vector afterwards. Each
  // entry gives the id, title, main path, required keys, builder and optional second path, in the
  // struct's field order.
  static const std::vector<SellerSpriteScenario> catalogue = {
      {"competitor-lookup",
       "竞品查询",
       "/v3/api/competing-lookup",
       {},
       &payloads::make_competitor_payload,
       std::nullopt},
      {"product-research",
       "选竞品",
       "/v3/api/product-research",
       {},
       &payloads::make_product_research_payload,
       std::nullopt},
      {"keyword-miner",
       "关键词挖掘",
       "/v3/api/keyword-miner",
       {"keyword"},
       &payloads::make_keyword_miner_payload,
       "/v3/api/keyword-miner/high/frequency-new"},
      {"keyword-reverse",
       "关键词反查",
       "/v3/api/relation/reversing",
       {"asin"},
       &payloads::make_keyword_reverse_payload,
       "/v3/api/relation/ta/high-frequency-words-new"},
  };
  return catalogue;
}

const SellerSpriteScenario& get_scenario(std::string_view scenario_id) {
  // The comparison is exact and case-sensitive and nothing is trimmed, so "Keyword-Miner", "
  // keyword-miner" and "" are all unknown.
  for (const SellerSpriteScenario& scenario : SCENARIOS()) {
    if (scenario.scenario_id == scenario_id) return scenario;
  }
  throw SellerSpriteConfigError("未知卖家精灵场景：" + std::string(scenario_id));
}

Json list_scenarios() {
  Json out = Json::array();
  for (const SellerSpriteScenario& scenario : SCENARIOS()) out.push_back(scenario.to_public_dict());
  return out;
}

}  // namespace quorix::seller_sprite::api::scenarios
