/*
 * Ranks a catalogue's intents against a user query. Texts are lower-cased and stripped of white
 * space; a field value then scores its full weight on an exact match, the weight less 15 when one
 * text contains the other, or else the weight scaled by the share of its distinct tokens (ASCII
 * word runs, runs of two or more ideographs) that the query holds. score_intent sums six weighted
 * fields plus a priority bonus and keeps reasons; match_catalog_intents keeps intents reaching
 * min_score, sorts them and returns those within ambiguous_delta of the best, selecting one only
 * when it stands alone. An empty catalogue or no qualifying intent gives a fallback result.
 */
#include "quorix/query/services/catalog_scorer.h"

#include <string.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <unordered_set>
#include <utility>

#include "quorix/core/errors.h"
#include "quorix/core/text.h"
#include "quorix/core/values.h"

namespace quorix::query::services::catalog_scorer {
namespace {

namespace text = quorix::core::text;
namespace values = quorix::core::values;

// Marker outside the Unicode range that decode_at returns for malformed bytes; remove_space_into
// copies such a byte unchanged, and normalize_into takes it as a reason to use the full
// lower-casing.
constexpr char32_t kInvalid = 0xFFFFFFFF;
// The full-width semicolon that join_reason puts between reason parts.
constexpr std::string_view kReasonJoin = "；";

// Decodes the code point at s[i]; `len` receives its byte length (1 for a bad byte, which
// yields kInvalid).
[[gnu::always_inline]] inline char32_t decode_at(std::string_view s, std::size_t i,
                                                 std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  char32_t min;
  // Lead bytes C0 and C1 could only start overlong forms of ASCII, and F5 and above only code
  // points past U+10FFFF, so they are rejected at once, along with stray continuation bytes
  // 80..BF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // All `need` continuation bytes must lie inside the text; a sequence cut off at the end is
  // invalid.
  if (i + need >= s.size()) return kInvalid;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below the 0x800 minimum), values past U+10FFFF
  // such as F4 90 80 80, and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  // `len` was set to 1 above, so every failure advances callers by one byte only.
  len = need + 1;
  return cp;
}

// The white space that normalising removes: U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
inline bool is_space(char32_t c) {
  // Up to the space: the controls U+0009..U+000D and U+001C..U+001F, plus the space itself.
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || c >= 0x1C;
  // Nothing from U+0021 to U+0084 is white space.
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length 3 when s[i..] is a well-formed sequence of a code point in U+3001..U+9FFF (CJK
// symbols, kana, ideographs: none of them cased or white space), else 0.
inline std::size_t caseless_cjk_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Lead bytes E3..E9 start exactly the three-byte forms of U+3000..U+9FFF, none of them overlong,
  // so checking the two continuation bytes suffices.
  if (b0 < 0xE3 || b0 > 0xE9 || i + 2 >= s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 0;  // U+3000, the ideographic space
  return 3;
}

// True when s[i..] is a well-formed sequence of an ideograph U+4E00..U+9FFF.
inline bool ideograph_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0xE4 || b0 > 0xE9 || i + 2 >= s.size()) return false;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return false;
  // With lead E4, only second bytes from B8 give U+4E00 (E4 B8 80) or above; leads E5..E9 are all
  // ideographs.
  return b0 != 0xE4 || b1 >= 0xB8;
}

// The ASCII members of is_space, tested on single bytes.
bool is_ascii_space(unsigned char b) {
  return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20);
}

// Only ASCII letters, digits and underscore build word tokens; every other character separates
// them.
bool is_word_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}

bool is_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// True when lower-casing the code point may change it, so the whole text needs the full
// (context-aware) mapping.
bool may_change_when_lowered(char32_t c) {
  // Ideographs, CJK symbols and punctuation, and the full-width forms U+FF01..U+FF20 are answered
  // without ICU; U+FF21, the full-width capital A, lies past that range and goes to ICU's
  // Changes_When_Lowercased property.
  if (is_ideograph(c) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF20)) {
    return false;
  }
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED);
}

// Works on text that is already lower-cased; malformed bytes are copied one at a time and white
// space code points dropped.
void remove_space_into(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    const char32_t c = decode_at(s, i, len);
    if (c == kInvalid || !is_space(c)) out.append(s.data() + i, len);
    i += len;
  }
}

