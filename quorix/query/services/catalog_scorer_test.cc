/*
 * Table-driven tests of every step of a catalog match: text normalisation and tokens, the score of
 * one value, the score of one intent with its priority bonus, integer reading, candidate and
 * constraint records, and the whole match and fallback result maps. Each case streams its input
 * into the failure message, so a failing row names itself. The whole-result tests compare the full
 * dumped text, so they fix key order, value types and the treatment of absent, null and non-map
 * entries in one place.
 */
#include "quorix/query/services/catalog_scorer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/core/json.h"
#include "quorix/core/text.h"

namespace quorix::query::services::catalog_scorer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Parses JSON text, so intents and catalogs can be written as literals and numbers keep their JSON
// kind (2.0 stays real, 12 stays integer).
Json J(std::string_view text) { return core::json::parse(text); }

// ensure_ascii is off so Chinese text is written as is and the expected strings below can hold it
// literally; the comparison is on the whole text, so key order matters too.
std::string dump(const Json& v) {
  core::json::WriteOptions o;
  o.ensure_ascii = false;
  return core::json::dump(v, o);
}

// ---------------------------------------------------------------- normalisation, tokens

TEST(NormalizeTest, TrimsLowersAndDropsWhiteSpace) {
  // The rows also show that the ASCII separators 0x1C..0x1F, U+2028 and U+205F count as white
  // space and are dropped, and that full-width letters are lowered but stay full-width.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Sales GMV \t", "salesgmv"},
      {"销量 趋势", "销量趋势"},
      {" \u3000\u00a0\n ", ""},
      {"a\x1c"
       "b\x1f"
       "c\u2028d\u205fe",
       "abcde"},
      {"a\u200bb\ufeff", "a\u200bb\ufeff"},  // zero-width characters are no white space
      {"ＧＭＶ", "ｇｍｖ"},                  // no width folding
      {"ÉCOLE Ünïcode", "écoleünïcode"},
      {"ΟΔΟΣ ΟΔΟΣ", "οδοςοδος"},  // final sigma seen before the blank is removed
      {"İ", "i\u0307"},           // full mapping, not the simple one
      {"KELVIN\u212a", "kelvink"},
      {"a-b_C,!", "a-b_c,!"},
  };
  for (const auto& c : cases) EXPECT_EQ(_normalize(c.in), c.out) << c.in;
}

TEST(NormalizeTest, AgreesWithFullCaseMappingForEveryCodePoint) {
  // Checks every Unicode scalar value against the core text helpers: full lower-casing, then
  // dropping each code point that is_space reports. Dropping all white space also covers the trim,
  // so no separate trim step is needed.
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    // Surrogates are no scalar values and cannot be written as UTF-8, so they are skipped.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s = "A";
    core::text::append_utf8(s, c);
    std::string expected;
    for (char32_t d : core::text::to_u32(core::text::to_lower(s))) {
      if (!core::text::is_space(d)) core::text::append_utf8(expected, d);
    }
    // ASSERT rather than EXPECT stops at the first mismatch instead of flooding the log over about
    // 1.1 million code points; the code point is printed in hex.
    ASSERT_EQ(_normalize(s), expected) << "U+" << std::hex << static_cast<unsigned>(c);
  }
}

