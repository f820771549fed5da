/*
 * Checks every function of payloads.h by its observable results. The value rules are run over
 * tables of inputs and expected outputs. The four body builders are checked for their default
 * body, key order, source chains and fallbacks. build_referer, _flatten_query and json_like_list
 * are checked against exact URL and text output. Each table loop streams the input into the
 * failure message, so a failing row names itself. Key order is checked through keys_of alongside
 * whole-value equality, and every builder is also checked to reject a non-map and to leave its
 * argument unchanged.
 */
#include "quorix/seller_sprite/api/payloads.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quorix/core/errors.h"

namespace quorix::seller_sprite::api::payloads {
namespace {

// Builds a Json from JSON text, so lists, maps, null and numbers beyond int range (such as
// 18446744073709551615) can be written as literals.
Json J(const char* text) { return Json::parse(text); }

// Keys in iteration order; comparing these lists is how the tests check the wire order of a body,
// apart from its values.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A std::string copy of the origin, so that expected URLs can be built with + and a path tail.
const std::string kOrigin(SERVICE_WEB_ORIGIN);

// ---- Value rules -------------------------------------------------------------------------

struct JsonCase {
  // The value handed to market_id.
  Json input;
  // The exact result expected, compared by value and by type.
  Json expected;
};

// A matched code becomes a number ("us" -> 1), while a code outside the table ("gb"), an untrimmed
// one (" us"), the text "6" and every non-text value come back untouched.
TEST(MarketIdTest, LooksUpStationCodesAndReturnsEverythingElseUnchanged) {
  const std::vector<JsonCase> cases = {
      {"us", 1},
      {"Jp", 6},
      {"UK", 3},
      {"mx", 11},
      {"DE", 4},
      {"IN", 10},
      {"gb", "gb"},
      {" us", " us"},
      {6, 6},
      {"6", "6"},
      {nullptr, nullptr},
      {"", ""},
      {0, 0},
      {J("[\"US\"]"), J("[\"US\"]")},
  };
  for (const auto& c : cases) {
    Json got = market_id(c.input);
    EXPECT_EQ(got, c.expected) << c.input.dump();
    // The type check keeps the "6" row honest: a looked-up code must come back as an integer, and
    // an unmatched text must stay a text.
    EXPECT_EQ(got.type(), c.expected.type()) << c.input.dump();
  }
}

// Ids are read by _int with default 6: " 4 " trims to 4 and 4.9 cuts to 4, both giving DE; true
// reads as 1 (US); "abc" and "" fall back to 6 (JP). An id outside the table gives the text of the
// original value, so " 12 " keeps its spaces and -1 gives "-1".
TEST(StationFromMarketIdTest, ReadsTheIdLeniently) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {4, "DE"},        {"4", "DE"},     {" 4 ", "DE"}, {4.9, "DE"}, {true, "US"},
      {11, "MX"},       {1, "US"},       {3, "UK"},     {2, "2"},    {"12", "12"},
      {" 12 ", " 12 "}, {nullptr, "JP"}, {"abc", "JP"}, {"", "JP"},  {-1, "-1"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(station_from_market_id(input), expected) << input.dump();
  }
}

// An empty "market" ("") does not stop the search, so "site" is used; upper-casing leaves the
// spaces of " uk " in place, and the integer 6 turns into the text "6".
TEST(MarketTest, PrefersMarketThenSiteThenDefaultUpperCased) {
  EXPECT_EQ(_market(J(R"({"market": "us", "site": "JP"})")), "US");
  EXPECT_EQ(_market(J(R"({"market": "", "site": "jp"})")), "JP");
  EXPECT_EQ(_market(Json::object()), "DE");
  EXPECT_EQ(_market(Json::object(), "JP"), "JP");
  EXPECT_EQ(_market(J(R"({"site": " uk "})")), " UK ");
  EXPECT_EQ(_market(J(R"({"market": 6})")), "6");
  // A null market and a site of 0 both count as empty, so the default passed in ("JP") is used.
  EXPECT_EQ(_market(J(R"({"market": null, "site": 0})"), "JP"), "JP");
  // Codes outside the table pass through; case mapping is full Unicode.
  EXPECT_EQ(_market(J(R"({"market": "br"})")), "BR");
  // Upper-casing follows full Unicode case mapping, where one lower-case letter can turn into two
  // ("ß" -> "SS").
  EXPECT_EQ(_market(J(R"({"market": "straße"})")), "STRASSE");
}

// Null is not a map either, so it is rejected like a list or a text.
TEST(MarketTest, RejectsAParameterMapThatIsNotAMap) {
  EXPECT_THROW(_market(J("[]")), TypeError);
  EXPECT_THROW(_market(Json("US")), TypeError);
  EXPECT_THROW(_market(Json(nullptr)), TypeError);
}

// The three recent-window words match only exactly, so "Nearly" and " nearly" are treated as
// months and prefixed. A month has its "-" removed ("2026-03" -> 202603), and any name already
// starting "bsr_sales_" is kept as is, dash included.
TEST(MonthNameTest, MakesProductTableNames) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"nearly", "bsr_sales_nearly"},
      {"latest30", "bsr_sales_nearly"},
      {"last30", "bsr_sales_nearly"},
      {"2026-03", "bsr_sales_monthly_202603"},
      {202604, "bsr_sales_monthly_202604"},
      {"bsr_sales_nearly", "bsr_sales_nearly"},
      {"bsr_sales_monthly_2026-03", "bsr_sales_monthly_2026-03"},
      {"Nearly", "bsr_sales_monthly_Nearly"},
      {" nearly", "bsr_sales_monthly_ nearly"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(month_name(input), expected) << input.dump();
  }
}

