// Dataset catalog intent matching helpers.
//
// match_catalog_intents() answers a free-text data query with the intent of a dataset
// catalogue that suits it best: one selected intent, a question to the user among close
// candidates, or a fallback to local keyword search. Scoring is deterministic and keeps no
// state: the same catalogue and query always give the same result map, candidate order
// included. Nothing here does I/O; any number of threads may call at once.
//
// Text rules shared by every step:
//   - normalising a text trims Unicode white space, lower-cases it by the full Unicode
//     mapping (root locale) and removes every white-space character left inside;
//   - a token is a maximal run of [A-Za-z0-9_] or a maximal run of two or more ideographs
//     U+4E00..U+9FFF; everything else separates tokens;
//   - a value is scored by its text form (texts as they are, integers in decimal, reals in
//     their shortest round-trip digits, True, lists and maps in their printed form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/json.h"

namespace quorix::query::services::catalog_scorer {

// Options of match_catalog_intents(). Any integer is accepted for either field.
struct IntentMatchOptions {
  // Lowest score with which an intent becomes a candidate (inclusive).
  std::int64_t min_score = 30;
  // Candidates at most this many points below the top score stay in the answer (inclusive).
  // A negative value counts as 0.
  std::int64_t ambiguous_delta = 20;

  bool operator==(const IntentMatchOptions&) const = default;
};

// What one intent scored against a query.
struct IntentScore {
  // 0 or more.
  std::int64_t score = 0;
  // Text forms of the matched values, in order of first occurrence, without repeats.
  std::vector<std::string> deduped_terms;
  // At most one "<field> 命中 a, b, c" part per scored field, in field order.
  std::vector<std::string> reason_parts;

  bool operator==(const IntentScore&) const = default;
};

// Scores `query` against the "intents" of `catalog` and returns the match result map
// ("matched", "query", "catalog_version", "intent_count", "ask_user_question_required",
// "fallback_required", "fallback_reason", "candidates", "selected", "agent_instruction") or
// the fallback result map (the same keys plus "fallback_query_keywords" before "candidates").
// Throws TypeError when `catalog` is not a map and ValueError "query 不能为空" when the
// query is blank.
Json match_catalog_intents(const Json& catalog, std::string_view query,
                           const std::optional<IntentMatchOptions>& options = std::nullopt);

// Fixed instruction texts for the agent that reads a result.
inline constexpr std::string_view MATCH_INSTRUCTION =
    "后续构造查询时必须优先遵循 selected.intent_constraints 中的业务口径、规则和约束，再执行 "
    "query_metadata 字段校验；若约束与硬性查询铁律冲突，以硬性铁律为准。";
inline constexpr std::string_view FALLBACK_INSTRUCTION =
    "catalog 未命中时应静默回退到本地关键词搜索，再按候选数量进行结构化确认。";

// ---- The steps of a match, exposed for the tests and for callers that score by hand ----

// `value` trimmed, lower-cased and with every white-space character removed.
std::string _normalize(std::string_view value);

// Every token of `value`, in order, repeats kept. Does not normalise.
std::vector<std::string> _tokens(std::string_view value);

// Score of one normalised value against the normalised query with the field's weight:
// `weight` when equal; weight - 15 (at least 1) when one contains the other; otherwise
// weight times the share of the value's distinct tokens that occur in the query, truncated
// (at least 1 when any token is shared); 0 when nothing matches.
std::int64_t _match_text_score(std::string_view candidate, std::string_view query,
                               std::int64_t weight);

// Score, matched terms and reason parts of one intent map against the normalised, non-empty
// query, plus the priority bonus (0..10) when anything matched. TypeError when `intent` is
// not a map.
IntentScore _score_intent(const Json& intent, std::string_view normalized_query);

// The value as an integer; never fails. Integers as they are, true 1, false 0, reals
// truncated toward zero (infinities and NaN 0), texts of an optional sign and ASCII digits
// with white space around them; everything else 0. Values beyond the 64-bit range are held
// at the nearest 64-bit limit, so their sign and size against 0 and 1000 are kept.
std::int64_t _safe_int(const Json& value);

// The candidate record of `intent`: "intent_code", "intent_name", "dataset_alias",
// "table_id", "dataset_name", "priority", "score", "matched_terms", "reason",
// "intent_constraints".
Json _candidate(const Json& intent, std::int64_t score,
                const std::vector<std::string>& matched_terms, std::string_view reason);

// The intent's business rules: "scenario_description", "notes", "default_filters",
// "comparison_strategy", "recommended_dimensions", "recommended_metrics", "select_columns",
// "extra_rules".
Json _intent_constraints(const Json& intent);

// `fallback` when `value` is null, else `value`.
Json _value_or_default(const Json& value, const Json& fallback);

// Tokens of the normalised query, or the trimmed query alone when it has none.
std::vector<std::string> _fallback_keywords(std::string_view query);

// The fallback result for `query`, `reason` ("empty_catalog" or "no_intent_match") and
// `catalog`.
Json _fallback_result(std::string_view query, std::string_view reason, const Json& catalog);

namespace detail {

// The token rule, for reference; tokens are cut by a hand-written scanner over code points.
inline constexpr std::string_view TOKEN_PATTERN = "[A-Za-z0-9_]+|[\\u4e00-\\u9fff]{2,}";

// Keys of an intent whose values become "extra_rules", in this order.
inline constexpr std::string_view EXTRA_RULE_KEYS[] = {
    "query_rules", "rules",        "constraints", "query_constraints",
    "field_rules", "filter_rules", "metric_rules"};

}  // namespace detail

}  // namespace quorix::query::services::catalog_scorer
