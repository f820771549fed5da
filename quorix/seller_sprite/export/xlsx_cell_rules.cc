// Cell value rules of the XLSX export: one row and one export column give one cell value.
#include <cmath>
#include <cstdio>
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
  std::string_view station;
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
constexpr std::string_view kDefaultStorefront = "www.amazon.com";

bool truthy(const Json& value) { return !values::is_empty(value); }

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

std::optional<double> to_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return text::parse_float(value.get_ref<const std::string&>());
  return std::nullopt;
}

double require_number(const Json& value) {
  if (auto n = to_number(value)) return *n;
  throw quorix::ValueError("无法转换为数字：" + values::display_text(value));
}

// Fixed point with two decimals, correctly rounded (ties to even) from the double.
std::string two_decimals(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const int n = std::snprintf(nullptr, 0, "%.2f", v);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.2f", v);
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The label joins: the truthy `key` entries of the list's maps, joined by `sep`.
std::string join_entries(const Json& value, std::string_view key, std::string_view sep) {
  if (!value.is_array()) return "";
  std::vector<std::string> parts;
  for (const Json& item : value) {
    const Json& v = entry(item, key);
    if (item.is_object() && truthy(v)) parts.push_back(display(v));
  }
  return text::join(parts, sep);
}

}  // namespace

bool _is_blank(const Json& value) { return values::is_blank(value); }

bool _is_number(const Json& value) { return to_number(value).has_value(); }

Json _get_value(const Json& row, std::string_view field) {
  const Json* current = &row;
  static const Json kNull;
  for (const std::string& part : text::split(field, ".")) {
    if (current->is_object()) {
      auto it = current->find(part);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array() && all_digits(part)) {
      const std::string digits = part.substr(std::min(part.find_first_not_of('0'), part.size()));
      if (digits.size() > 18) return nullptr;
      const std::size_t index = digits.empty() ? 0 : std::stoull(digits);
      if (index >= current->size()) return nullptr;
      current = &(*current)[index];
    } else {
      return nullptr;
    }
  }
  return *current;
}

Json _column_value(const Json& row, const ExportColumn& column) {
  if (!column.source) return "";
  Json value = _get_value(row, *column.source);
  if (_is_blank(value) && column.fallback && !column.fallback->empty()) {
    value = _get_value(row, *column.fallback);
  }
  return _apply_transform(value, column.transform, row);
}

Json _apply_transform(const Json& value, const std::optional<std::string>& transform,
                      const Json& row) {
  if (!transform || transform->empty()) return value;
  const std::string& name = *transform;
  if (name == "emptyIfNegative") {
    if (auto n = to_number(value); n && *n < 0) return "";
    return value;
  }
  if (name == "jsonObjectLines") return _json_object_lines(value);
  if (name == "amazonProductUrl") return _amazon_product_url(value, row);
  if (name == "amazonSellerUrl") return _amazon_seller_url(value, row);
  if (name == "badgeFlag") return _is_blank(value) ? "" : "Y";
  if (name == "amazonChoiceKeyword") return _is_blank(value) ? "" : "Amazon's Choice";
  if (name == "booleanY") return truthy(value) ? "Y" : "";
  if (name == "departmentsJoin") return _departments_join(value);
  if (name == "yen") return _is_blank(value) ? "" : "円" + two_decimals(require_number(value));
  if (name == "bidRange") return _bid_range(row);
  if (name == "asinList") return _asin_list(value);
  if (name == "listJoin") return _list_join(value);
  return value;
}

Json _cell_value(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "是" : "否";
  if (value.is_array() || value.is_object()) return json_text(value);
  return value;
}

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

std::string _amazon_domain(const Json& row) {
  const Json& station_value = entry(row, "station");
  const std::string station = truthy(station_value) ? text::to_upper(display(station_value)) : "";
  const Json& market = entry(row, "marketId");
  const bool numeric = market.is_number();
  for (const Storefront& s : kStorefronts) {
    if (station == s.station) return std::string(s.host);
    if (numeric && market.get<double>() == static_cast<double>(s.market_id)) {
      return std::string(s.host);
    }
  }
  return std::string(kDefaultStorefront);
}

std::string _amazon_product_url(const Json& value, const Json& row) {
  const std::string shown = truthy(value) ? display(value) : "";
  if (shown.starts_with("http")) return shown;
  const Json& asin = truthy(value) ? value : entry(row, "asin");
  if (!truthy(asin)) return "";
  return "https://" + _amazon_domain(row) + "/dp/" + display(asin);
}

std::string _amazon_seller_url(const Json& value, const Json& row) {
  if (!truthy(value)) return "";
  return "https://" + _amazon_domain(row) +
         "/gp/help/seller/at-a-glance.html?seller=" + display(value);
}

std::string _bid_range(const Json& row) {
  const Json& low = entry(row, "bidMin");
  const Json& high = entry(row, "bidMax");
  if (_is_blank(low) || _is_blank(high)) return "-";
  return "円" + two_decimals(require_number(low)) + "-円" + two_decimals(require_number(high));
}

std::string _departments_join(const Json& value) { return join_entries(value, "label", "&"); }

std::string _asin_list(const Json& value) { return join_entries(value, "asin", ","); }

std::string _list_join(const Json& value) {
  if (!value.is_array()) return _is_blank(value) ? "" : display(value);
  std::vector<std::string> parts;
  for (const Json& item : value) {
    std::string part;
    if (item.is_null()) continue;
    if (item.is_string()) {
      part = item.get<std::string>();
    } else if (item.is_object()) {
      bool found = false;
      for (const char* key : {"label", "name", "code", "value"}) {
        const Json& v = entry(item, key);
        if (truthy(v)) {
          part = display(v);
          found = true;
          break;
        }
      }
      if (!found) part = json_text(item);
    } else {
      part = display(item);
    }
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return text::join(parts, "/");
}

Json _json_object_lines(const Json& value) {
  if (_is_blank(value)) return "";
  Json parsed = value;
  if (value.is_string()) {
    try {
      parsed = core::json::parse(text::trim(value.get_ref<const std::string&>()));
    } catch (const quorix::Error&) {
      return value;
    } catch (const Json::exception&) {
      return value;
    }
  }
  if (!parsed.is_object()) return parsed;
  std::vector<std::string> lines;
  for (const auto& item : parsed.items()) {
    lines.push_back(item.key() + ":" + display(item.value()));
  }
  return text::join(lines, "\n");
}

}  // namespace quorix::seller_sprite::export_::xlsx