// Empty values (null, "", 0, false) give "", as do the recent-window words. The
// "bsr_sales_monthly_" prefix is stripped without removing a later dash, so
// "bsr_sales_monthly_2026-03" gives "2026-03" while plain "2026-03" gives 202603. "NEARLY" misses
// the exact-case match and is kept.
TEST(HistoryDateTest, MakesKeywordHistoryDates) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"nearly", ""},
      {"latest30", ""},
      {"last30", ""},
      {"bsr_sales_nearly", ""},
      {"", ""},
      {nullptr, ""},
      {0, ""},
      {false, ""},
      {"2026-03", "202603"},
      {"bsr_sales_monthly_202604", "202604"},
      {"bsr_sales_monthly_2026-03", "2026-03"},
      {202604, "202604"},
      {"NEARLY", "NEARLY"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(history_date(input), expected) << input.dump();
  }
}

// The default is used only for null, so "" and an empty list give false even with default true.
// The integer 1 matches through its text "1", but 1.0 does not, and " yes" fails because the text
// is not trimmed.
TEST(TruthyTest, ReadsFlagWords) {
  struct Case {
    Json value;
    bool default_value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {nullptr, false, false}, {nullptr, true, true},
      {"YES", false, true},    {"Y", false, true},
      {"True", false, true},   {"1", false, true},
      {" yes", true, false},   {"on", true, false},
      {"2", true, false},      {"", true, false},
      {1, false, true},        {1.0, false, false},
      {2, true, false},        {true, false, true},
      {false, true, false},    {Json::array(), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truthy(c.value, c.default_value), c.expected)
        << c.value.dump() << " default " << c.default_value;
  }
  // The default parameter itself is false.
  EXPECT_FALSE(truthy(nullptr));
}

// Only the boolean false or the word "false" in any case gives false. 0, "0", "no" and "" stay
// true, and so does " false", since the text is not trimmed.
TEST(OrderDescTest, OnlyTheWordFalseIsFalse) {
  const std::vector<std::pair<Json, bool>> cases = {
      {nullptr, true}, {"false", false}, {"False", false}, {"FALSE", false},
      {"0", true},     {"no", true},     {"", true},       {0, true},
      {true, true},    {false, false},   {" false", true},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(order_desc(input), expected) << input.dump();
  }
}

// Every row uses default 1. "2.5" and "1e3" are not whole-number texts, so they fall back, while
// 2.9 and -2.9 are cut toward zero. The int64 maximum reads exactly, but 2^64-1, 1e300 and a
// 20-digit text lie outside the range and give the default.
TEST(IntTest, ReadsWholeNumbersOrFallsBack) {
  const std::vector<std::pair<Json, std::int64_t>> cases = {
      {"12", 12},
      {" -3 ", -3},
      {"+7", 7},
      {"007", 7},
      {"2.5", 1},
      {"1e3", 1},
      {"abc", 1},
      {2.9, 2},
      {-2.9, -2},
      {true, 1},
      {false, 0},
      {nullptr, 1},
      {"", 1},
      {Json::array(), 1},
      {Json::object(), 1},
      {42, 42},
      {-42, -42},
      {J("9223372036854775807"), 9223372036854775807LL},
      // Outside the 64-bit range there is no whole number to give.
      {J("18446744073709551615"), 1},
      {1e300, 1},
      {"99999999999999999999", 1},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(_int(input, 1), expected) << input.dump();
  }
}

