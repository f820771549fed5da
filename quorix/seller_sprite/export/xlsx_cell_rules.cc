// Cell value rules of the XLSX export: one row and one export column give one cell value.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "quorix/core/errors.h"
#include "quorix/core/json.h"
#include "quorix/core/text.h"
#include "quorix/core/values.h"
#include "quorix/seller_sprite/export/xlsx.h"

namespace quorix::seller_sprite::export_::xlsx {

namespace text = quorix::core::text;
namespace values = quorix::core::values;

namespace {

// The storefront table, tested from the top; Mexico has no line and falls to the US store.
struct Storefront {
  // Compared with the row's "station" entry after that entry is upper-cased, so "japan" and
  // "Japan" both match "JAPAN".
  std::string_view station;
  // Matched only against a numeric "marketId" entry, compared as a double, so 6 and 6.0 both match
  // while the text "6" does not.
  int market_id;
  std::string_view host;
};
constexpr Storefront kStorefronts[] = {
    {"JAPAN", 6, "www.amazon.co.jp"},
    {"GERMANY", 4, "www.amazon.de"},
    {"UNITED_KINGDOM", 3, "www.amazon.co.uk"},
    {"CANADA", 7, "www.amazon.ca"},
    {"FRANCE", 5, "www.amazon.fr"},
    {"ITALY", 8, "www.amazon.it"},
    {"SPAIN", 9, "www.amazon.es"},
    {"INDIA", 10, "www.amazon.in"},
};
// Used when no line matches, including rows with neither a station nor a marketId.
constexpr std::string_view kDefaultStorefront = "www.amazon.com";

bool truthy(const Json& value) { return !values::is_empty(value); }

// Returns one shared static null for non-maps and missing keys, so callers can look up entries of
// any value and keep the reference.
const Json& entry(const Json& map, std::string_view key) {
  static const Json kNull;
  if (!map.is_object()) return kNull;
  auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

// The display text of a value: a text as is, everything else in its literal text form.
std::string display(const Json& value) { return values::text_form(value); }

// One-line JSON with ", " and ": ", non-ASCII as is, NaN allowed.
std::string json_text(const Json& value) {
  core::json::WriteOptions options;
  options.ensure_ascii = false;
  options.allow_nan = true;
  return core::json::dump(value, options);
}

// Booleans count as 1 and 0 and texts go through parse_float; null, lists and maps give no number.
std::optional<double> to_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return text::parse_float(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Raises ValueError showing the value whenever to_number gives none, for example for a list.
double require_number(const Json& value) {
  if (auto n = to_number(value)) return *n;
  throw quorix::ValueError("无法转换为数字：" + values::display_text(value));
}

// Fixed point with two decimals, correctly rounded (ties to even) from the double.
void append_two_decimals(std::string& out, double v) {
  // NaN and infinities have no fixed-point form and get their own texts; for example 1234.5
  // becomes "1234.50" and 0.125 becomes "0.12".
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // A double below 1.8e308 has at most 309 digits before the point.
  char buffer[330];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 2);
  if (ec != std::errc()) throw quorix::ValueError("无法格式化数字");
  out.append(buffer, end);
}

// Appends the display text of a value (texts without a copy).
void append_display(std::string& out, const Json& value) {
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else {
    out += display(value);
  }
}

// The empty text is not digits, so an empty path part is only ever tried as a map key.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The label joins: the truthy `key` entries of the list's maps, joined by `sep`.
void append_joined_entries(std::string& out, const Json& value, std::string_view key,
                           std::string_view sep) {
  // Anything but a list adds nothing.
  if (!value.is_array()) return;
  bool first = true;
  for (const Json& item : value) {
    const Json& v = entry(item, key);
    // Items that are not maps, or whose entry is not truthy, are skipped, and the separator goes
    // only between kept items: [{"label":"A"},{"label":""},{"label":"B"}] with "&" gives "A&B".
    if (item.is_object() && truthy(v)) {
      if (!first) out += sep;
      first = false;
      append_display(out, v);
    }
  }
}

std::string join_entries(const Json& value, std::string_view key, std::string_view sep) {
  std::string out;
  append_joined_entries(out, value, key, sep);
  return out;
}

std::string_view storefront_host(const Json& row) {
  const Json& station_value = entry(row, "station");
  std::string station;
  // A missing or empty station leaves the text empty, which matches no line, so only marketId can
  // choose the store.
  if (truthy(station_value)) {
    station = display(station_value);
    // Every station name of the table is ASCII; other texts need the full case mapping.
    const bool ascii = std::all_of(station.begin(), station.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Hand-made upper-casing is enough for ASCII; other texts go through the full case mapping.
    if (ascii) {
      for (char& c : station) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    } else {
      station = text::to_upper(station);
    }
  }
  const Json& market = entry(row, "marketId");
  const bool numeric = market.is_number();
  for (const Storefront& s : kStorefronts) {
    if (station == s.station) return s.host;
    if (numeric && market.get<double>() == static_cast<double>(s.market_id)) return s.host;
  }
  return kDefaultStorefront;
}

void append_product_url(std::string& out, const Json& value, const Json& row) {
  // A value already holding a link is kept: a text starting with "http" as it is, any other value
  // through its text form.
  if (truthy(value)) {
    if (value.is_string() && value.get_ref<const std::string&>().starts_with("http")) {
      out += value.get_ref<const std::string&>();
      return;
    }
    if (!value.is_string()) {
      const std::string shown = display(value);
      if (shown.starts_with("http")) {
        out += shown;
        return;
      }
    }
  }
  const Json& asin = truthy(value) ? value : entry(row, "asin");
  // Nothing is appended when there is neither a value nor an asin, so the cell stays empty.
  if (!truthy(asin)) return;
  out += "https://";
  out += storefront_host(row);
  out += "/dp/";
  append_display(out, asin);
}

void append_seller_url(std::string& out, const Json& value, const Json& row) {
  // Only a truthy seller value gives a link; otherwise nothing is appended.
  if (!truthy(value)) return;
  out += "https://";
  out += storefront_host(row);
  out += "/gp/help/seller/at-a-glance.html?seller=";
  append_display(out, value);
}

void append_bid_range(std::string& out, const Json& row) {
  const Json& low = entry(row, "bidMin");
  const Json& high = entry(row, "bidMax");
  // Either bound blank (null or empty text) gives "-" without any conversion.
  if (_is_blank(low) || _is_blank(high)) {
    out += "-";
    return;
  }
  // Both bounds are converted before anything is appended, so a ValueError leaves `out` untouched;
  // bidMin 0.5 and bidMax "1.234" give "円0.50-円1.23".
  const double low_value = require_number(low);
  const double high_value = require_number(high);
  out += "円";
  append_two_decimals(out, low_value);
  out += "-円";
  append_two_decimals(out, high_value);
}

void append_list_join(std::string& out, const Json& value) {
  // A single value is shown as it is unless blank.
  if (!value.is_array()) {
    if (!_is_blank(value)) append_display(out, value);
    return;
  }
  bool first = true;
  // Writes the separator, then the part, and cuts `out` back to `mark` when the part added
  // nothing, so ["a", "", {"name":"b"}] gives "a/b" with no stray "/".
  auto add = [&](auto&& append_part) {
    const std::size_t mark = out.size();
    if (!first) out += "/";
    const std::size_t start = out.size();
    append_part();
    if (out.size() == start) {
      out.resize(mark);  // empty parts are dropped
    } else {
      first = false;
    }
  };
  for (const Json& item : value) {
    // Null items are skipped before any separator is written.
    if (item.is_null()) continue;
    if (item.is_string()) {
      add([&] { out += item.get_ref<const std::string&>(); });
    } else if (item.is_object()) {
      const Json* chosen = nullptr;
      // The first truthy key in this order names the item; a map with none of them is written as
      // its whole JSON text.
      for (const char* key : {"label", "name", "code", "value"}) {
        const Json& v = entry(item, key);
        if (truthy(v)) {
          chosen = &v;
          break;
        }
      }
      add([&] {
        if (chosen != nullptr) {
          append_display(out, *chosen);
        } else {
          out += json_text(item);
        }
      });
    } else {
      add([&] { append_display(out, item); });
    }
  }
}

// The rules by name, in the order their names are tested.
enum class Rule {
  kNone,
  kEmptyIfNegative,
  kJsonObjectLines,
  kAmazonProductUrl,
  kAmazonSellerUrl,
  kBadgeFlag,
  kAmazonChoiceKeyword,
  kBooleanY,
  kDepartmentsJoin,
  kYen,
  kBidRange,
  kAsinList,
  kListJoin,
};

Rule rule_named(const std::optional<std::string>& transform) {
  // Names must match exactly, case included; an empty, missing or unknown name gives kNone, which
  // passes the value through.
  if (!transform || transform->empty()) return Rule::kNone;
  static const std::pair<std::string_view, Rule> kRules[] = {
      {"emptyIfNegative", Rule::kEmptyIfNegative},
      {"jsonObjectLines", Rule::kJsonObjectLines},
      {"amazonProductUrl", Rule::kAmazonProductUrl},
      {"amazonSellerUrl", Rule::kAmazonSellerUrl},
      {"badgeFlag", Rule::kBadgeFlag},
      {"amazonChoiceKeyword", Rule::kAmazonChoiceKeyword},
      {"booleanY", Rule::kBooleanY},
      {"departmentsJoin", Rule::kDepartmentsJoin},
      {"yen", Rule::kYen},
      {"bidRange", Rule::kBidRange},
      {"asinList", Rule::kAsinList},
      {"listJoin", Rule::kListJoin},
  };
  for (const auto& [name, rule] : kRules) {
    if (*transform == name) return rule;
  }
  return Rule::kNone;
}

// Namespace-scope objects, so apply_rule can return their addresses after it returns.
const Json kNullValue;
const Json kEmptyText = "";

// The value the rule gives: a value read in place, one kept in `holder`, or (nullptr) a text
// built in `out`.
const Json* apply_rule(Rule rule, const Json& value, const Json& row, std::string& out,
                       Json& holder) {
  // Rules that keep or pick a value return its address; jsonObjectLines builds a new value in
  // `holder`; every text-building rule appends to `out` and returns nullptr.
  switch (rule) {
    case Rule::kNone:
      return &value;
    case Rule::kEmptyIfNegative:
      // A negative number, or a text that parses as one, becomes the empty text; values that are
      // not numbers are kept.
      if (auto n = to_number(value); n && *n < 0) return &kEmptyText;
      return &value;
    case Rule::kJsonObjectLines:
      holder = _json_object_lines(value);
      return &holder;
    case Rule::kAmazonProductUrl:
      append_product_url(out, value, row);
      return nullptr;
    case Rule::kAmazonSellerUrl:
      append_seller_url(out, value, row);
      return nullptr;
    case Rule::kBadgeFlag:
      // Any value other than null or empty text, false and 0 included, gives "Y".
      out += _is_blank(value) ? "" : "Y";
      return nullptr;
    case Rule::kAmazonChoiceKeyword:
      out += _is_blank(value) ? "" : "Amazon's Choice";
      return nullptr;
    case Rule::kBooleanY:
      // Tests truthiness where badgeFlag tests only for null or empty text.
      out += truthy(value) ? "Y" : "";
      return nullptr;
    case Rule::kDepartmentsJoin:
      append_joined_entries(out, value, "label", "&");
      return nullptr;
    case Rule::kYen:
      // A blank value leaves the cell empty; any other value must convert, else ValueError: 1500
      // gives "円1500.00".
      if (!_is_blank(value)) {
        const double n = require_number(value);
        out += "円";
        append_two_decimals(out, n);
      }
      return nullptr;
    case Rule::kBidRange:
      // Reads bidMin and bidMax from the row and ignores the column's own value.
      append_bid_range(out, row);
      return nullptr;
    case Rule::kAsinList:
      append_joined_entries(out, value, "asin", ",");
      return nullptr;
    case Rule::kListJoin:
      append_list_join(out, value);
      return nullptr;
  }
  // Reached only for a value outside the enumerators.
  return &value;
}

}  // namespace

bool _is_blank(const Json& value) { return values::is_blank(value); }

bool _is_number(const Json& value) { return to_number(value).has_value(); }

// Walks the "." parts: maps by key, lists by decimal index, and any other step gives null.
Json _get_value(const Json& row, std::string_view field) {
  const Json* current = &row;
  static const Json kNull;
  for (const std::string& part : text::split(field, ".")) {
    if (current->is_object()) {
      auto it = current->find(part);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array() && all_digits(part)) {
      // Leading zeros are dropped, so "007" reads index 7 and "000" leaves no digits and reads
      // index 0.
      const std::string digits = part.substr(std::min(part.find_first_not_of('0'), part.size()));
      // More than 18 digits cannot index a list, and stoull could overflow on them.
      if (digits.size() > 18) return nullptr;
      const std::size_t index = digits.empty() ? 0 : std::stoull(digits);
      if (index >= current->size()) return nullptr;
      current = &(*current)[index];
    } else {
      return nullptr;
    }
  }
  // Returns a copy of the found value.
  return *current;
}

Json _column_value(const Json& row, const ExportColumn& column) {
  // A column with no source always gives the empty text.
  if (!column.source) return "";
  Json value = _get_value(row, *column.source);
  // The fallback path is read only when the first value is blank and the fallback is a non-empty
  // path.
  if (_is_blank(value) && column.fallback && !column.fallback->empty()) {
    value = _get_value(row, *column.fallback);
  }
  return _apply_transform(value, column.transform, row);
}

Json _apply_transform(const Json& value, const std::optional<std::string>& transform,
                      const Json& row) {
  std::string out;
  Json holder;
  // Shares apply_rule with ColumnReader, so both routes give the same cell values.
  const Json* result = apply_rule(rule_named(transform), value, row, out, holder);
  if (result == nullptr) return out;
  // Compared by address: only jsonObjectLines returns `holder`.
  if (result == &holder) return holder;
  return *result;
}

Json _cell_value(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "是" : "否";
  if (value.is_array() || value.is_object()) return json_text(value);
  return value;
}

// Rows that are not maps are skipped, and anything but a list gives no fields.
std::vector<std::string> _collect_fields(const Json& rows) {
  std::vector<std::string> fields;
  std::unordered_set<std::string> seen;
  if (!rows.is_array()) return fields;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    for (const auto& item : row.items()) {
      if (seen.insert(item.key()).second) fields.push_back(item.key());
    }
  }
  return fields;
}

std::string _amazon_domain(const Json& row) { return std::string(storefront_host(row)); }

std::string _amazon_product_url(const Json& value, const Json& row) {
  std::string out;
  append_product_url(out, value, row);
  return out;
}

std::string _amazon_seller_url(const Json& value, const Json& row) {
  std::string out;
  append_seller_url(out, value, row);
  return out;
}

std::string _bid_range(const Json& row) {
  std::string out;
  append_bid_range(out, row);
  return out;
}

std::string _departments_join(const Json& value) { return join_entries(value, "label", "&"); }

std::string _asin_list(const Json& value) { return join_entries(value, "asin", ","); }

std::string _list_join(const Json& value) {
  std::string out;
  append_list_join(out, value);
  return out;
}

Json _json_object_lines(const Json& value) {
  // Blank values give the empty text.
  if (_is_blank(value)) return "";
  Json parsed = value;
  if (value.is_string()) {
    try {
      // Surrounding whitespace is trimmed before parsing; a text that does not parse is returned
      // unchanged.
      parsed = core::json::parse(text::trim(value.get_ref<const std::string&>()));
    } catch (const quorix::Error&) {
      return value;
    } catch (const Json::exception&) {
      return value;
    }
  }
  // Parsed values that are not maps come back as parsed, so the text "[1,2]" gives a list.
  if (!parsed.is_object()) return parsed;
  std::vector<std::string> lines;
  for (const auto& item : parsed.items()) {
    // One line per key in the map's own order: {"a":1,"b":"x"} gives "a:1\nb:x".
    lines.push_back(item.key() + ":" + display(item.value()));
  }
  return text::join(lines, "\n");
}

namespace detail {

// Without a source the rule stays kNone and read() always gives the empty text.
ColumnReader::ColumnReader(const ExportColumn& column) : rule_(static_cast<int>(Rule::kNone)) {
  if (!column.source) return;
  has_source_ = true;
  source_ = compile(*column.source);
  if (column.fallback && !column.fallback->empty()) fallback_ = compile(*column.fallback);
  rule_ = static_cast<int>(rule_named(column.transform));
}

// Splits on "." as _get_value does, so both reach the same values.
std::vector<ColumnReader::Part> ColumnReader::compile(std::string_view field) {
  std::vector<Part> parts;
  for (std::string& key : text::split(field, ".")) {
    Part part;
    if (all_digits(key)) {
      const std::size_t first = std::min(key.find_first_not_of('0'), key.size());
      const std::string_view digits = std::string_view(key).substr(first);
      // More digits than any list can have: every list is too short.
      part.index = digits.size() > 18 ? std::numeric_limits<std::size_t>::max() : 0;
      if (digits.size() <= 18) std::from_chars(digits.begin(), digits.end(), part.index);
      part.is_index = true;
    }
    // The key is kept for digit parts too, since such a part may also name a map key.
    part.key = std::move(key);
    parts.push_back(std::move(part));
  }
  return parts;
}

// Works like _get_value but returns a reference to the value in place, or the shared null.
const Json& ColumnReader::lookup(const Json& row, const std::vector<Part>& path) {
  const Json* current = &row;
  for (const Part& part : path) {
    if (current->is_object()) {
      auto it = current->find(part.key);
      if (it == current->end()) return kNullValue;
      current = &*it;
    } else if (current->is_array() && part.is_index) {
      if (part.index >= current->size()) return kNullValue;
      current = &(*current)[part.index];
    } else {
      return kNullValue;
    }
  }
  return *current;
}

const Json* ColumnReader::read(const Json& row, std::string& text, Json& holder) const {
  // `text` is reused for each cell, so leftovers from the previous cell are cleared first.
  text.clear();
  if (!has_source_) return nullptr;  // the empty text
  const Json* value = &lookup(row, source_);
  // The fallback is read only when the source value is blank, as in _column_value.
  if (fallback_ && _is_blank(*value)) value = &lookup(row, *fallback_);
  return apply_rule(static_cast<Rule>(rule_), *value, row, text, holder);
}

}  // namespace detail

}  // namespace quorix::seller_sprite::export_::xlsx