TEST(TokensTest, AsciiRunsAndIdeographRunsOfTwoOrMore) {
  // The rows show that '-' separates while '_' stays inside a token, a lone ideograph yields no
  // token, é and full-width letters end an ASCII run, kana and Hangul are never tokens, and U+4DFF
  // and U+A000 lie just outside the ideograph range.
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"gmv趋势", {"gmv", "趋势"}},
      {"销量,趋势", {"销量", "趋势"}},
      {"a-b_c", {"a", "b_c"}},
      {"月度销量", {"月度销量"}},
      {"店,铺", {}},
      {"店", {}},
      {"店铺", {"店铺"}},
      {"gmvbyasin", {"gmvbyasin"}},
      {"ab ab", {"ab", "ab"}},  // repeats kept
      {"caf\u00e9x", {"caf", "x"}},
      {"ｇｍｖ！？", {}},
      {"かな한글销量", {"销量"}},
      {"\u4dff\u4e00\u9fff\ua000", {"\u4e00\u9fff"}},
      {"x\xff"
       "y",
       {"x", "y"}},  // a bad byte separates
  };
  for (const auto& c : cases) EXPECT_EQ(_tokens(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------- value scores

// "t0,t1,...,t(n-1)": n distinct tokens.
std::string token_list(int n, std::string_view sep = ",") {
  // Callers pass "/" as the separator for the query. With the same comma, a shorter list would be
  // a substring of a longer one and fall under the containment rule instead of the token share.
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += sep;
    s += "t" + std::to_string(i);
  }
  return s;
}

TEST(MatchTextScoreTest, RulesInOrder) {
  // Token share, worked: "asin,gmv,sales" has 3 distinct tokens and "gmv/销量" shares only gmv, so
  // 100/3 gives 33, 70/3 gives 23, 40/3 gives 13 and 30/3 gives 10. "！？" has no tokens yet scores
  // full weight by equality. "销量排名" and "销量趋势" are each one token, so nothing is shared.
  struct Case {
    std::string candidate, query;
    std::int64_t weight, expected;
  } cases[] = {
      {"gmv", "gmv", 100, 100},
      {"销量", "店铺销量趋势", 100, 85},  // value inside the query
      {"月度销量", "销量", 100, 85},      // query inside the value
      {"销量", "店铺销量趋势", 10, 1},    // weight - 15, at least 1
      {"", "gmv", 30, 15},                // the empty text lies inside every text
      {"销量排名", "销量趋势", 100, 0},
      {"ｇｍｖ", "gmv", 100, 0},
      {"！？", "！？", 40, 40},
      {"asin,gmv,sales", "gmv/销量", 100, 33},
      {"asin,gmv,sales", "gmv/销量", 70, 23},
      {"asin,gmv,sales", "gmv/销量", 40, 13},
      {"asin,gmv,sales", "gmv/销量", 30, 10},
      {"asin,gmv", "gmv,asin,x", 100, 100},  // share is of the value's tokens
      {"gmv,gmv,x", "gmv", 100, 85},         // contains: rule 2 wins
      {"x,gmv,gmv", "gmv/y", 100, 50},       // distinct tokens only
      {"店,铺", "店铺", 100, 0},             // no tokens in the value
      {"gmv", "!!!", 100, 0},                // no tokens in the query
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_match_text_score(c.candidate, c.query, c.weight), c.expected)
        << c.candidate << " / " << c.query << " / " << c.weight;
  }
}

// Integer arithmetic would give 58 and 47 here. The expected 57 and 46 fix that the share is a
// floating-point ratio multiplied by the weight and then truncated.
TEST(MatchTextScoreTest, TokenShareFollowsFloatingPoint) {
  // 29 of 50 tokens at weight 100: 100 * 0.58 is 57.99999... -> 57.
  EXPECT_EQ(_match_text_score(token_list(50), token_list(29, "/"), 100), 57);
  // 47 of 70 at weight 70: 46.99999... -> 46.
  EXPECT_EQ(_match_text_score(token_list(70), token_list(47, "/"), 70), 46);
  // 1 of 31 at weight 30 truncates to 0 and is raised to 1.
  EXPECT_EQ(_match_text_score(token_list(31), "t0/zz", 30), 1);
}

// ---------------------------------------------------------------- intent scores

TEST(ScoreIntentTest, WorkedExample) {
  // Trace: "销量 趋势" normalises to the query, so keywords (weight 100) score 100. "GMV", "看销量" and
  // "店铺销量" neither contain nor are contained in "销量趋势" and share no token. Priority 250 adds 2,
  // giving 102.
  const Json intent = J(R"({"keywords": ["GMV", "销量 趋势"], "use_case": "看销量",
                            "intent_name": "店铺销量", "priority": 250})");
  // The query is passed already normalised, as _score_intent requires.
  const IntentScore s = _score_intent(intent, "销量趋势");
  EXPECT_EQ(s.score, 102);
  EXPECT_THAT(s.deduped_terms, ElementsAre("销量 趋势"));
  EXPECT_THAT(s.reason_parts, ElementsAre("keywords 命中 销量 趋势"));
}