// A text is split at "," and each piece is trimmed, with empty pieces dropped; ";" is no
// separator. List elements are trimmed but never split (" a,b " -> "a,b"). Duplicates are kept,
// and trimming also removes the ideographic space, tab and newline.
TEST(CsvTest, SplitsAndTrims) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<Json, V>> cases = {
      {"a, b,,c ,", V{"a", "b", "c"}},
      {J(R"(["a", " b ", "", 3])"), V{"a", "b", "3"}},
      {J(R"([" a,b "])"), V{"a,b"}},
      {"a;b", V{"a;b"}},
      {5, V{"5"}},
      {nullptr, V{}},
      {"", V{}},
      {0, V{}},
      {Json::array(), V{}},
      {"x,x", V{"x", "x"}},
      {"a\u3000,\tb\n", V{"a", "b"}},
      {J(R"([true, null, 1.5])"), V{"True", "None", "1.5"}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(csv(input), expected) << input.dump();
  }
}

// ---- Keyword bodies ----------------------------------------------------------------------

TEST(KeywordMinerPayloadTest, EmptyMapGivesEveryDefaultInWireOrder) {
  // With no parameters the market is the id 6 and historyDate is "". Both equality and key order
  // are checked, so a key that is added, dropped or moved fails this test.
  const Json expected = J(R"({
    "keyword": "flashlight", "market": 6, "pageNum": 1, "pageSize": 100, "historyDate": "",
    "orderBy": 5, "desc": true, "filterRootWord": 0, "matchType": 0, "amazonChoice": false,
    "keywordBidMatchType": "exact", "includeHighFrequency": true, "groupNum": 1})");
  const Json body = make_keyword_miner_payload(Json::object());
  EXPECT_EQ(body, expected);
  EXPECT_EQ(keys_of(body), keys_of(expected));
}

// Keys given in another order are still written in the default body's order; only the values
// change.
TEST(KeywordMinerPayloadTest, KeyOrderDoesNotFollowTheParameters) {
  const Json body = make_keyword_miner_payload(
      J(R"({"groupNum": 2, "desc": false, "keyword": "lamp", "pageSize": 20})"));
  EXPECT_EQ(keys_of(body), keys_of(make_keyword_miner_payload(Json::object())));
  EXPECT_EQ(body["keyword"], "lamp");
  EXPECT_EQ(body["groupNum"], 2);
  EXPECT_EQ(body["desc"], false);
  EXPECT_EQ(body["pageSize"], 20);
}

// A non-empty marketId stops the chain even when unreadable, so "x" beats site "US" and gives 6. A
// marketId of 0 counts as empty and lets "market" decide; "BR" has no id in the table and also
// ends at 6.
TEST(KeywordMinerPayloadTest, Market) {
  const std::vector<std::pair<const char*, int>> cases = {
      {R"({"marketId": "3"})", 3},
      {R"({"site": "us"})", 1},
      {R"({"market": "BR"})", 6},
      {R"({"marketId": "x", "site": "US"})", 6},
      {R"({"marketId": 0, "market": "uk"})", 3},
      {R"({"market": "", "site": "de"})", 4},
  };
  for (const auto& [params, expected] : cases) {
    EXPECT_EQ(make_keyword_miner_payload(J(params))["market"], expected) << params;
  }
}

// A filterRootWord that is present and not null is read as a whole number and decides on its own,
// even when empty ("" and 0 both give 0, whatever rootWord says). When it is null or absent, the
// flag words rootWord and filterRootWordEnabled give 1 or 0.
TEST(KeywordMinerPayloadTest, FilterRootWord) {
  const std::vector<std::pair<const char*, int>> cases = {
      {R"({"rootWord": "yes"})", 1},
      {R"({"filterRootWord": null, "filterRootWordEnabled": true})", 1},
      {R"({"filterRootWord": "", "rootWord": "yes"})", 0},
      {R"({"filterRootWord": "2"})", 2},
      {R"({"filterRootWord": 0, "rootWord": true})", 0},
      {R"({"rootWord": "no", "filterRootWordEnabled": "0"})", 0},
  };
  for (const auto& [params, expected] : cases) {
    EXPECT_EQ(make_keyword_miner_payload(J(params))["filterRootWord"], expected) << params;
  }
}

