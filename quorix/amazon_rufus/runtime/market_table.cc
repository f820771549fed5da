/*
 * Maps a country code to its fixed storefront record and builds product-page addresses on top of
 * that lookup; resolve_marketplace scans the table in order and build_product_url relies on it to
 * fail first.
 */
#include "quorix/amazon_rufus/runtime/market_table.h"

#include <algorithm>

#include "quorix/amazon_rufus/domain/exceptions.h"
#include "quorix/core/text.h"

namespace quorix::amazon_rufus::runtime::market_table {
namespace text = core::text;

namespace detail {
const std::vector<std::pair<std::string, Marketplace>>& MARKETPLACES() {
  // A function-local static built once on first call, so the records returned by reference stay
  // valid for the whole program.
  static const std::vector<std::pair<std::string, Marketplace>> table = {
      {"US", Marketplace{.country = "US", .base_url = "https://www.amazon.com"}},
      {"UK", Marketplace{.country = "UK", .base_url = "https://www.amazon.co.uk"}},
      {"DE", Marketplace{.country = "DE", .base_url = "https://www.amazon.de"}},
      {"JP", Marketplace{.country = "JP", .base_url = "https://www.amazon.co.jp"}},
  };
  return table;
}
}  // namespace detail

const Marketplace& resolve_marketplace(std::string_view country) {
  // For example, " uk " becomes "UK" and matches.
  const std::string code = text::to_upper(text::trim(country));
  const auto& table = detail::MARKETPLACES();
  for (const auto& [key, record] : table) {
    if (key == code) return record;
  }
  std::vector<std::string> codes;
  for (const auto& entry : table) codes.push_back(entry.first);
  // Sorted so the message lists "DE, JP, UK, US" whatever the table order.
  std::sort(codes.begin(), codes.end());
  throw domain::exceptions::UnsupportedMarketplaceError("不支持的国家: " + std::string(country) +
                                                        "，支持: " + text::join(codes, ", "));
}

std::string build_product_url(std::string_view asin, std::string_view country) {
  const Marketplace& market = resolve_marketplace(country);
  return market.base_url + "/dp/" + text::to_upper(text::trim(asin));
}

}  // namespace quorix::amazon_rufus::runtime::market_table