TEST(ScoreIntentTest, FieldsValuesAndReasons) {
  // The weights these rows imply are keywords 100, use_cases 70, scenario_description 40,
  // intent_name, dataset_name and dataset_alias 30. Every matching value of a field adds its own
  // score, so two equal keywords give 200 and four contained letters give 4 × 85 = 340. The reason
  // lists at most three values, with repeats, while the terms drop only exact repeats ("GMV" and
  // "gmv" both stay). use_case and scenario are read only when use_cases or scenario_description
  // is empty. Falsy and blank values are skipped even where their text would match, and unknown
  // keys are ignored.
  struct Case {
    std::string intent;
    std::string query;
    std::int64_t score;
    std::vector<std::string> terms;
    std::vector<std::string> reasons;
  } cases[] = {
      {R"({"keywords": ["销量", "销量"]})", "销量", 200, {"销量"}, {"keywords 命中 销量, 销量"}},
      {R"({"keywords": ["GMV", "gmv"]})", "gmv", 200, {"GMV", "gmv"}, {"keywords 命中 GMV, gmv"}},
      {R"({"intent_name": "销量", "dataset_name": "销量"})",
       "销量",
       60,
       {"销量"},
       {"intent_name 命中 销量", "dataset_name 命中 销量"}},
      {R"({"keywords": ["a", "b", "c", "d"]})",
       "abcd",
       340,
       {"a", "b", "c", "d"},
       {"keywords 命中 a, b, c"}},
      {R"({"keywords": "ab cd"})", "abcd", 100, {"ab cd"}, {"keywords 命中 ab cd"}},
      {R"({"keywords": 2024})", "2024", 100, {"2024"}, {"keywords 命中 2024"}},
      {R"({"keywords": [2.0, true]})",
       "2.0true",
       170,
       {"2.0", "True"},
       {"keywords 命中 2.0, True"}},
      {R"({"keywords": [["A", 1]]})", "['a',1]", 100, {"['A', 1]"}, {"keywords 命中 ['A', 1]"}},
      {R"({"intent_name": ["x", "y"]})",
       "['x','y']",
       30,
       {"['x', 'y']"},
       {"intent_name 命中 ['x', 'y']"}},
      {R"({"use_cases": [], "use_case": "x"})", "x", 70, {"x"}, {"use_cases 命中 x"}},
      {R"({"use_cases": ["y"], "use_case": "x"})", "x", 0, {}, {}},
      {R"({"scenario_description": "", "scenario": "x"})",
       "x",
       40,
       {"x"},
       {"scenario_description 命中 x"}},
      {R"({"scenario_description": "y", "scenario": "x"})", "x", 0, {}, {}},
      {R"({"dataset_alias": "X", "dataset_name": "x"})",
       "x",
       60,
       {"x", "X"},
       {"dataset_name 命中 x", "dataset_alias 命中 X"}},
      {R"({"keywords": [null, false, 0, 0.0, "", "   ", [], {}], "intent_name": 0})",
       "0",
       0,
       {},
       {}},
      {R"({"keywords": ["zz"], "priority": 900})", "gmv", 0, {}, {}},  // no bonus for nothing
      {R"({"keywords": ["A", "b", "c"], "unknown": "abc"})",
       "abc",
       255,
       {"A", "b", "c"},
       {"keywords 命中 A, b, c"}},
  };
  for (const auto& c : cases) {
    const IntentScore s = _score_intent(J(c.intent), c.query);
    EXPECT_EQ(s.score, c.score) << c.intent;
    EXPECT_EQ(s.deduped_terms, c.terms) << c.intent;
    EXPECT_EQ(s.reason_parts, c.reasons) << c.intent;
  }
}

TEST(ScoreIntentTest, PriorityBonus) {
  // The bonus these rows show is the priority (read as by _safe_int) divided by 100, held to
  // 0..10. So 250 gives 2, 399.9 is truncated to 399 and gives 3, the text "3.5" reads as 0, true
  // reads as 1 and gives 0, and an oversized text or uint64 max is held at the 64-bit limit and
  // gives 10.
  struct Case {
    std::string priority;
    std::int64_t bonus;
  } cases[] = {
      {"250", 2},
      {"99", 0},
      {"399.9", 3},
      {"\"300\"", 3},
      {"\"3.5\"", 0},
      {"-50", 0},
      {"5000", 10},
      {"1000", 10},
      {"true", 0},
      {"null", 0},
      {"[500]", 0},
      {"\"" + std::string(30, '9') + "\"", 10},
      {"\"-" + std::string(30, '9') + "\"", 0},
      {"18446744073709551615", 10},
  };
  for (const auto& c : cases) {
    // "gmv" equals the query, so the base score is always 100 and the difference is the bonus
    // alone.
    const Json intent = J(R"({"keywords": ["gmv"], "priority": )" + c.priority + "}");
    EXPECT_EQ(_score_intent(intent, "gmv").score, 100 + c.bonus) << c.priority;
  }
  // An absent priority adds nothing.
  EXPECT_EQ(_score_intent(J(R"({"keywords": ["gmv"]})"), "gmv").score, 100);
}

