/*
 * Checks the marketplace table and the two lookups built on it. The table must hold four
 * storefronts in a fixed order, and a country code must resolve to its table entry after trimming
 * and case-folding. An unknown code must raise an error whose text lists the supported codes.
 * Product URLs are built from an ASIN and a code.
 */
#include "quorix/amazon_rufus/runtime/market_table.h"

#include <gtest/gtest.h>

#include "quorix/amazon_rufus/domain/exceptions.h"

namespace quorix::amazon_rufus::runtime::market_table {
namespace {

using domain::exceptions::UnsupportedMarketplaceError;

TEST(MarketTable, TableHoldsFourStorefrontsInOrder) {
  // The test indexes the table by position, so the order US, UK, DE, JP is part of what is
  // checked, not only the contents.
  const auto& table = detail::MARKETPLACES();
  ASSERT_EQ(table.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"US", "https://www.amazon.com"},
      {"UK", "https://www.amazon.co.uk"},
      {"DE", "https://www.amazon.de"},
      {"JP", "https://www.amazon.co.jp"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table[i].first, expected[i].first);
    EXPECT_EQ(table[i].second.country, expected[i].first);
    EXPECT_EQ(table[i].second.base_url, expected[i].second);
  }
}

TEST(MarketTable, ResolvesNormalisedCodesToTheTableEntry) {
  // The codes wrap "US" in ASCII tabs and newlines and also in the ideographic space and the
  // no-break space, so the resolver's trimming must cover Unicode white space as well.
  for (const char* code : {"US", "us", "  uS ", "\tus\n", "\u3000US\u00a0"}) {
    SCOPED_TRACE(code);
    const Marketplace& market = resolve_marketplace(code);
    // Comparing addresses checks that the resolver returns a reference into the table itself
    // rather than a separate object.
    EXPECT_EQ(&market, &detail::MARKETPLACES()[0].second);
    EXPECT_EQ(market.country, "US");
  }
  EXPECT_EQ(&resolve_marketplace("jp"), &resolve_marketplace("JP"));
}

TEST(MarketTable, UnsupportedCodesNameTheArgumentAsPassedAndTheSortedList) {
  // The message repeats the argument exactly as passed, so " fr " and "   " keep their spaces. The
  // supported codes are listed alphabetically (DE, JP, UK, US), not in table order (US, UK, DE,
  // JP).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GB", "不支持的国家: GB，支持: DE, JP, UK, US"},
      {"USA", "不支持的国家: USA，支持: DE, JP, UK, US"},
      {"U S", "不支持的国家: U S，支持: DE, JP, UK, US"},
      {"", "不支持的国家: ，支持: DE, JP, UK, US"},
      {" fr ", "不支持的国家:  fr ，支持: DE, JP, UK, US"},
      {"   ", "不支持的国家:    ，支持: DE, JP, UK, US"}};
  for (const auto& [code, message] : cases) {
    SCOPED_TRACE(code);
    try {
      resolve_marketplace(code);
      ADD_FAILURE() << "no error";
    } catch (const UnsupportedMarketplaceError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

TEST(MarketTable, BuildsProductUrls) {
  // The ASIN is trimmed and upper-cased but not otherwise checked: an empty one gives a URL ending
  // in "/dp/", and "a/b c" goes in as "A/B C" without escaping.
  EXPECT_EQ(build_product_url(" b0abc123xy\t", "de"), "https://www.amazon.de/dp/B0ABC123XY");
  EXPECT_EQ(build_product_url("", "UK"), "https://www.amazon.co.uk/dp/");
  EXPECT_EQ(build_product_url("a/b c", "JP"), "https://www.amazon.co.jp/dp/A/B C");
  try {
    build_product_url("B0ABC123XY", "CN");
    ADD_FAILURE() << "no error";
  } catch (const UnsupportedMarketplaceError& error) {
    EXPECT_EQ(std::string(error.what()), "不支持的国家: CN，支持: DE, JP, UK, US");
  }
}

}  // namespace
}  // namespace quorix::amazon_rufus::runtime::market_table