// An empty keyword falls through to "q", and a non-empty historyDate ("nearly") wins over month
// and gives "". Paging texts are read as whole numbers.
TEST(KeywordMinerPayloadTest, SourceChains) {
  Json body = make_keyword_miner_payload(
      J(R"({"keyword": "", "q": "torch", "page": "3", "size": 50, "historyDate": "nearly",
            "month": "202604"})"));
  EXPECT_EQ(body["keyword"], "torch");
  EXPECT_EQ(body["pageNum"], 3);
  EXPECT_EQ(body["pageSize"], 50);
  EXPECT_EQ(body["historyDate"], "");

  // The keyword is passed untrimmed, while month "2026-04" becomes the history date 202604.
  body = make_keyword_miner_payload(J(R"({"keyword": "  lamp ", "month": "2026-04"})"));
  EXPECT_EQ(body["keyword"], "  lamp ");
  EXPECT_EQ(body["historyDate"], "202604");

  // An unreadable non-empty source stops the chain.
  body = make_keyword_miner_payload(J(R"({"pageSize": "abc", "size": 20})"));
  // "abc" is non-empty, so it ends the chain; it cannot be read and gives 100, and size 20 is
  // never consulted.
  EXPECT_EQ(body["pageSize"], 100);
  // An empty last source still reaches its rule.
  body = make_keyword_miner_payload(J(R"({"size": 0})"));
  // Even though 0 is empty, the last source is still read by its rule, giving 0 rather than 100.
  EXPECT_EQ(body["pageSize"], 0);
  // Values without a rule are carried as they are.
  body = make_keyword_miner_payload(J(R"({"keyword": 123, "keywordBidMatchType": ["b"]})"));
  // keyword and keywordBidMatchType have no rule, so an integer or a list passes through with its
  // type unchanged.
  EXPECT_EQ(body["keyword"], 123);
  EXPECT_EQ(body["keywordBidMatchType"], J(R"(["b"])"));
}

// Both keyword builders read this key through the order_desc rule: null or absent gives true,
// "false" gives false, and any other word gives true.
TEST(KeywordPayloadsTest, IncludeHighFrequency) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({})", true},
      {R"({"includeHighFrequency": null})", true},
      {R"({"includeHighFrequency": false})", false},
      {R"({"includeHighFrequency": "false"})", false},
      {R"({"includeHighFrequency": "yes"})", true},
  };
  for (const auto& [params, expected] : cases) {
    EXPECT_EQ(make_keyword_miner_payload(J(params))["includeHighFrequency"], expected) << params;
    EXPECT_EQ(make_keyword_reverse_payload(J(params))["includeHighFrequency"], expected) << params;
  }
}

TEST(KeywordReversePayloadTest, EmptyMapGivesEveryDefaultInWireOrder) {
  // The reverse body carries its market as an upper-case station code ("JP"), not an id, and
  // derives skip 0 from page 1 and limit 100.
  const Json expected = J(R"({
    "asin": "B0EXAMPLE1", "market": "JP", "limit": 100, "skip": 0, "page": 1, "month": "",
    "badges": [], "conversionKeywordTypes": [], "trafficKeywordTypes": [], "order": 12,
    "desc": true, "exactly": false, "ac": false, "keywordBidMatchType": "exact",
    "filterDeletedKeywords": false, "includeHighFrequency": true, "groupNum": 1})");
  const Json body = make_keyword_reverse_payload(Json::object());
  EXPECT_EQ(body, expected);
  EXPECT_EQ(keys_of(body), keys_of(expected));
}

// Unless skip is given, skip is (page - 1) * limit: page 3 with limit 50 gives 100, and "3" with
// "20" gives 40. A limit of 0 is empty and ends at 100, but pageSize 0, the last source, gives 0.
// An integer page 0 is empty and gives 1, whereas the text "0" reads as 0, so skip is -1 * 100 =
// -100. pageNum wins over startPage.
TEST(KeywordReversePayloadTest, Paging) {
  struct Case {
    const char* params;
    int limit, page, skip;
  };
  const std::vector<Case> cases = {
      {R"({"page": 3, "limit": 50})", 50, 3, 100},
      {R"({"page": "3", "size": "20"})", 20, 3, 40},
      {R"({"skip": 7, "page": 3})", 100, 3, 7},
      {R"({"limit": 0})", 100, 1, 0},
      {R"({"pageSize": 0})", 0, 1, 0},
      {R"({"limit": "abc", "size": 20})", 100, 1, 0},
      {R"({"page": 0})", 100, 1, 0},
      {R"({"page": "0"})", 100, 0, -100},
      {R"({"pageNum": 2, "startPage": 5})", 100, 2, 100},
  };
  for (const auto& c : cases) {
    const Json body = make_keyword_reverse_payload(J(c.params));
    EXPECT_EQ(body["limit"], c.limit) << c.params;
    EXPECT_EQ(body["page"], c.page) << c.params;
    EXPECT_EQ(body["skip"], c.skip) << c.params;
  }
}