TEST(ScoreIntentTest, RefusesAnIntentThatIsNotAMap) {
  EXPECT_THROW(_score_intent(J("[1]"), "gmv"), TypeError);
}

TEST(SafeIntTest, ReadsEveryKind) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The rows show that text must be an optional sign and ASCII digits only: leading zeros pass,
  // while "1_000", exponents, decimals and Arabic-Indic digits read as 0. Out-of-range texts and
  // reals are held at the nearest limit.
  struct Case {
    Json value;
    std::int64_t expected;
  } cases[] = {
      {Json(42), 42},
      {Json(-7), -7},
      {Json(true), 1},
      {Json(false), 0},
      {Json(2.9), 2},
      {Json(-2.9), -2},
      {Json(std::numeric_limits<double>::infinity()), 0},
      {Json(std::nan("")), 0},
      {Json(1e300), kMax},
      {Json(-1e300), kMin},
      {Json(std::numeric_limits<std::uint64_t>::max()), kMax},
      {Json("250"), 250},
      {Json("  7 \n"), 7},
      {Json("+5"), 5},
      {Json("-3"), -3},
      {Json("007"), 7},
      {Json("3.5"), 0},
      {Json("1e3"), 0},
      {Json("abc"), 0},
      {Json(""), 0},
      {Json("+"), 0},
      {Json("1_000"), 0},
      {Json("\u0661\u0662"), 0},
      {Json("9223372036854775807"), kMax},
      {Json("-9223372036854775808"), kMin},
      {Json("9223372036854775808"), kMax},
      {Json(std::string(30, '9')), kMax},
      {Json("-" + std::string(30, '9')), kMin},
      {Json(nullptr), 0},
      {J("[1]"), 0},
      {J(R"({"a": 1})"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(_safe_int(c.value), c.expected) << c.value.dump();
}

// ---------------------------------------------------------------- selection and results

TEST(MatchCatalogIntentsTest, RefusesABlankQueryAndANonMapCatalog) {
  // A "{}" catalog would otherwise give an empty_catalog fallback, so the ValueError shows the
  // blank-query check runs before the catalog is looked at.
  for (const char* q : {"", "   ", "\u3000\n"}) {
    try {
      match_catalog_intents(J("{}"), q);
      ADD_FAILURE() << "no error for [" << q << "]";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "query 不能为空");
    }
  }
  EXPECT_THROW(match_catalog_intents(J("[]"), "gmv"), TypeError);
  // A null catalog with a blank query raises TypeError, not ValueError, so the map check comes
  // first.
  EXPECT_THROW(match_catalog_intents(J("null"), "   "), TypeError);
}

TEST(MatchCatalogIntentsTest, EmptyCatalogFallbacks) {
  // A missing, null or non-list "intents" counts as an empty catalog, the same as an empty list.
  for (const char* catalog : {R"({})", R"({"intents": null})", R"({"intents": {"a": 1}})",
                              R"({"intents": "x"})", R"({"intents": 3})", R"({"intents": []})"}) {
    const Json r = match_catalog_intents(J(catalog), "gmv");
    EXPECT_EQ(r["fallback_reason"], "empty_catalog") << catalog;
    EXPECT_EQ(r["candidates"], Json::array());
    EXPECT_TRUE(r["selected"].is_null());
    EXPECT_EQ(r["intent_count"], 0);
  }
  // A non-empty list of non-maps raises no error even though _score_intent would refuse each
  // entry. The entries are skipped, so the reason is no_intent_match, not empty_catalog.
  const Json r = match_catalog_intents(J(R"({"intents": [1, "x", [2]]})"), "gmv");
  EXPECT_EQ(r["fallback_reason"], "no_intent_match");
}

TEST(MatchCatalogIntentsTest, WholeMatchResult) {
  // Only A1 matches (102, as in the worked example), "B" scores 0 and the text entry is skipped.
  // intent_count is 3 because the catalog has no count of its own and every list entry is counted.
  const Json catalog = J(R"({"version": "2024.1", "intents": [
      {"intent_code": "A1", "intent_name": "店铺销量", "keywords": ["GMV", "销量 趋势"],
       "dataset_alias": "ds", "table_id": 12, "priority": 250, "notes": "n",
       "default_filters": null, "rules": null, "metric_rules": [1], "query_rules": "q"},
      {"intent_code": "B", "keywords": ["other"]},
      "not a map"]})");
  // The query is echoed untouched while scoring uses its normalised form "销量趋势".
  const Json r = match_catalog_intents(catalog, " 销量 趋势 ");
  // In the record, null default_filters becomes [], absent lists and maps get empty defaults, and
  // table_id keeps its integer form. extra_rules holds only the rule keys present, in the fixed
  // key order, with null values kept. The single candidate is also the selected one.
  EXPECT_EQ(
      dump(r),
      R"({"matched": true, "query": " 销量 趋势 ", "catalog_version": "2024.1", )"
      R"("intent_count": 3, "ask_user_question_required": false, )"
      R"("fallback_required": false, "fallback_reason": null, "candidates": [)"
      R"({"intent_code": "A1", "intent_name": "店铺销量", "dataset_alias": "ds", )"
      R"("table_id": 12, "dataset_name": null, "priority": 250, "score": 102, )"
      R"("matched_terms": ["销量 趋势"], "reason": "keywords 命中 销量 趋势", )"
      R"("intent_constraints": {"scenario_description": null, "notes": "n", )"
      R"("default_filters": [], "comparison_strategy": {}, "recommended_dimensions": [], )"
      R"("recommended_metrics": [], "select_columns": [], "extra_rules": )"
      R"({"query_rules": "q", "rules": null, "metric_rules": [1]}}}], )"
      R"("selected": {"intent_code": "A1", "intent_name": "店铺销量", "dataset_alias": "ds", )"
      R"("table_id": 12, "dataset_name": null, "priority": 250, "score": 102, )"
      R"("matched_terms": ["销量 趋势"], "reason": "keywords 命中 销量 趋势", )"
      R"("intent_constraints": {"scenario_description": null, "notes": "n", )"
      R"("default_filters": [], "comparison_strategy": {}, "recommended_dimensions": [], )"
      R"("recommended_metrics": [], "select_columns": [], "extra_rules": )"
      R"({"query_rules": "q", "rules": null, "metric_rules": [1]}}}, )"
      R"("agent_instruction": "后续构造查询时必须优先遵循 selected.intent_constraints )"
      R"(中的业务口径、规则和约束，再执行 query_metadata 字段校验；若约束与硬性查询铁律冲突，)"
      R"(以硬性铁律为准。"})");
}

