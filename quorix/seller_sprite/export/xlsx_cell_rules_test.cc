/*
 * Pins the rules that turn one row field into one XLSX cell, case by case. The rules covered are
 * how a column picks its value from a row (source path, then a fallback field), how each named
 * rule transforms that value, how bid ranges and storefront links are built, and how the final
 * value becomes a cell. A last table checks that detail::ColumnReader, built once per column,
 * gives every cell what _column_value followed by _cell_value gives. Conversion failures are
 * expected as quorix::ValueError from both the rules and the reader.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorix/core/errors.h"
#include "quorix/seller_sprite/export/xlsx.h"

namespace quorix::seller_sprite::export_::xlsx {
namespace {

using ::testing::ElementsAre;

Json J(std::string_view text) { return Json::parse(text); }

TEST(CellRulesTest, ColumnValueSourceFallbackAndPaths) {
  // The row mixes values that are present but falsy with an empty string, and has "a.b" as a
  // top-level key whose name contains a dot.
  const Json row = J(R"({"asin": "B0", "empty": "", "zero": 0, "no": false, "spaces": " ",
                         "list": [], "gkDatas": [{"asin": "G1"}, {"asin": "G2"}, {"asin": "G3"}],
                         "text": "abc", "m": {"0": "key zero"}, "a.b": 1})");
  struct Case {
    ExportColumn column;
    Json expected;
  };
  // Only a missing value or empty text moves on to the fallback field: 0, false, a space and an
  // empty list are kept. Paths split on every dot, so "a.b" never reaches the top-level key, while
  // "m.0" reads key "0" of an object. A numeric segment indexes a list and may have leading zeros,
  // so "002" gives the third element, G3. An index past the end, a word into a list, or a segment
  // into a string gives null. An unknown rule name passes the value through.
  const std::vector<Case> cases = {
      {{"t", std::nullopt, "asin", "badgeFlag"}, ""},
      {{"t", "empty", "asin"}, "B0"},
      {{"t", "missing", "asin"}, "B0"},
      {{"t", "zero", "asin"}, 0},
      {{"t", "no", "asin"}, false},
      {{"t", "spaces", "asin"}, " "},
      {{"t", "list", "asin"}, Json::array()},
      {{"t", "missing", "also-missing"}, nullptr},
      {{"t", "missing", ""}, nullptr},
      {{"t", "gkDatas.0.asin"}, "G1"},
      {{"t", "gkDatas.002.asin"}, "G3"},
      {{"t", "gkDatas.5.asin"}, nullptr},
      {{"t", "gkDatas.x"}, nullptr},
      {{"t", "text.length"}, nullptr},
      {{"t", "m.0"}, "key zero"},
      {{"t", "a.b"}, nullptr},
      {{"t", "asin", std::nullopt, "noSuchRule"}, "B0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_column_value(row, c.column), c.expected) << c.column.source.value_or("(none)");
  }
}

TEST(CellRulesTest, Transforms) {
  // bidRange ignores the value it is given and reads these two bounds from the row.
  const Json row = J(R"({"bidMin": 0, "bidMax": 2})");
  struct Case {
    std::string rule;
    Json value;
    Json expected;
  };
  // emptyIfNegative blanks negatives given as numbers or as numeric text, and passes everything
  // else through. badgeFlag gives "Y" for false and 0 but empty text for null and "". booleanY
  // treats the text "0" as set and the number 0 as not. yen prints two decimals with ties going to
  // the even digit, so 0.125 gives 0.12 and 0.375 gives 0.38. 2.675 gives 2.67 because its double
  // lies just below the tie.
  const std::vector<Case> cases = {
      {"emptyIfNegative", -1, ""},
      {"emptyIfNegative", "-2.5", ""},
      {"emptyIfNegative", 0, 0},
      {"emptyIfNegative", "abc", "abc"},
      {"emptyIfNegative", nullptr, nullptr},
      {"emptyIfNegative", "-３", ""},  // full-width digits convert
      {"badgeFlag", false, "Y"},
      {"badgeFlag", 0, "Y"},
      {"badgeFlag", "", ""},
      {"badgeFlag", nullptr, ""},
      {"amazonChoiceKeyword", "x", "Amazon's Choice"},
      {"amazonChoiceKeyword", nullptr, ""},
      {"booleanY", "0", "Y"},
      {"booleanY", 0, ""},
      {"booleanY", true, "Y"},
      {"yen", nullptr, ""},
      {"yen", "", ""},
      {"yen", 1, "円1.00"},
      {"yen", 12, "円12.00"},
      {"yen", -1.5, "円-1.50"},
      {"yen", 2.675, "円2.67"},
      {"yen", 0.125, "円0.12"},
      {"yen", 0.375, "円0.38"},
      {"yen", -0.001, "円-0.00"},
      {"yen", "3.456", "円3.46"},
      {"yen", 1e20, "円100000000000000000000.00"},
      {"bidRange", "ignored", "円0.00-円2.00"},
      {"departmentsJoin", "text", ""},
      {"departmentsJoin", J(R"([{"label": "A"}, {"label": ""}, {"name": "B"}, "x"])"), "A"},
      {"departmentsJoin", J(R"([{"label": "A"}, {"label": 2}])"), "A&2"},
      {"asinList", J(R"([{"asin": "B1"}, {"asin": null}, {"asin": "B2"}])"), "B1,B2"},
      {"asinList", J("[]"), ""},
      {"listJoin", J(R"(["a", "", null, 3, {"name": "n"}, {"x": 1}])"), "a/3/n/{\"x\": 1}"},
      {"listJoin", J(R"([true, [1, "b"], {"label": "", "code": "C"}])"), "True/[1, 'b']/C"},
      {"listJoin", "abc", "abc"},
      {"listJoin", nullptr, ""},
      {"listJoin", 5, "5"},
      {"jsonObjectLines", "not json", "not json"},
      {"jsonObjectLines", "   ", "   "},
      {"jsonObjectLines", "[1,2]", J("[1, 2]")},
      {"jsonObjectLines", "null", nullptr},
      {"jsonObjectLines", "{}", ""},
      {"jsonObjectLines", " \"quoted\" ", "quoted"},
      {"jsonObjectLines", J(R"({"a": true})"), "a:True"},
      {"jsonObjectLines", J(R"({"color": "black", "weight": 0.5, "n": null})"),
       "color:black\nweight:0.5\nn:None"},
      {"jsonObjectLines", R"({"size": [1, "x"]})", "size:[1, 'x']"},
      {"jsonObjectLines", 5, 5},
      {"jsonObjectLines", "", ""},
  };
  // departmentsJoin uses "&" over non-empty labels and gives empty text for a non-list. listJoin
  // uses "/", skips null and empty text, takes name or else a non-empty label or code from
  // objects, and spells nested values the Python way (True, single quotes). jsonObjectLines parses
  // text first: text that is not JSON stays as it is, and an object becomes key:value lines.
  for (const Case& c : cases) {
    EXPECT_EQ(_apply_transform(c.value, c.rule, row), c.expected) << c.rule << " " << c.value;
  }
  EXPECT_EQ(_apply_transform(7, std::nullopt, row), 7);
  EXPECT_EQ(_apply_transform(7, "", row), 7);
  EXPECT_EQ(_apply_transform(7, "Yen", row), 7);  // names are case-sensitive
}

TEST(CellRulesTest, BidRange) {
  // A missing or blank bound gives a bare "-". The bounds print in stored order, so 5 and 1 stay
  // as given. A bound that is not a number raises instead of being blanked.
  EXPECT_EQ(_bid_range(J(R"({"bidMin": 1})")), "-");
  EXPECT_EQ(_bid_range(J(R"({"bidMin": "", "bidMax": 3})")), "-");
  EXPECT_EQ(_bid_range(J(R"({"bidMin": 0.5, "bidMax": 1.25})")), "円0.50-円1.25");
  EXPECT_EQ(_bid_range(J(R"({"bidMin": 5, "bidMax": 1})")), "円5.00-円1.00");
  EXPECT_THROW(_bid_range(J(R"({"bidMin": "x", "bidMax": 1})")), quorix::ValueError);
}

TEST(CellRulesTest, ValuesThatDoNotConvertFailTheCell) {
  // Text, lists and objects that cannot be read as numbers make yen throw rather than produce a
  // cell.
  for (const Json& bad : {Json("abc"), J("[1]"), J(R"({"a": 1})")}) {
    EXPECT_THROW(_apply_transform(bad, "yen", Json::object()), quorix::ValueError) << bad;
  }
}

TEST(CellRulesTest, StorefrontLinks) {
  struct Case {
    Json value;
    Json row;
    std::string product;
    std::string seller;
  };
  // Only a value starting with lower-case "http" is kept as a product link, so "HTTPX" counts as
  // an ASIN. A null or empty value falls back to the row's asin for the product link but leaves
  // the seller link empty. The seller link embeds the value unescaped ("S&1"). The domain follows
  // marketId (6 gives .co.jp even with station GERMANY, 3.0 gives .co.uk, "4" and 11 give .com),
  // else the station, else .com.
  const std::vector<Case> cases = {
      {"http://already/link", J(R"({"asin": "B0"})"), "http://already/link",
       "https://www.amazon.com/gp/help/seller/at-a-glance.html?seller=http://already/link"},
      {"HTTPX", J("{}"), "https://www.amazon.com/dp/HTTPX",
       "https://www.amazon.com/gp/help/seller/at-a-glance.html?seller=HTTPX"},
      {nullptr, J(R"({"asin": "B0", "station": "japan"})"), "https://www.amazon.co.jp/dp/B0", ""},
      {nullptr, J("{}"), "", ""},
      {"", J(R"({"asin": "B1", "station": "GERMANY", "marketId": 6})"),
       "https://www.amazon.co.jp/dp/B1", ""},
      {"S&1", J(R"({"marketId": "4"})"), "https://www.amazon.com/dp/S&1",
       "https://www.amazon.com/gp/help/seller/at-a-glance.html?seller=S&1"},
      {"B2", J(R"({"marketId": 11})"), "https://www.amazon.com/dp/B2",
       "https://www.amazon.com/gp/help/seller/at-a-glance.html?seller=B2"},
      {"B3", J(R"({"marketId": 3.0})"), "https://www.amazon.co.uk/dp/B3",
       "https://www.amazon.co.uk/gp/help/seller/at-a-glance.html?seller=B3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_amazon_product_url(c.value, c.row), c.product) << c.value << c.row;
    EXPECT_EQ(_amazon_seller_url(c.value, c.row), c.seller) << c.value << c.row;
  }
}

TEST(CellRulesTest, CellConversion) {
  // Booleans become two fixed Chinese texts. Lists and objects become JSON text with ", " and ": "
  // separators, and non-ASCII characters are kept. Text starting with "=" is returned unchanged.
  EXPECT_EQ(_cell_value(true), "是");
  EXPECT_EQ(_cell_value(false), "否");
  EXPECT_EQ(_cell_value(1), 1);
  EXPECT_EQ(_cell_value(J("[]")), "[]");
  EXPECT_EQ(_cell_value(J("{}")), "{}");
  EXPECT_EQ(_cell_value(J(R"({"名": [1, 2.0]})")), "{\"名\": [1, 2.0]}");
  EXPECT_EQ(_cell_value(nullptr), nullptr);
  EXPECT_EQ(_cell_value("=1+1"), "=1+1");
}

// The export reads each column through a reader made once per export; it must give every
// cell exactly what the rules give it one by one.
TEST(CellRulesTest, ColumnReaderGivesWhatTheRulesGive) {
  std::vector<ExportColumn> columns = {
      {"t", std::nullopt, "asin", "badgeFlag"},
      {"t", "empty", "asin"},
      {"t", "missing", "also-missing"},
      {"t", "gkDatas.002.asin"},
      {"t", "gkDatas.99999999999999999999"},
      {"t", "gkDatas.x"},
      {"t", "text.length"},
      {"t", "m.0"},
      {"t", "a.b"},
      {"t", ""},
      {"t", "m..x"},
      {"t", "asin", std::nullopt, "noSuchRule"},
      {"t", "overviews", std::nullopt, "jsonObjectLines"},
      {"t", "flag"},
      {"t", "m"},
      {"t", "gkDatas"},
  };
  // Every scenario table for both sites is appended, so a column added to any table is checked
  // here without editing this test.
  for (const char* scenario :
       {"competitor-lookup", "product-research", "keyword-miner", "keyword-reverse"}) {
    for (const char* site : {"US", "JP"}) {
      const auto table = columns::columns_for_scenario(scenario, site);
      columns.insert(columns.end(), table->begin(), table->end());
    }
  }
  const Json rows = J(R"([
    {"asin": "B0", "empty": "", "gkDatas": [{"asin": "G1"}, {"asin": "G2"}, {"asin": "G3"}],
     "text": "abc", "m": {"0": "key zero", "": {"x": 1}}, "a.b": 1, "flag": true,
     "overviews": "{\"color\": \"black\"}", "bid": 1.005, "bidMin": 0.125, "bidMax": "2.5",
     "avgPrice": -0.001, "station": "japan", "asinUrl": "", "sellerId": "S1",
     "departments": [{"label": "Home"}, {"label": "Tools"}], "badges": ["a", {"name": "b"}],
     "primeExclusivePrice": -3, "deliveryPrice": "４", "amazonChoice": false},
    {"asin": "", "marketId": 4, "asinUrl": "http://x/y", "bid": "", "bidMin": null,
     "overviews": {"a": null}, "departments": "none", "amazonChoice": 1, "station": "Straße"},
    {}
  ])");
  // text and holder are shared by every read, so the reader must give the right cell whatever an
  // earlier column left in them.
  std::string text;
  Json holder;
  for (const ExportColumn& column : columns) {
    const detail::ColumnReader reader(column);
    for (const Json& row : rows) {
      const Json expected = _cell_value(_column_value(row, column));
      // A null pointer means the reader wrote its result into text. Otherwise the pointed-to value
      // still goes through _cell_value, as on the rule path.
      const Json* value = reader.read(row, text, holder);
      const Json got = value ? _cell_value(*value) : Json(text);
      EXPECT_EQ(got, expected) << column.title << " " << column.source.value_or("(none)") << " "
                               << row;
    }
  }
  // Conversion errors pass out of the reader as out of the rules.
  const detail::ColumnReader yen({"t", "bid", std::nullopt, "yen"});
  EXPECT_THROW(yen.read(J(R"({"bid": "abc"})"), text, holder), quorix::ValueError);
}

TEST(CellRulesTest, CollectFieldsAndPredicates) {
  // Field names come in first-seen order across the rows, each only once, so "a" keeps its place
  // from the first row.
  EXPECT_THAT(_collect_fields(J(R"([{"b": 1, "a": 2}, {"c": 3, "a": 4}])")),
              ElementsAre("b", "a", "c"));
  EXPECT_TRUE(_collect_fields(J("[]")).empty());
  EXPECT_TRUE(_is_blank(nullptr));
  EXPECT_TRUE(_is_blank(""));
  EXPECT_FALSE(_is_blank(" "));
  EXPECT_FALSE(_is_blank(0));
  // Single underscores between digits, padded signed Infinity and booleans count as numbers. A
  // doubled underscore, null and lists do not.
  EXPECT_TRUE(_is_number("1_000"));
  EXPECT_TRUE(_is_number(" -Infinity "));
  EXPECT_TRUE(_is_number(true));
  EXPECT_FALSE(_is_number("1__0"));
  EXPECT_FALSE(_is_number(nullptr));
  EXPECT_FALSE(_is_number(J("[1]")));
}

}  // namespace
}  // namespace quorix::seller_sprite::export_::xlsx
