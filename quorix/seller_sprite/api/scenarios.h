// The catalogue of the four SellerSprite web-API request scenarios: endpoint paths, required
// parameters and body builders, with the shared job values merged into each request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/json.h"

namespace quorix::seller_sprite::api::scenarios {

// Builds a request body from a merged parameter map.
using PayloadBuilder = Json (*)(const Json&);

// One request scenario. Immutable; compared by value.
struct SellerSpriteScenario {
  std::string scenario_id;
  std::string title;                         // display title (Chinese)
  std::string endpoint;                      // path of the main request on the web-API origin
  std::vector<std::string> required_params;  // must be non-empty after merging
  PayloadBuilder payload_builder = nullptr;
  std::optional<std::string> high_frequency_endpoint = std::nullopt;  // second request, if any

  bool operator==(const SellerSpriteScenario&) const = default;

  // Public description: scenario_id, title, endpoint, required_params,
  // high_frequency_endpoint (null when none); never the builder.
  Json to_public_dict() const;

  // Merges site, period and page size into a copy of `params` ("site" and "period" replaced;
  // "market", "month", "size", "pageSize" filled where empty), checks the required parameters
  // and builds the body. `params` is never changed. SellerSpriteConfigError when a required
  // parameter is missing or empty; TypeError when `params` is not a map.
  Json build_payload(const Json& params, std::string_view site, std::string_view period,
                     std::int64_t page_size) const;

  // Referer URL of a request with this body.
  std::string build_referer(const Json& payload) const;

  // Path of the main request; keyword-reverse carries the body's market (default JP) as
  // "?market=", percent-encoded.
  std::string endpoint_for(const Json& payload) const;

  // Path of the high-frequency request, or nullopt when the scenario has none.
  std::optional<std::string> high_frequency_endpoint_for(const Json& payload) const;

  // SellerSpriteConfigError naming every required parameter that is absent or empty.
  void _validate_required(const Json& payload) const;
};

// The catalogue, in its fixed order: competitor-lookup, product-research, keyword-miner,
// keyword-reverse. Built once, never changed.
const std::vector<SellerSpriteScenario>& SCENARIOS();

// The scenario of exactly this id; SellerSpriteConfigError when there is none.
const SellerSpriteScenario& get_scenario(std::string_view scenario_id);

// Public descriptions of every scenario, in catalogue order; new maps on every call.
Json list_scenarios();

}  // namespace quorix::seller_sprite::api::scenarios