TEST(MatchCatalogIntentsTest, WholeFallbackResult) {
  const Json catalog = J(R"({"version": 3, "intent_count": "many", "intents": [
      {"keywords": ["zzz"]}, {"keywords": ["yyy"]}]})");
  // The keywords come from the normalised "sales趋势", whose ASCII run and ideograph run form
  // separate tokens. version and the catalog's own intent_count are passed through whatever their
  // type.
  const Json r = match_catalog_intents(catalog, "  Sales 趋势 ");
  EXPECT_EQ(dump(r),
            R"({"matched": false, "query": "  Sales 趋势 ", "catalog_version": 3, )"
            R"("intent_count": "many", "ask_user_question_required": false, )"
            R"("fallback_required": true, "fallback_reason": "no_intent_match", )"
            R"("fallback_query_keywords": ["sales", "趋势"], "candidates": [], "selected": null, )"
            R"("agent_instruction": "catalog 未命中时应静默回退到本地关键词搜索，)"
            R"(再按候选数量进行结构化确认。"})");
}

TEST(MatchCatalogIntentsTest, IntentCount) {
  const Json hit = J(R"({"intents": [1, {"keywords": ["gmv"]}, "x"]})");
  EXPECT_EQ(match_catalog_intents(hit, "gmv")["intent_count"], 3);
  EXPECT_EQ(match_catalog_intents(hit, "zzz")["intent_count"], 0);
  // A present intent_count key is echoed in both results, even when null, text or 0.
  for (const char* count : {"null", "\"seven\"", "0"}) {
    Json c = hit;
    c["intent_count"] = J(count);
    EXPECT_EQ(match_catalog_intents(c, "gmv")["intent_count"], J(count));
    EXPECT_EQ(match_catalog_intents(c, "zzz")["intent_count"], J(count));
  }
}