// (max - 1) * max does not fit in 64 bits, and skip is held at the int64 maximum instead.
TEST(KeywordReversePayloadTest, HugePagingNumbersDoNotOverflow) {
  const Json body = make_keyword_reverse_payload(
      J(R"({"page": "9223372036854775807", "limit": "9223372036854775807"})"));
  EXPECT_EQ(body["skip"], std::numeric_limits<std::int64_t>::max());
}

TEST(KeywordReversePayloadTest, MarketMonthBadgesAndAc) {
  // The market comes from "market" or "site" first; a marketId alone is turned into a station code
  // (4 -> DE), and an id outside the table gives its own text ("2").
  EXPECT_EQ(make_keyword_reverse_payload(J(R"({"site": "de"})"))["market"], "DE");
  EXPECT_EQ(make_keyword_reverse_payload(J(R"({"marketId": 4})"))["market"], "DE");
  EXPECT_EQ(make_keyword_reverse_payload(J(R"({"marketId": 4, "market": "us"})"))["market"], "US");
  EXPECT_EQ(make_keyword_reverse_payload(J(R"({"marketId": 2})"))["market"], "2");

  // A non-empty historyDate "nearly" decides before month and gives "". A finished monthName loses
  // its prefix through history_date.
  EXPECT_EQ(
      make_keyword_reverse_payload(J(R"({"historyDate": "nearly", "month": "202604"})"))["month"],
      "");
  EXPECT_EQ(make_keyword_reverse_payload(J(R"({"month": "202604"})"))["month"], "202604");
  EXPECT_EQ(
      make_keyword_reverse_payload(J(R"({"monthName": "bsr_sales_monthly_202601"})"))["month"],
      "202601");

  EXPECT_EQ(make_keyword_reverse_payload(J(R"({"badges": "ac, bs"})"))["badges"],
            J(R"(["ac", "bs"])"));

  // A false ac is empty, so amazonChoice "yes" decides; a non-empty "no" stops the chain and reads
  // as false.
  EXPECT_EQ(make_keyword_reverse_payload(J(R"({"ac": false, "amazonChoice": "yes"})"))["ac"], true);
  EXPECT_EQ(make_keyword_reverse_payload(J(R"({"ac": "no", "amazonChoice": "yes"})"))["ac"], false);

  EXPECT_EQ(make_keyword_reverse_payload(J(R"({"asin": "", "q": "B0TEST"})"))["asin"], "B0TEST");
}

// Each builder is run on a map whose values all need converting, then the map is compared with a
// copy to show it was not changed.
TEST(PayloadBuildersTest, RejectAParameterMapThatIsNotAMapAndNeverChangeTheirInput) {
  for (auto builder : {&make_keyword_miner_payload, &make_keyword_reverse_payload,
                       &make_competitor_payload, &make_product_research_payload}) {
    EXPECT_THROW(builder(J("[1]")), TypeError);
    const Json params = J(R"({"site": "us", "size": "5", "badges": "a,b", "keyword": "k"})");
    const Json before = params;
    builder(params);
    EXPECT_EQ(params, before);
  }
}

// The map holds every source parameter but no optional filter key, so each builder must give
// exactly the keys of its empty-map body.
TEST(PayloadBuildersTest, FixedKeysKeepTheirOrderWhateverTheParameterOrder) {
  // Every source parameter, written in an order unlike any body's.
  const Json params = J(R"({"trafficKeywordTypes": "t", "startPage": 2, "smallAndLight": "Y",
      "size": 10, "skip": 4, "selectType": 3, "q": "B0Q", "productTags": "p", "pageSize": 10,
      "orderDesc": "false", "orderField": "price", "order": 3, "month": "2026-01",
      "marketId": 4, "market": "us", "lowPrice": "Y", "limit": 10, "groupNum": 2,
      "filterSub": "y", "exactly": true, "desc": "false", "badges": "b", "asin": "B0A",
      "amazonChoice": "yes", "ac": true})");
  for (auto builder : {&make_keyword_miner_payload, &make_keyword_reverse_payload,
                       &make_competitor_payload, &make_product_research_payload}) {
    EXPECT_EQ(keys_of(builder(params)), keys_of(builder(Json::object())));
  }
}

