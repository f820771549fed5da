/*
 * Pins down the export column catalogue: table sizes, the first and last rows, the exact rows
 * carrying a fallback or a value rule, the rows shared by the two keyword tables, and the allowed
 * rule names. It also checks that ExportColumn equality and its std::hash both cover all four
 * fields. currency_label must accept only a case-insensitive "JP". columns_for_scenario must give
 * the module's own keyword tables, fresh currency-titled product lists and fresh empty lists for
 * any other id.
 */
#include "quorix/seller_sprite/export/columns.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace quorix::seller_sprite::export_::columns {
namespace {

// Lists the twelve rule names a column's transform may hold; EveryRuleNameIsKnown fails on any
// other name.
const std::set<std::string> kRuleNames = {
    "jsonObjectLines", "amazonProductUrl",    "emptyIfNegative", "amazonSellerUrl",
    "badgeFlag",       "amazonChoiceKeyword", "booleanY",        "yen",
    "bidRange",        "departmentsJoin",     "asinList",        "listJoin"};

// 1-based position, as the template layouts count columns.
const ExportColumn& at(const std::vector<ExportColumn>& table, std::size_t position) {
  // vector::at throws std::out_of_range past the end. A position of 0 wraps round to the largest
  // size_t and throws too, instead of reading before the start.
  return table.at(position - 1);
}

// Each mismatch below differs from plain in exactly one field, so every field must take part in
// ==.
TEST(ExportColumnTest, EqualityAndHashCoverAllFourFields) {
  const ExportColumn plain("t", "a");
  EXPECT_EQ(plain, ExportColumn("t", "a", std::nullopt, std::nullopt));
  EXPECT_NE(plain, ExportColumn("t", "a", "b"));
  EXPECT_NE(plain, ExportColumn("t", "a", std::nullopt, "yen"));
  EXPECT_NE(plain, ExportColumn("t", std::nullopt));
  EXPECT_NE(plain, ExportColumn("u", "a"));

  std::unordered_set<ExportColumn> set(PRODUCT_COLUMNS_COMMON.begin(),
                                       PRODUCT_COLUMNS_COMMON.end());
  // The hash set keeps all 64 product rows only if no two of them are equal.
  EXPECT_EQ(set.size(), 64u);  // no two product rows are equal
  EXPECT_TRUE(set.count(ExportColumn("ASIN", "asin")));
  // A row with the same title and source but an added fallback must not be found.
  EXPECT_FALSE(set.count(ExportColumn("ASIN", "asin", "asin")));
  EXPECT_EQ(std::hash<ExportColumn>{}(plain),
            std::hash<ExportColumn>{}(ExportColumn("t", "a", std::nullopt, std::nullopt)));
}

TEST(ColumnTablesTest, SizesAndEnds) {
  ASSERT_EQ(PRODUCT_COLUMNS_COMMON.size(), 64u);
  ASSERT_EQ(KEYWORD_MINER_COLUMNS.size(), 34u);
  ASSERT_EQ(KEYWORD_REVERSE_COLUMNS.size(), 31u);

  EXPECT_EQ(PRODUCT_COLUMNS_COMMON.front(), ExportColumn("ASIN", "asin"));
  EXPECT_EQ(PRODUCT_COLUMNS_COMMON.back(), ExportColumn("标签", std::nullopt));
  const ExportColumn top_ten("前十ASIN", "gkDatas", std::nullopt, "asinList");
  EXPECT_EQ(KEYWORD_MINER_COLUMNS.back(), top_ten);
  EXPECT_EQ(KEYWORD_REVERSE_COLUMNS.back(), top_ten);
}

TEST(ColumnTablesTest, ProductRowsWithFallbackOrRule) {
  struct Row {
    std::size_t pos;
    ExportColumn column;
  };
  // Lists every product position with a fallback, a rule or both. The loop below requires all
  // other positions to have neither, so giving a product column a rule means adding its row here.
  const std::vector<Row> rows = {
      {3, {"详细参数", "overviews", std::nullopt, "jsonObjectLines"}},
      {7, {"商品详情页链接", "asinUrl", "asin", "amazonProductUrl"}},
      {11, {"大类目", "category1Name", "categoryName"}},
      {24, {"__PRIME_PRICE__", "primeExclusivePrice", std::nullopt, "emptyIfNegative"}},
      {36, {"配送方式", "fulfillment", "sellerType"}},
      {37, {"__DELIVERY_PRICE__", "deliveryPrice", std::nullopt, "emptyIfNegative"}},
      {44, {"卖家首页", "sellerId", std::nullopt, "amazonSellerUrl"}},
      {45, {"Best Seller标识", "bestSeller", std::nullopt, "badgeFlag"}},
      {46, {"Amazon's Choice", "amazonChoice", std::nullopt, "badgeFlag"}},
      {47, {"New Release标识", "newRelease", std::nullopt, "badgeFlag"}},
      {54, {"AC关键词", "amazonChoice", std::nullopt, "amazonChoiceKeyword"}},
  };
  std::set<std::size_t> special;
  for (const Row& row : rows) {
    EXPECT_EQ(at(PRODUCT_COLUMNS_COMMON, row.pos), row.column) << "position " << row.pos;
    special.insert(row.pos);
  }
  // Every other product row carries neither a fallback nor a rule.
  for (std::size_t pos = 1; pos <= 64; ++pos) {
    if (special.count(pos)) continue;
    EXPECT_FALSE(at(PRODUCT_COLUMNS_COMMON, pos).fallback) << pos;
    EXPECT_FALSE(at(PRODUCT_COLUMNS_COMMON, pos).transform) << pos;
  }
  // Positions 50 to 53 and 64 have no source, so these columns are empty in every exported row.
  for (std::size_t pos : {50, 51, 52, 53, 64}) {
    EXPECT_FALSE(at(PRODUCT_COLUMNS_COMMON, pos).source) << pos;
  }
  EXPECT_EQ(at(PRODUCT_COLUMNS_COMMON, 50).title, "SP广告");
  EXPECT_EQ(at(PRODUCT_COLUMNS_COMMON, 53).title, "7天促销");
}

TEST(ColumnTablesTest, KeywordTablesDetails) {
  // Keyword columns never fall back, always read a non-empty path and never name a currency in
  // their title. This is why these tables need no copy per site.
  for (const auto* table : {&KEYWORD_MINER_COLUMNS, &KEYWORD_REVERSE_COLUMNS}) {
    for (const ExportColumn& c : *table) {
      EXPECT_FALSE(c.fallback) << c.title;
      ASSERT_TRUE(c.source) << c.title;
      EXPECT_FALSE(c.source->empty()) << c.title;
      EXPECT_EQ(c.title.find("円"), std::string::npos);
      EXPECT_EQ(c.title.find('$'), std::string::npos);
    }
  }
  EXPECT_EQ(at(KEYWORD_MINER_COLUMNS, 1), ExportColumn("关键词", "keyword"));
  EXPECT_EQ(at(KEYWORD_MINER_COLUMNS, 3),
            ExportColumn("AC推荐词", "amazonChoice", std::nullopt, "booleanY"));
  EXPECT_EQ(at(KEYWORD_MINER_COLUMNS, 12), ExportColumn("SPR", "spr"));
  EXPECT_EQ(at(KEYWORD_MINER_COLUMNS, 20),
            ExportColumn("建议竞价范围", "bidMin", std::nullopt, "bidRange"));
  EXPECT_EQ(at(KEYWORD_MINER_COLUMNS, 26).title, "#1 点击共享");
  EXPECT_EQ(at(KEYWORD_MINER_COLUMNS, 27),
            ExportColumn("#1转化共享", "monopolyAsinDtos.0.conversionShareRate"));
  EXPECT_EQ(at(KEYWORD_MINER_COLUMNS, 30).title, "#2 转化共享");
  EXPECT_EQ(at(KEYWORD_MINER_COLUMNS, 33),
            ExportColumn("#3 转化共享", "monopolyAsinDtos.2.conversionShareRate"));

  EXPECT_EQ(at(KEYWORD_REVERSE_COLUMNS, 1), ExportColumn("关键词", "keywords"));
  EXPECT_EQ(at(KEYWORD_REVERSE_COLUMNS, 12), ExportColumn("更新时间", "rankPosition.updatedTime"));
  EXPECT_EQ(at(KEYWORD_REVERSE_COLUMNS, 15), ExportColumn("更新时间", "adPosition.updatedTime"));
  EXPECT_EQ(at(KEYWORD_REVERSE_COLUMNS, 18), ExportColumn("SPR", "cprExact"));
  EXPECT_EQ(at(KEYWORD_REVERSE_COLUMNS, 29), ExportColumn("PPC价格", "bid", std::nullopt, "yen"));

  // The rows the two keyword templates share.
  const std::vector<std::pair<std::size_t, std::size_t>> equal_rows = {
      {2, 2},   {7, 17},  {9, 21},  {10, 22}, {11, 23},
      {14, 24}, {15, 25}, {17, 27}, {20, 30}, {34, 31}};
  // Each pair is a miner position and a reverse position. For example, 2 and 2 are both the
  // keywordCn translation column, and 34 and 31 are both the closing top-ten ASIN column.
  for (auto [miner, reverse] : equal_rows) {
    EXPECT_EQ(at(KEYWORD_MINER_COLUMNS, miner), at(KEYWORD_REVERSE_COLUMNS, reverse)) << miner;
  }
}

TEST(ColumnTablesTest, EveryRuleNameIsKnown) {
  for (const auto* table :
       {&PRODUCT_COLUMNS_COMMON, &KEYWORD_MINER_COLUMNS, &KEYWORD_REVERSE_COLUMNS}) {
    for (const ExportColumn& c : *table) {
      if (c.transform) {
        EXPECT_TRUE(kRuleNames.count(*c.transform)) << *c.transform;
      }
    }
  }
}

TEST(CurrencyLabelTest, OnlyJapanUsesYen) {
  // Any letter case of "JP" gives yen.
  for (const char* site : {"JP", "jp", "Jp", "jP"}) EXPECT_EQ(currency_label(site), "円") << site;
  // Blanks, longer codes, full-width letters and an empty site all give "$", because the match is
  // on the whole text, only upper-cased.
  for (const char* site : {"US", "", " JP", "JP ", "JPN", "ＪＰ", "DE"}) {
    EXPECT_EQ(currency_label(site), "$") << site;
  }
}

TEST(ColumnsForScenarioTest, KeywordScenariosShareTheModuleTable) {
  for (const char* site : {"", "JP", "US", "anything"}) {
    // Compares by address: the handle points at the module table itself on every call, for any
    // site.
    EXPECT_EQ(columns_for_scenario("keyword-miner", site).get(), &KEYWORD_MINER_COLUMNS);
    EXPECT_EQ(columns_for_scenario("keyword-reverse", site).get(), &KEYWORD_REVERSE_COLUMNS);
  }
}

TEST(ColumnsForScenarioTest, ProductScenariosGetFreshCurrencyTitledLists) {
  struct Case {
    const char* site;
    const char* currency;
  };
  // " JP" and "JPX" show that the site is neither trimmed nor cut down to a prefix.
  for (const Case& c : std::vector<Case>{
           {"JP", "円"}, {"jp", "円"}, {"US", "$"}, {"", "$"}, {" JP", "$"}, {"JPX", "$"}}) {
    const std::string cur = c.currency;
    const ColumnList a = columns_for_scenario("competitor-lookup", c.site);
    const ColumnList b = columns_for_scenario("product-research", c.site);
    ASSERT_EQ(a->size(), 64u);
    // Separate calls and scenarios get separate vectors with equal content, and none of them is
    // the common table.
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(a.get(), &PRODUCT_COLUMNS_COMMON);
    EXPECT_EQ(*a, *b);

    // Lists the six placeholder positions. Each one keeps the source, fallback and rule of its
    // common row and only gains a title.
    const std::vector<std::pair<std::size_t, std::string>> titled = {
        {19, "月销售额(" + cur + ")"}, {21, "子体销售额(" + cur + ")"},
        {23, "价格(" + cur + ")"},     {24, "prime价格(" + cur + ")"},
        {31, "FBA(" + cur + ")"},      {37, "买家运费(" + cur + ")"}};
    for (const auto& [pos, title] : titled) {
      const ExportColumn& got = at(*a, pos);
      const ExportColumn& common = at(PRODUCT_COLUMNS_COMMON, pos);
      EXPECT_EQ(got, ExportColumn(title, common.source, common.fallback, common.transform))
          << c.site << " " << pos;
    }
    // The other 58 rows are copied unchanged.
    for (std::size_t pos = 1; pos <= 64; ++pos) {
      if (pos == 19 || pos == 21 || pos == 23 || pos == 24 || pos == 31 || pos == 37) continue;
      EXPECT_EQ(at(*a, pos), at(PRODUCT_COLUMNS_COMMON, pos)) << pos;
    }
  }
  // A renamed column keeps its rule after the renaming.
  EXPECT_EQ(at(*columns_for_scenario("product-research", "JP"), 24),
            ExportColumn("prime价格(円)", "primeExclusivePrice", std::nullopt, "emptyIfNegative"));
  // A title that already holds its own full-width brackets is not a placeholder and stays as it
  // was.
  EXPECT_EQ(at(*columns_for_scenario("product-research", "JP"), 56).title, "商品重量（单位换算）");
  // The table keeps its placeholders after any number of selections.
  EXPECT_EQ(at(PRODUCT_COLUMNS_COMMON, 19).title, "__TOTAL_AMOUNT__");
  // Building titled lists never writes back into the common table.
  EXPECT_EQ(at(PRODUCT_COLUMNS_COMMON, 37).title, "__DELIVERY_PRICE__");
}

TEST(ColumnsForScenarioTest, OtherIdsGiveFreshEmptyLists) {
  for (const char* id :
       {"", "Keyword-Miner", " keyword-miner", "keyword-reverse ", "PRODUCT-RESEARCH", "unknown"}) {
    // Ids that differ only in letter case or blanks count as unknown as well.
    const ColumnList got = columns_for_scenario(id, "US");
    ASSERT_TRUE(got) << id;
    EXPECT_TRUE(got->empty()) << id;
  }
  // Each call allocates its own empty list.
  EXPECT_NE(columns_for_scenario("x", "US").get(), columns_for_scenario("x", "US").get());
}

TEST(ProductColumnsTest, InsertsTheCurrencyAsGiven) {
  // The currency is inserted verbatim, even a two-character text that no site produces.
  const std::vector<ExportColumn> got = _product_columns("€€");
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(at(got, 31).title, "FBA(€€)");
  EXPECT_EQ(at(got, 1), at(PRODUCT_COLUMNS_COMMON, 1));
}

}  // namespace
}  // namespace quorix::seller_sprite::export_::columns