// Codes of the candidates, and whether a single one was selected.
std::vector<std::string> codes(const Json& r) {
  // get<std::string> needs every code to be text, which the candidate record ensures: 7 becomes
  // "7" and an absent code becomes "".
  std::vector<std::string> out;
  for (const Json& c : r["candidates"]) out.push_back(c["intent_code"].get<std::string>());
  return out;
}

TEST(MatchCatalogIntentsTest, MinimumScoreIsInclusive) {
  // intent_name equal to the query: 30. Scenario containment 25 + priority 400: 29.
  const Json catalog = J(R"({"intents": [
      {"intent_code": "low", "scenario_description": "gmv", "priority": 400},
      {"intent_code": "at", "intent_name": "gmvx"}]})");
  // The priority bonus counts toward the threshold: 25 + 4 = 29 still falls short of the default
  // 30.
  const Json r = match_catalog_intents(catalog, "gmvx");
  EXPECT_THAT(codes(r), ElementsAre("at"));
  EXPECT_EQ(r["selected"]["score"], 30);
  // With no candidate left, the result becomes the no_intent_match fallback.
  const Json none = match_catalog_intents(catalog, "gmvx", IntentMatchOptions{.min_score = 31});
  EXPECT_EQ(none["fallback_reason"], "no_intent_match");
}

TEST(MatchCatalogIntentsTest, AmbiguityWindow) {
  // "top": 100 (+ bonus from priority); "near": use case 55 + scenario 25 = 80.
  auto catalog = [](int top_priority) {
    Json c = J(R"({"intents": [
        {"intent_code": "near", "use_cases": ["gm"], "scenario": "mv"},
        {"intent_code": "top", "keywords": ["gmv"]}]})");
    c["intents"][1]["priority"] = top_priority;
    return c;
  };
  // 100 - 80 = 20 lies inside the inclusive window, so both stay, the user must be asked, nothing
  // is selected, and "matched" is still true.
  const Json twenty = match_catalog_intents(catalog(0), "gmv");
  EXPECT_THAT(codes(twenty), ElementsAre("top", "near"));
  EXPECT_TRUE(twenty["ask_user_question_required"].get<bool>());
  EXPECT_TRUE(twenty["selected"].is_null());
  EXPECT_TRUE(twenty["matched"].get<bool>());

  // Priority 100 lifts the top score to 101, a gap of 21, so "near" drops out and the lone
  // candidate is selected.
  const Json twenty_one = match_catalog_intents(catalog(100), "gmv");
  EXPECT_THAT(codes(twenty_one), ElementsAre("top"));
  EXPECT_FALSE(twenty_one["ask_user_question_required"].get<bool>());
  EXPECT_EQ(twenty_one["selected"], twenty_one["candidates"][0]);

  const Json wide =
      match_catalog_intents(catalog(100), "gmv", IntentMatchOptions{.ambiguous_delta = 21});
  EXPECT_THAT(codes(wide), ElementsAre("top", "near"));

  // A negative window counts as 0: the top record and its equals stay.
  const Json negative =
      match_catalog_intents(catalog(0), "gmv", IntentMatchOptions{.ambiguous_delta = -5});
  EXPECT_THAT(codes(negative), ElementsAre("top"));
  EXPECT_EQ(negative["selected"]["intent_code"], "top");
}

TEST(MatchCatalogIntentsTest, RankingTieBreaks) {
  // Every entry scores 100, because priority 50 and "99" both give a bonus of 0.
  const Json catalog = J(R"({"intents": [
      {"intent_code": "A2", "keywords": ["gmv"], "priority": 50},
      {"intent_code": "A10", "keywords": ["gmv"], "priority": 50},
      {"keywords": ["gmv"], "priority": 50, "intent_name": "first"},
      {"intent_code": "", "keywords": ["gmv"], "priority": 50, "intent_name": "second"},
      {"intent_code": "Z", "keywords": ["gmv"], "priority": "99"},
      {"intent_code": "é", "keywords": ["gmv"], "priority": 50},
      {"intent_code": 7, "keywords": ["gmv"], "priority": 50}]})");
  const Json r = match_catalog_intents(catalog, "GMV");
  // With equal scores, the higher priority comes first, then intent_code by plain text order
  // ("A10" before "A2", "é" after ASCII). Equal codes keep catalog order, and a missing code sorts
  // as "".
  EXPECT_THAT(codes(r), ElementsAre("Z", "", "", "7", "A10", "A2", "é"));
  EXPECT_EQ(r["candidates"][1]["intent_name"], "first");
  EXPECT_EQ(r["candidates"][2]["intent_name"], "second");
  // The text priority "99" is reported as an integer.
  EXPECT_EQ(r["candidates"][0]["priority"], 99);
}