// ---- Product bodies ----------------------------------------------------------------------

TEST(CompetitorPayloadTest, EmptyMapGivesExactlyTheFixedKeys) {
  // The competitor body defaults to market "DE" and a fixed monthly table name, and its order is a
  // nested map whose own key order (field, desc) is checked too.
  const Json expected = J(R"({
    "market": "DE", "monthName": "bsr_sales_monthly_202604", "asins": [], "page": 1,
    "nodeIdPaths": [], "symbolFlag": false, "size": 100,
    "order": {"field": "amz_unit", "desc": true}, "lowPrice": "N"})");
  const Json body = make_competitor_payload(Json::object());
  EXPECT_EQ(body, expected);
  EXPECT_EQ(keys_of(body), keys_of(expected));
  EXPECT_EQ(keys_of(body["order"]), (std::vector<std::string>{"field", "desc"}));
}

TEST(ProductResearchPayloadTest, EmptyMapGivesExactlyTheFixedKeys) {
  // Product research differs from competitor lookup in its default market ("JP") and month, and
  // selectType is the text "2", not a number.
  const Json expected = J(R"({
    "market": "JP", "page": 1, "size": 100, "symbolFlag": false,
    "monthName": "bsr_sales_monthly_202603", "selectType": "2", "filterSub": false,
    "weightUnit": "g", "order": {"field": "amz_unit", "desc": true}, "productTags": [],
    "nodeIdPaths": [], "sellerTypes": [], "eligibility": [], "pkgDimensionTypeList": [],
    "sellerNationList": [], "smallAndLight": "N", "lowPrice": "N"})");
  const Json body = make_product_research_payload(Json::object());
  EXPECT_EQ(body, expected);
  EXPECT_EQ(keys_of(body), keys_of(expected));
}

// A given monthName is carried as is (dash and integer kept); only month goes through month_name.
// An empty month falls through to period, while a non-empty month wins over period.
TEST(ProductPayloadsTest, MonthName) {
  struct Case {
    const char* params;
    Json expected;
  };
  const std::vector<Case> cases = {
      {R"({"monthName": "bsr_sales_nearly"})", "bsr_sales_nearly"},
      {R"({"monthName": "2026-03"})", "2026-03"},
      {R"({"monthName": 202601})", 202601},
      {R"({"month": "2026-03"})", "bsr_sales_monthly_202603"},
      {R"({"month": "", "period": "nearly"})", "bsr_sales_nearly"},
      {R"({"month": "202501", "period": "nearly"})", "bsr_sales_monthly_202501"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_competitor_payload(J(c.params))["monthName"], c.expected) << c.params;
    EXPECT_EQ(make_product_research_payload(J(c.params))["monthName"], c.expected) << c.params;
  }
}

// symbolFlag is always false, whatever is passed in. size 0 is empty, so pageSize is used, while
// "abc" stops the chain at 100. page comes from startPage but not pageNum. order.desc follows
// orderDesc, not desc. A non-empty node is split as csv and replaces nodeIdPaths; an empty one
// leaves nodeIdPaths as given.
TEST(ProductPayloadsTest, SharedFixedKeys) {
  for (auto builder : {&make_competitor_payload, &make_product_research_payload}) {
    EXPECT_EQ(builder(J(R"({"symbolFlag": true})"))["symbolFlag"], false);
    EXPECT_EQ(builder(J(R"({"site": "us"})"))["market"], "US");
    EXPECT_EQ(builder(J(R"({"size": 0, "pageSize": 50})"))["size"], 50);
    EXPECT_EQ(builder(J(R"({"size": "abc", "pageSize": 50})"))["size"], 100);
    EXPECT_EQ(builder(J(R"({"pageNum": 3})"))["page"], 1);
    EXPECT_EQ(builder(J(R"({"startPage": "4"})"))["page"], 4);
    EXPECT_EQ(builder(J(R"({"orderDesc": "false"})"))["order"]["desc"], false);
    EXPECT_EQ(builder(J(R"({"desc": false})"))["order"]["desc"], true);
    EXPECT_EQ(builder(J(R"({"orderField": "price"})"))["order"]["field"], "price");
    EXPECT_EQ(builder(J(R"({"node": "1,2", "nodeIdPaths": ["9"]})"))["nodeIdPaths"],
              J(R"(["1", "2"])"));
    EXPECT_EQ(builder(J(R"({"node": "", "nodeIdPaths": ["9"]})"))["nodeIdPaths"], J(R"(["9"])"));
    EXPECT_EQ(builder(J(R"({"lowPrice": ""})"))["lowPrice"], "N");
    EXPECT_EQ(builder(J(R"({"lowPrice": "Y"})"))["lowPrice"], "Y");
  }
  // The empty-map market differs between the two product builders.
  EXPECT_EQ(make_competitor_payload(Json::object())["market"], "DE");
  EXPECT_EQ(make_product_research_payload(Json::object())["market"], "JP");
}

