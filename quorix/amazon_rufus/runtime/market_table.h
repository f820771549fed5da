// The Amazon storefronts of the Rufus path: a country code to its storefront record, and
// the address of a product's detail page there. A fixed table; no files, no network.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/amazon_rufus/domain/models.h"

namespace quorix::amazon_rufus::runtime::market_table {

using domain::models::Marketplace;

namespace detail {
// The table, in its insertion order: US, UK, DE, JP.
const std::vector<std::pair<std::string, Marketplace>>& MARKETPLACES();
}  // namespace detail

// The storefront of a country code (trimmed, upper-cased; "UK" for the United Kingdom).
// The returned record is the table's own entry. UnsupportedMarketplaceError
// ("不支持的国家: <country as passed>，支持: DE, JP, UK, US") for any other code.
const Marketplace& resolve_marketplace(std::string_view country);

// "<base_url>/dp/<ASIN trimmed and upper-cased>"; the ASIN is not validated. Fails like
// resolve_marketplace for an unsupported country, before the ASIN is looked at.
std::string build_product_url(std::string_view asin, std::string_view country);

}  // namespace quorix::amazon_rufus::runtime::market_table
