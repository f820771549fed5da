/*
 * Holds the three fixed column tables of the SellerSprite export sheets and picks the table for a
 * scenario. The keyword tables are handed out as non-owning shared pointers to the module objects
 * themselves. The product table is copied for each request, and its six currency placeholder
 * titles are filled in from the site. The site gives "円" when its upper-cased text equals "JP" and
 * "$" otherwise. Callers see titled copies only, while PRODUCT_COLUMNS_COMMON keeps its
 * placeholders for good. Columns with no source, such as the last product column, come out empty.
 * A fallback path such as asin behind asinUrl is read when the first path gives null or empty
 * text.
 */
#include "quorix/seller_sprite/export/columns.h"

#include <array>
#include <utility>

#include "quorix/core/text.h"

namespace quorix::seller_sprite::export_::columns {

// The three tables follow the columns of SellerSprite's own export templates, in their
// order.
const std::vector<ExportColumn> PRODUCT_COLUMNS_COMMON = {
    {"ASIN", "asin", std::nullopt, std::nullopt},
    {"SKU", "sku", std::nullopt, std::nullopt},
    {"详细参数", "overviews", std::nullopt, "jsonObjectLines"},
    {"品牌", "brand", std::nullopt, std::nullopt},
    {"品牌链接", "brandUrl", std::nullopt, std::nullopt},
    {"商品标题", "title", std::nullopt, std::nullopt},
    {"商品详情页链接", "asinUrl", "asin", "amazonProductUrl"},
    {"商品主图", "imageUrl", std::nullopt, std::nullopt},
    {"父ASIN", "parent", std::nullopt, std::nullopt},
    {"类目路径", "nodeLabelPath", std::nullopt, std::nullopt},
    {"大类目", "category1Name", "categoryName", std::nullopt},
    {"大类BSR", "bsrRank", std::nullopt, std::nullopt},
    {"大类BSR增长数", "bsrRankCv", std::nullopt, std::nullopt},
    {"大类BSR增长率", "bsrRankCr", std::nullopt, std::nullopt},
    {"小类目", "subcategories.0.label", std::nullopt, std::nullopt},
    {"小类BSR", "subcategories.0.rank", std::nullopt, std::nullopt},
    {"月销量", "amzUnit", std::nullopt, std::nullopt},
    {"月销量增长率", "totalUnitsGrowth", std::nullopt, std::nullopt},
    {"__TOTAL_AMOUNT__", "totalAmount", std::nullopt, std::nullopt},
    {"子体销量", "totalUnits", std::nullopt, std::nullopt},
    {"__SUB_TOTAL_AMOUNT__", "subTotalAmount", std::nullopt, std::nullopt},
    {"变体数", "variations", std::nullopt, std::nullopt},
    {"__PRICE__", "price", std::nullopt, std::nullopt},
    {"__PRIME_PRICE__", "primeExclusivePrice", std::nullopt, "emptyIfNegative"},
    {"Coupon", "coupon", std::nullopt, std::nullopt},
    {"Q&A", "questions", std::nullopt, std::nullopt},
    {"评分数", "reviews", std::nullopt, std::nullopt},
    {"月新增评分数", "reviewsDelta", std::nullopt, std::nullopt},
    {"评分", "rating", std::nullopt, std::nullopt},
    {"留评率", "reviewsRate", std::nullopt, std::nullopt},
    {"__FBA__", "fba", std::nullopt, std::nullopt},
    {"毛利率", "profit", std::nullopt, std::nullopt},
    {"评级", "ratingDelta", std::nullopt, std::nullopt},
    {"上架时间", "availableDate", std::nullopt, std::nullopt},
    {"上架天数", "availableDays", std::nullopt, std::nullopt},
    {"配送方式", "fulfillment", "sellerType", std::nullopt},
    {"__DELIVERY_PRICE__", "deliveryPrice", std::nullopt, "emptyIfNegative"},
    {"LQS", "lqs", std::nullopt, std::nullopt},
    {"卖家数", "sellers", std::nullopt, std::nullopt},
    {"BuyBox卖家", "sellerName", std::nullopt, std::nullopt},
    {"BuyBox类型", "sellerType", std::nullopt, std::nullopt},
    {"卖家所属地", "sellerNation", std::nullopt, std::nullopt},
    {"卖家信息", "sellerDto", std::nullopt, std::nullopt},
    {"卖家首页", "sellerId", std::nullopt, "amazonSellerUrl"},
    {"Best Seller标识", "bestSeller", std::nullopt, "badgeFlag"},
    {"Amazon's Choice", "amazonChoice", std::nullopt, "badgeFlag"},
    {"New Release标识", "newRelease", std::nullopt, "badgeFlag"},
    {"A+页面", "ebc", std::nullopt, std::nullopt},
    {"视频介绍", "video", std::nullopt, std::nullopt},
    {"SP广告", std::nullopt, std::nullopt, std::nullopt},
    {"品牌故事", std::nullopt, std::nullopt, std::nullopt},
    {"品牌广告", std::nullopt, std::nullopt, std::nullopt},
    {"7天促销", std::nullopt, std::nullopt, std::nullopt},
    {"AC关键词", "amazonChoice", std::nullopt, "amazonChoiceKeyword"},
    {"商品重量", "weight", std::nullopt, std::nullopt},
    {"商品重量（单位换算）", "weightTag", std::nullopt, std::nullopt},
    {"商品尺寸", "dimensions", std::nullopt, std::nullopt},
    {"商品尺寸（单位换算）", "dimensionsTag", std::nullopt, std::nullopt},
    {"包装重量", "pkgWeight", std::nullopt, std::nullopt},
    {"包装重量（单位换算）", "pkgWeightTag", std::nullopt, std::nullopt},
    {"包装尺寸", "pkgDimensions", std::nullopt, std::nullopt},
    {"包装尺寸（单位换算）", "pkgDimensionsTag", std::nullopt, std::nullopt},
    {"包装尺寸分段", "pkgDimensionType", std::nullopt, std::nullopt},
    {"标签", std::nullopt, std::nullopt, std::nullopt},
};

// Holds 34 columns that are the same for every site, because the money columns carry the "yen" or
// "bidRange" rule instead of a currency in their title. The three monopolyAsinDtos groups read
// list items 0, 1 and 2, one column per value.
const std::vector<ExportColumn> KEYWORD_MINER_COLUMNS = {
    {"关键词", "keyword", std::nullopt, std::nullopt},
    {"关键词翻译", "keywordCn", std::nullopt, std::nullopt},
    {"AC推荐词", "amazonChoice", std::nullopt, "booleanY"},
    {"相关度", "relevancy", std::nullopt, std::nullopt},
    {"ABA月排名", "searchRank", std::nullopt, std::nullopt},
    {"ABA周排名", "searchWeeklyRank", std::nullopt, std::nullopt},
    {"月搜索量", "searches", std::nullopt, std::nullopt},
    {"月购买量", "purchases", std::nullopt, std::nullopt},
    {"购买率", "purchaseRate", std::nullopt, std::nullopt},
    {"展示量", "impressions", std::nullopt, std::nullopt},
    {"点击量", "clicks", std::nullopt, std::nullopt},
    {"SPR", "spr", std::nullopt, std::nullopt},
    {"标题密度", "titleDensity", std::nullopt, std::nullopt},
    {"商品数", "products", std::nullopt, std::nullopt},
    {"需供比", "supplyDemandRatio", std::nullopt, std::nullopt},
    {"广告竞品数", "adProducts", std::nullopt, std::nullopt},
    {"点击总占比", "monopolyClickRate", std::nullopt, std::nullopt},
    {"转化总占比", "cvsShareRate", std::nullopt, std::nullopt},
    {"PPC竞价", "bid", std::nullopt, "yen"},
    {"建议竞价范围", "bidMin", std::nullopt, "bidRange"},
    {"均价", "avgPrice", std::nullopt, "yen"},
    {"评分数", "avgReviews", std::nullopt, std::nullopt},
    {"评分值", "avgRating", std::nullopt, std::nullopt},
    {"所属类目", "departments", std::nullopt, "departmentsJoin"},
    {"#1 前三ASIN", "monopolyAsinDtos.0.asin", std::nullopt, std::nullopt},
    {"#1 点击共享", "monopolyAsinDtos.0.clickRate", std::nullopt, std::nullopt},
    {"#1转化共享", "monopolyAsinDtos.0.conversionShareRate", std::nullopt, std::nullopt},
    {"#2 前三ASIN", "monopolyAsinDtos.1.asin", std::nullopt, std::nullopt},
    {"#2 点击共享", "monopolyAsinDtos.1.clickRate", std::nullopt, std::nullopt},
    {"#2 转化共享", "monopolyAsinDtos.1.conversionShareRate", std::nullopt, std::nullopt},
    {"#3 前三ASIN", "monopolyAsinDtos.2.asin", std::nullopt, std::nullopt},
    {"#3 点击共享", "monopolyAsinDtos.2.clickRate", std::nullopt, std::nullopt},
    {"#3 转化共享", "monopolyAsinDtos.2.conversionShareRate", std::nullopt, std::nullopt},
    {"前十ASIN", "gkDatas", std::nullopt, "asinList"},
};

// Holds 31 columns and also ignores the site. Its keyword column reads "keywords", not "keyword"
// as in the miner table. Two columns share one title, for the rankPosition and adPosition update
// times, so titles cannot serve as unique keys. Several rows equal miner rows exactly, down to the
// closing top-ten ASIN column.
const std::vector<ExportColumn> KEYWORD_REVERSE_COLUMNS = {
    {"关键词", "keywords", std::nullopt, std::nullopt},
    {"关键词翻译", "keywordCn", std::nullopt, std::nullopt},
    {"流量占比", "trafficPercentage", std::nullopt, std::nullopt},
    {"预估周曝光量", "calculatedWeeklySearches", std::nullopt, std::nullopt},
    {"关键词类型", "badges", std::nullopt, "listJoin"},
    {"转化效果", "conversionKeywordTypes", std::nullopt, "listJoin"},
    {"流量词类型", "trafficKeywordTypes", std::nullopt, "listJoin"},
    {"自然流量占比", "naturalRatio", std::nullopt, std::nullopt},
    {"广告流量占比", "adRatio", std::nullopt, std::nullopt},
    {"自然排名", "rankPosition.position", std::nullopt, std::nullopt},
    {"自然排名页码", "rankPosition.page", std::nullopt, std::nullopt},
    {"更新时间", "rankPosition.updatedTime", std::nullopt, std::nullopt},
    {"广告排名", "adPosition.position", std::nullopt, std::nullopt},
    {"广告排名页码", "adPosition.page", std::nullopt, std::nullopt},
    {"更新时间", "adPosition.updatedTime", std::nullopt, std::nullopt},
    {"ABA周排名", "searchesRank", std::nullopt, std::nullopt},
    {"月搜索量", "searches", std::nullopt, std::nullopt},
    {"SPR", "cprExact", std::nullopt, std::nullopt},
    {"标题密度", "titleDensityExact", std::nullopt, std::nullopt},
    {"购买量", "purchases", std::nullopt, std::nullopt},
    {"购买率", "purchaseRate", std::nullopt, std::nullopt},
    {"展示量", "impressions", std::nullopt, std::nullopt},
    {"点击量", "clicks", std::nullopt, std::nullopt},
    {"商品数", "products", std::nullopt, std::nullopt},
    {"需供比", "supplyDemandRatio", std::nullopt, std::nullopt},
    {"近7天广告竞品数", "latest7daysAds", std::nullopt, std::nullopt},
    {"点击总占比", "monopolyClickRate", std::nullopt, std::nullopt},
    {"转化总占比", "top3ConversionRate", std::nullopt, std::nullopt},
    {"PPC价格", "bid", std::nullopt, "yen"},
    {"建议竞价范围", "bidMin", std::nullopt, "bidRange"},
    {"前十ASIN", "gkDatas", std::nullopt, "asinList"},
};

namespace {

// A handle on one of the module's tables: it shares the table itself, never a copy.
ColumnList shared_table(const std::vector<ExportColumn>& table) {
  // Uses the aliasing constructor with an empty owner, so the pointer has no control block, counts
  // nothing and never deletes. Its get() is the table's own address, and the handle relies on the
  // table living at namespace scope.
  return ColumnList(std::shared_ptr<void>(), &table);
}

// Pairs a placeholder title, matched exactly, with the text written before the currency;
// _product_columns adds the closing ")".
struct CurrencyTitle {
  std::string_view placeholder;
  std::string_view prefix;
};

// Product titles that name the site's currency.
constexpr std::array<CurrencyTitle, 6> kCurrencyTitles = {{
    {"__TOTAL_AMOUNT__", "月销售额("},
    {"__SUB_TOTAL_AMOUNT__", "子体销售额("},
    {"__PRICE__", "价格("},
    {"__PRIME_PRICE__", "prime价格("},
    {"__FBA__", "FBA("},
    {"__DELIVERY_PRICE__", "买家运费("},
}};

}  // namespace

// Scenario ids must match exactly, so "Keyword-Miner" or an id with a blank falls through to the
// empty list. site is read only for the product scenarios, which is why keyword results are the
// same objects for any site.
ColumnList columns_for_scenario(std::string_view scenario, std::string_view site) {
  if (scenario == "keyword-miner") return shared_table(KEYWORD_MINER_COLUMNS);
  if (scenario == "keyword-reverse") return shared_table(KEYWORD_REVERSE_COLUMNS);
  if (scenario == "competitor-lookup" || scenario == "product-research") {
    // Builds a fresh 64-record vector on each call, so product callers never share a list with
    // each other or with PRODUCT_COLUMNS_COMMON.
    return std::make_shared<const std::vector<ExportColumn>>(
        _product_columns(currency_label(site)));
  }
  // An unknown id gets a new empty list that is never null, so the result can be dereferenced
  // without a check. Two calls return two distinct objects.
  return std::make_shared<const std::vector<ExportColumn>>();
}

std::string currency_label(std::string_view site) {
  // Only the whole site, upper-cased, equal to "JP" gives yen. "jp" does, while " JP", "JPN" and
  // "" give "$".
  return core::text::to_upper(site) == "JP" ? "円" : "$";
}

// Copies each common record in order and swaps in the currency title wherever the original title
// is a placeholder, keeping source, fallback and transform. With currency "円", "__FBA__" becomes
// "FBA(円)", and any other title is copied unchanged. The currency text is inserted exactly as
// given, without any check.
std::vector<ExportColumn> _product_columns(std::string_view currency) {
  std::vector<ExportColumn> result;
  result.reserve(PRODUCT_COLUMNS_COMMON.size());
  for (const ExportColumn& column : PRODUCT_COLUMNS_COMMON) {
    ExportColumn copy = column;
    for (const CurrencyTitle& ct : kCurrencyTitles) {
      // Matches against the untouched original title, so a record can be renamed at most once.
      if (column.title == ct.placeholder) {
        copy.title = std::string(ct.prefix) + std::string(currency) + ")";
        // The placeholders are distinct, so at most one can match and the search stops at the
        // first hit.
        break;
      }
    }
    result.push_back(std::move(copy));
  }
  return result;
}

}  // namespace quorix::seller_sprite::export_::columns