TEST(MatchCatalogIntentsTest, CandidateFields) {
  // A non-text code or name becomes its text form, and a priority that does not read as an integer
  // gives 0.
  const Json intent = J(R"({"intent_code": 7, "intent_name": 2.5, "priority": "x",
                            "scenario_description": "", "comparison_strategy": "",
                            "default_filters": null, "select_columns": 0})");
  const Json c = _candidate(intent, 40, {"a"}, "a；b");
  EXPECT_EQ(c["intent_code"], "7");
  EXPECT_EQ(c["intent_name"], "2.5");
  EXPECT_EQ(c["priority"], 0);
  EXPECT_EQ(c["reason"], "a；b");
  const Json& k = c["intent_constraints"];
  EXPECT_TRUE(k["scenario_description"].is_null());
  // Only null takes a default, so an empty text and a 0 are kept. An empty scenario_description
  // without a scenario becomes null, and with no rule keys extra_rules is an empty map.
  EXPECT_EQ(k["comparison_strategy"], "");
  EXPECT_EQ(k["default_filters"], Json::array());
  EXPECT_EQ(k["select_columns"], 0);
  EXPECT_EQ(k["extra_rules"], Json::object());

  EXPECT_EQ(_intent_constraints(
                J(R"({"scenario_description": "", "scenario": "x"})"))["scenario_description"],
            "x");
  EXPECT_EQ(_intent_constraints(
                J(R"({"scenario_description": "d", "scenario": "x"})"))["scenario_description"],
            "d");
  EXPECT_EQ(_candidate(J(R"({"intent_code": ""})"), 1, {}, "")["intent_code"], "");
  EXPECT_EQ(_candidate(J(R"({"intent_code": null})"), 1, {}, "")["intent_code"], "");
}

TEST(MatchCatalogIntentsTest, ReasonsJoinedWithFullWidthSemicolon) {
  // Reasons follow field order, so keywords come before use_cases.
  const Json catalog = J(R"({"intents": [{"keywords": ["x"], "use_cases": ["x"]}]})");
  EXPECT_EQ(match_catalog_intents(catalog, "x")["selected"]["reason"],
            "keywords 命中 x；use_cases 命中 x");
}

TEST(MatchCatalogIntentsTest, LeavesItsInputsUnchanged) {
  // The result replaces the null default_filters with [], so this checks that the catalog itself
  // is not rewritten.
  const Json catalog = J(R"({"intents": [{"keywords": ["gmv"], "default_filters": null}]})");
  const Json before = catalog;
  match_catalog_intents(catalog, "gmv");
  EXPECT_EQ(catalog, before);
}

TEST(FallbackKeywordsTest, TokensOrTheTrimmedQuery) {
  struct Case {
    std::string query;
    std::vector<std::string> keywords;
  } cases[] = {
      {"  Sales 趋势 ", {"sales", "趋势"}},
      {"ab cd", {"abcd"}},
      {" 卖 ", {"卖"}},
      {"!!!", {"!!!"}},
      {"销量 销量", {"销量销量"}},
      {"a-b", {"a", "b"}},
      {"Top Sellers 趋势", {"topsellers", "趋势"}},
      {" A ！ B ", {"a", "b"}},
      {" ！ Ｂ ", {"！ Ｂ"}},
  };
  for (const auto& c : cases) EXPECT_EQ(_fallback_keywords(c.query), c.keywords) << c.query;
}

TEST(ValueOrDefaultTest, OnlyNullIsReplaced) {
  EXPECT_EQ(_value_or_default(nullptr, Json::array()), Json::array());
  EXPECT_EQ(_value_or_default(0, Json::array()), 0);
  EXPECT_EQ(_value_or_default("", Json::array()), "");
  EXPECT_EQ(_value_or_default(Json::object(), Json::array()), Json::object());
}

}  // namespace
}  // namespace quorix::query::services::catalog_scorer