// The value is sent as its text form: 3 -> "3" and true -> "True", with an empty value falling
// back to "2".
TEST(ProductResearchPayloadTest, SelectTypeIsText) {
  EXPECT_EQ(make_product_research_payload(J(R"({"selectType": 3})"))["selectType"], "3");
  EXPECT_EQ(make_product_research_payload(J(R"({"selectType": ""})"))["selectType"], "2");
  EXPECT_EQ(make_product_research_payload(J(R"({"selectType": true})"))["selectType"], "True");
}

// Optional filters are appended after lowPrice, in the builder's own order, and only when
// non-empty, so keyword "" is left out. asins is split as csv.
TEST(ProductPayloadsTest, OptionalFiltersFollowTheFixedKeysInTheirOwnOrder) {
  Json body = make_competitor_payload(
      J(R"({"sellerName": "S", "keyword": "", "brand": "B", "asins": "A1, A2"})"));
  std::vector<std::string> keys = keys_of(body);
  ASSERT_EQ(keys.size(), 11u);
  EXPECT_EQ(keys[8], "lowPrice");
  EXPECT_EQ(keys[9], "brand");
  EXPECT_EQ(keys[10], "sellerName");
  EXPECT_FALSE(body.contains("keyword"));
  EXPECT_EQ(body["asins"], J(R"(["A1", "A2"])"));

  // Product research has no "brand" filter, so that key is ignored, and excludeBrands 0 is empty
  // and left out. includeBrands is copied as the text "a,b" without splitting, and excludeSellers
  // keeps its list.
  body = make_product_research_payload(
      J(R"({"excludeSellers": ["x"], "includeBrands": "a,b", "keyword": "k",
            "brand": "ignored", "excludeBrands": 0})"));
  keys = keys_of(body);
  ASSERT_EQ(keys.size(), 20u);
  EXPECT_EQ(keys[16], "lowPrice");
  EXPECT_EQ(keys[17], "keyword");
  EXPECT_EQ(keys[18], "includeBrands");
  EXPECT_EQ(keys[19], "excludeSellers");
  EXPECT_EQ(body["includeBrands"], "a,b");
  EXPECT_EQ(body["excludeSellers"], J(R"(["x"])"));
}

// ---- Referer URLs ------------------------------------------------------------------------

TEST(BuildRefererTest, KeywordReverse) {
  // q is the asin and marketId is market_id of the market (US -> 1, uk -> 3, a missing market ->
  // 6, BR unchanged). date is the month, and badges are joined with "," before form encoding, so
  // "a b","c" becomes a+b%2Cc. "&" and "=" inside the asin are escaped.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"asin": "B0EXAMPLE1", "market": "US", "month": "", "badges": []})",
       "/v3/keyword-reverse/?q=B0EXAMPLE1&marketId=1&date=&badges="},
      {R"({"asin": "B0EXAMPLE1", "market": "US", "month": "202604", "badges": ["a b", "c"]})",
       "/v3/keyword-reverse/?q=B0EXAMPLE1&marketId=1&date=202604&badges=a+b%2Cc"},
      {R"({})", "/v3/keyword-reverse/?q=&marketId=6&date=&badges="},
      {R"({"market": "BR"})", "/v3/keyword-reverse/?q=&marketId=BR&date=&badges="},
      {R"({"asin": "B0&x=1", "market": "uk"})",
       "/v3/keyword-reverse/?q=B0%26x%3D1&marketId=3&date=&badges="},
  };
  for (const auto& [payload, tail] : cases) {
    EXPECT_EQ(build_referer(J(payload), "keyword-reverse"), kOrigin + tail) << payload;
  }
}

// The keyword-miner page takes no query, so the body's contents never reach the URL.
TEST(BuildRefererTest, KeywordMinerIgnoresTheBody) {
  EXPECT_EQ(build_referer(Json::object(), "keyword-miner"), kOrigin + "/v3/keyword-miner/");
  EXPECT_EQ(build_referer(make_keyword_miner_payload(J(R"({"keyword": "x y"})")), "keyword-miner"),
            kOrigin + "/v3/keyword-miner/");
}