// Normalised `value` into `out`. Texts whose characters have no lower-case mapping other
// than the ASCII capitals (nearly all catalogue values) take one pass without ICU.
void normalize_into(std::string_view value, std::string& out) {
  // The fast path never lengthens the text.
  out.resize(value.size());
  // `dst` writes over the resized buffer; the final resize trims it to what was written.
  char* dst = out.data();
  std::size_t i = 0;
  while (i < value.size()) {
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      // Example: "Sales Q1" becomes "salesq1".
      if (!is_ascii_space(b)) *dst++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    // CJK characters are copied without decoding, since they never change case and are never white
    // space.
    if (caseless_cjk_at(value, i)) {
      dst[0] = value[i], dst[1] = value[i + 1], dst[2] = value[i + 2];
      dst += 3;
      i += 3;
      continue;
    }
    std::size_t len;
    const char32_t c = decode_at(value, i, len);
    // A malformed byte or any character that lower-casing may change sends the whole value through
    // text::to_lower, whose result overwrites `out`, so what the fast path already wrote is
    // discarded.
    if (c == kInvalid || may_change_when_lowered(c)) {
      remove_space_into(text::to_lower(value), out);
      return;
    }
    // Characters that lowering leaves unchanged are copied, except white space.
    if (!is_space(c)) {
      for (std::size_t k = 0; k < len; ++k) *dst++ = value[i + k];
    }
    i += len;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
}

// Appends the tokens of `s` to `out` as views into `s`.
void token_views(std::string_view s, std::vector<std::string_view>& out) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Example: "ab+cd" yields "ab" and "cd"; the plus sign only separates them.
    if (is_word_byte(b)) {
      std::size_t j = i + 1;
      while (j < n && is_word_byte(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Kana, full-width letters, other non-ASCII characters and malformed bytes are skipped by
    // their length and end any token.
    if (!ideograph_at(s, i)) {
      std::size_t len;
      decode_at(s, i, len);
      i += len;
      continue;
    }
    std::size_t j = i + 3;
    std::size_t count = 1;
    while (j < n && ideograph_at(s, j)) {
      j += 3;
      ++count;
    }
    // A whole run of ideographs is one token; a lone ideograph makes none.
    if (count >= 2) out.push_back(s.substr(i, j - i));
    i = j;
  }
}

bool contains(std::string_view haystack, std::string_view needle) {
  // An empty needle matches anything.
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  // Short texts: a plain search, whose worst case is bounded by the product. Longer ones:
  // glibc's memmem, linear whatever the texts.
  if (needle.size() * haystack.size() <= 4096) {
    return haystack.find(needle) != std::string_view::npos;
  }
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// The normalised query with its distinct tokens, cut once per match.
struct QueryView {
  // `tokens` are views into `normalized`, so the caller's string must outlive the QueryView.
  explicit QueryView(std::string_view normalized) : text(normalized) {
    token_views(text, tokens);
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  }
  // True when `token` is one of the query's tokens.
  bool has(std::string_view token) const {
    // Both searches rely on the tokens being sorted and distinct; up to 8 tokens a linear scan is
    // used.
    if (tokens.size() <= 8) return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
    return std::binary_search(tokens.begin(), tokens.end(), token);
  }
  std::string_view text;
  std::vector<std::string_view> tokens;  // sorted, distinct
};

// Buffers reused across the values of one match.
struct Scratch {
  // `form` keeps the text form of a non-string value alive while it is scored; all three buffers
  // are overwritten by the next value.
  std::string form;
  std::string normalized;
  std::vector<std::string_view> tokens;
};

// Keeps every real match worth at least 1 point after a subtraction or a truncation.
std::int64_t at_least_one(std::int64_t v) { return v < 1 ? 1 : v; }

std::int64_t match_score(std::string_view candidate, const QueryView& q, std::int64_t weight,
                         std::vector<std::string_view>& scratch) {
  // Both texts are normalised, so equality means the value matches the whole query and earns the
  // full weight.
  if (candidate == q.text) return weight;
  // The shorter text is looked for in the longer; equal-length texts that differ fail both ways.
  // Example: weight 100 gives 85, weight 30 gives 15, and weight 10 gives 1 after the floor.
  if (candidate.size() < q.text.size() ? contains(q.text, candidate)
                                       : contains(candidate, q.text)) {
    return at_least_one(weight - 15);
  }
  // Without query tokens no overlap can exist.
  if (q.tokens.empty()) return 0;
  scratch.clear();
  token_views(candidate, scratch);
  if (scratch.empty()) return 0;
  // Most values share no token with the query: find that out before counting distinct ones.
  bool any = false;
  for (std::string_view t : scratch) {
    if (q.has(t)) {
      any = true;
      break;
    }
  }
  if (!any) return 0;
  std::size_t distinct = 0;
  std::size_t overlap = 0;
  // Up to 16 tokens, each counts once, at its first occurrence; beyond that sort and unique are
  // used, which reorder only the scratch vector.
  if (scratch.size() <= 16) {
    for (std::size_t i = 0; i < scratch.size(); ++i) {
      if (std::find(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(i),
                    scratch[i]) != scratch.begin() + static_cast<std::ptrdiff_t>(i)) {
        continue;
      }
      ++distinct;
      if (q.has(scratch[i])) ++overlap;
    }
  } else {
    std::sort(scratch.begin(), scratch.end());
    scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
    distinct = scratch.size();
    for (std::string_view t : scratch) {
      if (q.has(t)) ++overlap;
    }
  }
  // `distinct` is at least 1 here because a shared token was found. Example: weight 70, value
  // tokens ab, cd and ef with only ab in the query: 70 × 1/3 = 23.3, truncated to 23.
  const double ratio = static_cast<double>(overlap) / static_cast<double>(distinct);
  const double product = static_cast<double>(weight) * ratio;
  const auto truncated = static_cast<std::int64_t>(product);
  return at_least_one(truncated);
}

enum class FieldKind { kList, kSingle };

// With kind kList each element of an array is scored separately; any other value, or a kSingle
// field, is scored as one text form.
struct FieldSpec {
  std::string_view field_name;
  int first;   // slot of the first source key
  int second;  // slot of the second source key, -1 when none
  std::int64_t weight;
  FieldKind kind;
};

// Slots of the intent keys that scoring reads.
enum Slot {
  kKeywords,
  kUseCases,
  kUseCase,
  kScenarioDescription,
  kScenario,
  kIntentName,
  kDatasetName,
  kDatasetAlias,
  kPriority,
  kSlotCount
};

// Table order fixes the order of the reason parts. use_cases falls back to use_case, and
// scenario_description to scenario, when the first key is missing or empty.
constexpr FieldSpec kFieldSpecs[] = {
    {"keywords", kKeywords, -1, 100, FieldKind::kList},
    {"use_cases", kUseCases, kUseCase, 70, FieldKind::kList},
    {"scenario_description", kScenarioDescription, kScenario, 40, FieldKind::kSingle},
    {"intent_name", kIntentName, -1, 30, FieldKind::kSingle},
    {"dataset_name", kDatasetName, -1, 30, FieldKind::kSingle},
    {"dataset_alias", kDatasetAlias, -1, 30, FieldKind::kSingle},
};

// -1 for keys that scoring does not read.
int slot_of(std::string_view key) {
  static constexpr std::string_view kNames[kSlotCount] = {
      "keywords", "use_cases",   "use_case",     "scenario_description",
      "scenario", "intent_name", "dataset_name", "dataset_alias",
      "priority"};
  for (int i = 0; i < kSlotCount; ++i) {
    if (kNames[i] == key) return i;
  }
  return -1;
}

// Linear scan returning the first member named `key`; callers pass only objects, checked through
// require_map or is_object. A member stored as null is still returned as a pointer, so callers can
// tell it from a missing key.
const Json* member(const Json& object, std::string_view key) {
  for (const auto& [k, v] : object.get_ref<const Json::object_t&>()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A static null lets member_or_null hand back a reference for a missing key.
const Json& null_json() {
  static const Json kNull;
  return kNull;
}

const Json& member_or_null(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? *v : null_json();
}

// Keeps the first occurrence of each term, in order; up to 16 terms by linear search, more through
// a hash set.
std::vector<std::string> dedupe(std::vector<std::string> terms) {
  std::vector<std::string> out;
  out.reserve(terms.size());
  if (terms.size() <= 16) {
    for (auto& t : terms) {
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
    }
    return out;
  }
  std::unordered_set<std::string> seen;
  for (auto& t : terms) {
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

IntentScore score_intent(const Json& intent, const QueryView& q, Scratch& s) {
  // One pass over the intent collects pointers to the keys that scoring reads, so fields are not
  // searched again per spec.
  const Json* slots[kSlotCount] = {};
  for (const auto& [k, v] : intent.get_ref<const Json::object_t&>()) {
    const int slot = slot_of(k);
    if (slot >= 0 && !slots[slot]) slots[slot] = &v;
  }

  IntentScore result;
  std::vector<std::string> matched_terms;
  std::vector<std::string> field_matches;

  // Strings are scored as stored, with empty ones skipped; other values are skipped when
  // values::is_empty holds and otherwise scored through values::text_form. `form` may view s.form,
  // so it is copied into both lists before the next value overwrites it.
  auto score_value = [&](const Json& raw, std::int64_t weight) {
    std::string_view form;
    if (raw.is_string()) {
      form = raw.get_ref<const std::string&>();
      if (form.empty()) return;
    } else {
      if (values::is_empty(raw)) return;
      s.form = values::text_form(raw);
      form = s.form;
    }
    normalize_into(form, s.normalized);
    // A value that was only white space normalises to nothing and scores nothing.
    if (s.normalized.empty()) return;
    const std::int64_t ms = match_score(s.normalized, q, weight, s.tokens);
    if (ms <= 0) return;
    result.score += ms;
    // The lists keep the value as written, not its normalised form.
    field_matches.emplace_back(form);
    matched_terms.emplace_back(form);
  };

  for (const FieldSpec& spec : kFieldSpecs) {
    const Json* source = slots[spec.first];
    if ((!source || values::is_empty(*source)) && spec.second >= 0) source = slots[spec.second];
    if (!source || values::is_empty(*source)) continue;
    field_matches.clear();
    // Each matching element of a list adds its own score, so several matching keywords add several
    // scores.
    if (spec.kind == FieldKind::kList && source->is_array()) {
      for (const Json& raw : *source) score_value(raw, spec.weight);
    } else {
      score_value(*source, spec.weight);
    }
    // A field with no match leaves no reason part.
    if (field_matches.empty()) continue;
    std::string part(spec.field_name);
    part += " 命中 ";
    // At most three matched values are named, as in "keywords 命中 a, b, c"; all of them still count
    // in the score and in the matched terms.
    const std::size_t named = std::min<std::size_t>(field_matches.size(), 3);
    for (std::size_t i = 0; i < named; ++i) {
      if (i) part += ", ";
      part += field_matches[i];
    }
    result.reason_parts.push_back(std::move(part));
  }

  // The bonus is added only once something matched, so priority alone never makes an intent match;
  // clamped to 0..1000 and divided by 100 it adds 0..10, e.g. 250 adds 2.
  if (result.score > 0) {
    std::int64_t priority = slots[kPriority] ? _safe_int(*slots[kPriority]) : 0;
    priority = std::clamp<std::int64_t>(priority, 0, 1000);
    result.score += priority / 100;
  }
  // Terms repeated across fields appear once.
  result.deduped_terms = dedupe(std::move(matched_terms));
  return result;
}

std::string join_reason(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += kReasonJoin;
    out += parts[i];
  }
  return out;
}

// "intent_code" / "intent_name" of a candidate: the text form when non-empty, else "".
std::string text_or_empty(const Json& value) {
  if (values::is_empty(value)) return "";
  return values::text_form(value);
}

// 2^63 is exact as a double: values at or above it saturate to the maximum, values below -2^63 to
// the minimum, and -2^63 itself converts exactly. Callers pass only finite, truncated values.
std::int64_t saturate(double d) {
  constexpr double kMax = 9223372036854775808.0;  // 2^63
  if (d >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (d < -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::int64_t parse_decimal(std::string_view s) {
  std::string trimmed = text::trim(s);
  std::string_view t = trimmed;
  bool negative = false;
  // One optional sign; any character other than a digit, including a decimal point or exponent
  // ("12.5", "1e3"), gives 0, as does a bare sign.
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate as a negative number so that INT64_MIN is exact; saturate beyond the range.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  bool overflow = false;
  for (char c : t) {
    const int d = c - '0';
    // Tests, before multiplying, whether acc * 10 - d would fall below INT64_MIN. Example:
    // "-9223372036854775808" reaches acc -922337203685477580 before its last digit 8, passes the
    // test and lands exactly on INT64_MIN.
    if (acc < (kMin + d) / 10) {
      overflow = true;
      break;
    }
    acc = acc * 10 - d;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
  if (negative) return acc;
  // The unsigned text 9223372036854775808 has no positive int64 and saturates to the maximum.
  if (acc == kMin) return std::numeric_limits<std::int64_t>::max();
  return -acc;
}

// The error text names the value's type.
void require_map(const Json& value, std::string_view name) {
  if (!value.is_object()) {
    throw TypeError(std::string(name) + " must be a dict, not " + values::type_name(value));
  }
}

}  // namespace

std::string _normalize(std::string_view value) {
  std::string out;
  normalize_into(value, out);
  return out;
}

// Copies the views into owned strings; `value` is tokenised as given, not normalised.
std::vector<std::string> _tokens(std::string_view value) {
  std::vector<std::string_view> views;
  token_views(value, views);
  return {views.begin(), views.end()};
}

// `candidate` and `query` must already be normalised; no normalising happens here.
std::int64_t _match_text_score(std::string_view candidate, std::string_view query,
                               std::int64_t weight) {
  const QueryView q(query);
  std::vector<std::string_view> scratch;
  return match_score(candidate, q, weight, scratch);
}

// The query must already be normalised; the field values are normalised inside.
IntentScore _score_intent(const Json& intent, std::string_view normalized_query) {
  require_map(intent, "intent");
  const QueryView q(normalized_query);
  Scratch s;
  return score_intent(intent, q, s);
}

// Example conversions: 3.9 gives 3, -3.9 gives -3, NaN and infinities 0, "42" gives 42 and "4.2"
// 0; null, arrays and objects give 0.
std::int64_t _safe_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // Unsigned values above INT64_MAX saturate.
      return u > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
    }
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return 0;
      return saturate(std::trunc(d));
    }
    case Json::value_t::string:
      return parse_decimal(value.get_ref<const std::string&>());
    default:
      return 0;
  }
}

// Only null is replaced; empty arrays, empty strings and false are kept.
Json _value_or_default(const Json& value, const Json& fallback) {
  return value.is_null() ? fallback : value;
}

Json _intent_constraints(const Json& intent) {
  require_map(intent, "intent");
  Json out = Json::object();
  const Json& description = member_or_null(intent, "scenario_description");
  // Same fallback as scoring: scenario when the description is missing or empty.
  out["scenario_description"] =
      values::is_empty(description) ? member_or_null(intent, "scenario") : description;
  // notes is copied even when missing, as null.
  out["notes"] = member_or_null(intent, "notes");
  out["default_filters"] =
      _value_or_default(member_or_null(intent, "default_filters"), Json::array());
  out["comparison_strategy"] =
      _value_or_default(member_or_null(intent, "comparison_strategy"), Json::object());
  out["recommended_dimensions"] =
      _value_or_default(member_or_null(intent, "recommended_dimensions"), Json::array());
  out["recommended_metrics"] =
      _value_or_default(member_or_null(intent, "recommended_metrics"), Json::array());
  out["select_columns"] =
      _value_or_default(member_or_null(intent, "select_columns"), Json::array());
  Json extra = Json::object();
  // Only keys present on the intent are copied, including those stored as null.
  for (std::string_view key : detail::EXTRA_RULE_KEYS) {
    if (const Json* v = member(intent, key)) extra[std::string(key)] = *v;
  }
  out["extra_rules"] = std::move(extra);
  return out;
}

// intent_code and intent_name become text ("" when empty); the other fields are copied as stored,
// priority through _safe_int.
Json _candidate(const Json& intent, std::int64_t score,
                const std::vector<std::string>& matched_terms, std::string_view reason) {
  require_map(intent, "intent");
  Json out = Json::object();
  out["intent_code"] = text_or_empty(member_or_null(intent, "intent_code"));
  out["intent_name"] = text_or_empty(member_or_null(intent, "intent_name"));
  out["dataset_alias"] = member_or_null(intent, "dataset_alias");
  out["table_id"] = member_or_null(intent, "table_id");
  out["dataset_name"] = member_or_null(intent, "dataset_name");
  out["priority"] = _safe_int(member_or_null(intent, "priority"));
  out["score"] = score;
  out["matched_terms"] = matched_terms;
  out["reason"] = std::string(reason);
  out["intent_constraints"] = _intent_constraints(intent);
  return out;
}

std::vector<std::string> _fallback_keywords(std::string_view query) {
  std::vector<std::string> tokens = _tokens(_normalize(query));
  // Example: a query of one ideograph or only punctuation has no tokens, so the trimmed query
  // itself becomes the only keyword.
  if (!tokens.empty()) return tokens;
  return {text::trim(query)};
}

Json _fallback_result(std::string_view query, std::string_view reason, const Json& catalog) {
  require_map(catalog, "catalog");
  Json out = Json::object();
  out["matched"] = false;
  out["query"] = std::string(query);
  out["catalog_version"] = member_or_null(catalog, "version");
  // Without intent_count the fallback reports 0, while a matched result reports the length of the
  // intents array.
  const Json* count = member(catalog, "intent_count");
  out["intent_count"] = count ? *count : Json(0);
  out["ask_user_question_required"] = false;
  out["fallback_required"] = true;
  out["fallback_reason"] = std::string(reason);
  out["fallback_query_keywords"] = _fallback_keywords(query);
  out["candidates"] = Json::array();
  out["selected"] = nullptr;
  out["agent_instruction"] = std::string(FALLBACK_INSTRUCTION);
  return out;
}

Json match_catalog_intents(const Json& catalog, std::string_view query,
                           const std::optional<IntentMatchOptions>& options) {
  require_map(catalog, "catalog");
  const IntentMatchOptions opts = options.value_or(IntentMatchOptions{});
  // A query that is empty or only white space after normalising is rejected before the catalogue
  // is read.
  const std::string normalized = _normalize(query);
  if (normalized.empty()) throw ValueError("query 不能为空");

  const Json* intents = member(catalog, "intents");
  // Missing, non-array or empty intents give the empty_catalog fallback.
  if (!intents || !intents->is_array() || intents->empty()) {
    return _fallback_result(query, "empty_catalog", catalog);
  }

  // Records are built only for the candidates that stay in the answer.
  struct Ranked {
    // Points into `catalog`, which must stay alive and unchanged until the candidates are built.
    const Json* intent;
    IntentScore scored;
    std::int64_t priority;
    std::string code;
  };
  std::vector<Ranked> ranked;
  const QueryView q(normalized);
  Scratch scratch;
  for (const Json& entry : *intents) {
    // Non-object entries are skipped silently but still count toward the default intent_count.
    if (!entry.is_object()) continue;
    IntentScore sc = score_intent(entry, q, scratch);
    // Intents below min_score are dropped; with min_score at 0 or less, intents scoring 0 are
    // kept.
    if (sc.score < opts.min_score) continue;
    ranked.push_back({&entry, std::move(sc), _safe_int(member_or_null(entry, "priority")),
                      text_or_empty(member_or_null(entry, "intent_code"))});
  }
  if (ranked.empty()) return _fallback_result(query, "no_intent_match", catalog);

  // Highest score first, then higher priority (the unclamped _safe_int value), then intent_code
  // ascending; stable_sort keeps catalogue order for full ties.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.scored.score != b.scored.score) return a.scored.score > b.scored.score;
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.code < b.code;  // byte order of UTF-8 is code point order
  });

  const std::int64_t top = ranked.front().scored.score;
  // A negative delta acts as 0, keeping only intents tied with the top score.
  const std::int64_t delta = std::max<std::int64_t>(opts.ambiguous_delta, 0);
  Json candidates = Json::array();
  // Example: top 100 and delta 10 keep 95 and stop at 89, since the list is sorted.
  for (const Ranked& r : ranked) {
    // Scores are never negative, so top - score cannot overflow.
    if (top - r.scored.score > delta) break;
    candidates.push_back(_candidate(*r.intent, r.scored.score, r.scored.deduped_terms,
                                    join_reason(r.scored.reason_parts)));
  }
  // Two or more candidates mean the user must choose and `selected` is null; a single candidate is
  // selected.
  const bool ask = candidates.size() >= 2;

  Json out = Json::object();
  out["matched"] = true;
  out["query"] = std::string(query);
  out["catalog_version"] = member_or_null(catalog, "version");
  const Json* count = member(catalog, "intent_count");
  out["intent_count"] = count ? *count : Json(intents->size());
  out["ask_user_question_required"] = ask;
  out["fallback_required"] = false;
  out["fallback_reason"] = nullptr;
  Json selected = ask ? Json(nullptr) : candidates.front();
  out["candidates"] = std::move(candidates);
  out["selected"] = std::move(selected);
  out["agent_instruction"] = std::string(MATCH_INSTRUCTION);
  return out;
}

}  // namespace quorix::query::services::catalog_scorer