TEST(BuildRefererTest, ProductPagesCarryTheFlattenedBody) {
  // Flattening writes false and true as False and True, and nested keys as order[field] with
  // encoded brackets. Lists are written as json_like_list text and then encoded, and the null
  // keyword is dropped. An empty body still leaves the "?".
  const Json body = J(R"({"market": "JP", "page": 1, "symbolFlag": false,
      "order": {"field": "amz_unit", "desc": true}, "productTags": ["a", "b"], "keyword": null})");
  EXPECT_EQ(build_referer(body, "product-research"),
            kOrigin +
                "/v3/product-research?market=JP&page=1&symbolFlag=False&order%5Bfield%5D=amz_unit"
                "&order%5Bdesc%5D=True&productTags=%5B%22a%22%2C%22b%22%5D");
  EXPECT_EQ(build_referer(Json::object(), "product-research"), kOrigin + "/v3/product-research?");
  const std::string competitor = kOrigin + "/v3/competitor-lookup?market=DE";
  EXPECT_EQ(build_referer(J(R"({"market": "DE"})"), "competitor-lookup"), competitor);
  // The scenario id is compared exactly, so an unknown id, a different case or an empty id all
  // take the competitor-lookup form.
  EXPECT_EQ(build_referer(J(R"({"market": "DE"})"), "unknown"), competitor);
  EXPECT_EQ(build_referer(J(R"({"market": "DE"})"), "Keyword-Miner"), competitor);
  EXPECT_EQ(build_referer(J(R"({"market": "DE"})"), ""), competitor);
}

// Form encoding turns a space into "+", keeps "~", escapes "*", "+" and "/", and writes "é" as its
// UTF-8 bytes. An empty value keeps "z=". List numbers are quoted, and a quote inside a list item
// is not escaped before encoding.
TEST(BuildRefererTest, FormEncoding) {
  EXPECT_EQ(build_referer(J(R"({"a b": "c d", "t": "~", "s": "*", "p": "+/",
                                "e": "\u00e9", "z": "", "n": [1, 2], "q": ["x\"y"]})"),
                          "product-research"),
            kOrigin +
                "/v3/product-research?a+b=c+d&t=~&s=%2A&p=%2B%2F&e=%C3%A9&z=&"
                "n=%5B%221%22%2C%222%22%5D&q=%5B%22x%22y%22%5D");
}

// keyword-miner ignores the body's contents, yet still rejects a body that is not a map.
TEST(BuildRefererTest, RejectsABodyThatIsNotAMap) {
  EXPECT_THROW(build_referer(J("[]"), "keyword-miner"), TypeError);
  EXPECT_THROW(build_referer(Json("x"), "product-research"), TypeError);
}

// A top-level null is dropped, but a nested null is written "None". An empty nested map produces
// no entry at all, while an empty list gives "[]". 2.0 keeps its decimal point, and the input's
// key order is kept.
TEST(FlattenQueryTest, WritesListsMapsAndScalars) {
  const Json flat = _flatten_query(J(R"({"a": null, "o": {"x": null, "y": false, "z": 2},
      "e": {}, "l": [], "f": 2.0, "i": -3, "b": true, "s": "t"})"));
  const Json expected = J(R"({"o[x]": "None", "o[y]": "False", "o[z]": "2", "l": "[]",
      "f": "2.0", "i": "-3", "b": "True", "s": "t"})");
  EXPECT_EQ(flat, expected);
  EXPECT_EQ(keys_of(flat), keys_of(expected));
  EXPECT_THROW(_flatten_query(J("[1]")), TypeError);
}

// Each item's text form is quoted, with no space after the commas. An embedded quote or comma
// stays inside its item untouched, and a text or a map is rejected rather than split.
TEST(JsonLikeListTest, QuotesWithoutEscaping) {
  EXPECT_EQ(json_like_list(J(R"(["a", "b"])")), R"(["a","b"])");
  EXPECT_EQ(json_like_list(J("[1, 2]")), R"(["1","2"])");
  EXPECT_EQ(json_like_list(J(R"(["x\"y", "a,b"])")), R"(["x"y","a,b"])");
  EXPECT_EQ(json_like_list(J(R"([true, null])")), R"(["True","None"])");
  EXPECT_EQ(json_like_list(Json::array()), "[]");
  EXPECT_THROW(json_like_list(Json("a,b")), TypeError);
  EXPECT_THROW(json_like_list(Json::object()), TypeError);
}

}  // namespace
}  // namespace quorix::seller_sprite::api::payloads
