/*
 * Turns loosely typed job input maps into the JSON request bodies of the four SellerSprite
 * scenarios, and builds the Referer URL that goes with each body. Each make_*_payload function
 * reads keys through get and first_given, so an absent key reads as null and several alternative
 * names can feed one field. It then coerces the values with the value rules: _int, truthy,
 * order_desc, csv, market_id and the month helpers. build_referer reads the finished body, not the
 * input, and form-encodes a query built from it.
 */
#include "quorix/seller_sprite/api/payloads.h"

#include <array>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>

#include "quorix/core/errors.h"
#include "quorix/core/text.h"
#include "quorix/core/values.h"

namespace quorix::seller_sprite::api::payloads {
namespace {

namespace text = quorix::core::text;
namespace values = quorix::core::values;

struct Station {
  std::string_view code;
  std::int64_t id;
};

// Station codes and SellerSprite market ids; there is no id 2.
constexpr std::array<Station, 10> kStations = {{
    {"US", 1},
    {"UK", 3},
    {"DE", 4},
    {"FR", 5},
    {"JP", 6},
    {"CA", 7},
    {"IT", 8},
    {"ES", 9},
    {"IN", 10},
    {"MX", 11},
}};

// Month words that stand for the recent 30-day window; compared exactly.
bool is_recent_window(std::string_view s) {
  return s == "nearly" || s == "latest30" || s == "last30";
}

constexpr std::string_view kMonthlyPrefix = "bsr_sales_monthly_";
constexpr std::string_view kNearlyName = "bsr_sales_nearly";

// The message names the actual type, so passing a list as input_data raises a TypeError saying it
// must be a map, not a list.
void require_map(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    throw TypeError(std::string(what) + " must be a map, not " + values::type_name(value));
  }
}

// The map's value under `key`, null when absent.
const Json& get(const Json& map, std::string_view key) {
  // A static null lets a missing key still be returned by reference; callers only read it.
  static const Json null_value;
  auto it = map.find(std::string(key));
  return it == map.end() ? null_value : *it;
}

// The first source holding a non-empty value; else the last source's value (null when
// absent).
Json first_given(const Json& map, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json& v = get(map, key);
    if (!values::is_empty(v)) return v;
  }
  // When every key is empty, the fallback is the last key's raw value, which may be an empty
  // string or an empty list rather than null. For example, keys {"pageNum", "page"} with {"page":
  // ""} give "".
  return get(map, *(keys.end() - 1));
}

// The first source holding a non-empty value; else `literal`.
Json first_given_or(const Json& map, std::initializer_list<std::string_view> keys,
                    const Json& literal) {
  for (std::string_view key : keys) {
    const Json& v = get(map, key);
    if (!values::is_empty(v)) return v;
  }
  // Unlike first_given, an all-empty input gives the literal, so {"keyword": ""} still yields the
  // default keyword.
  return literal;
}

// (page - 1) * limit, held inside the 64-bit range.
std::int64_t default_skip(std::int64_t page, std::int64_t limit) {
  std::int64_t before = 0;
  std::int64_t product = 0;
  // If either step overflows, the result saturates with the sign of (page - 1) * limit: negative
  // when exactly one of page <= 0 and limit < 0 holds. Page 3 with limit 100 gives 200, and page
  // INT64_MIN with limit 100 gives INT64_MIN.
  if (__builtin_sub_overflow(page, 1, &before) || __builtin_mul_overflow(before, limit, &product)) {
    bool negative = (page <= 0) != (limit < 0);
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return product;
}

// The "order" object of both product bodies.
Json order_object(const Json& input_data) {
  Json order = Json::object();
  // The order field defaults to "amz_unit", and desc defaults to true through order_desc.
  order["field"] = first_given_or(input_data, {"orderField"}, "amz_unit");
  order["desc"] = order_desc(get(input_data, "orderDesc"));
  return order;
}

// "monthName" of both product bodies: a given name unchanged, else month_name of the month.
Json product_month_name(const Json& input_data, std::string_view literal_month) {
  // A non-empty monthName is passed through untouched, even if it is not in the bsr_sales_ form.
  const Json& given = get(input_data, "monthName");
  if (!values::is_empty(given)) return given;
  return month_name(
      first_given_or(input_data, {"month", "period"}, Json(std::string(literal_month))));
}

// Form encoding of one key or value: unreserved ASCII as is, space as "+", the rest %XX.
std::string form_quote(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  // Only letters, digits and "-", ".", "_", "~" are kept as they are; for example, "a b/c" becomes
  // "a+b%2Fc".
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

// key=value pairs of an ordered map, joined with "&"; values in their text form.
std::string form_encode(const Json& query) {
  std::string out;
  // The pairs come out in the map's own iteration order, each joined to the next by "&".
  for (auto it = query.begin(); it != query.end(); ++it) {
    if (!out.empty()) out += '&';
    out += form_quote(it.key());
    out += '=';
    out += form_quote(values::text_form(it.value()));
  }
  return out;
}

// The "badges" entry of the keyword-reverse page: the badge texts joined with ",".
std::string joined_badges(const Json& badges) {
  if (values::is_empty(badges)) return "";
  // A single non-list value is used in its text form, while a list is joined; for example, ["A",
  // "B"] gives "A,B".
  if (!badges.is_array()) return values::text_form(badges);
  std::vector<std::string> parts;
  parts.reserve(badges.size());
  for (const Json& badge : badges) parts.push_back(values::text_form(badge));
  return text::join(parts, ",");
}

}  // namespace

// ---- Value rules -------------------------------------------------------------------------

Json market_id(const Json& value) {
  // Station codes match case-insensitively on the value's text, so "us" and "US" both give 1. An
  // unknown code, an empty value or a number such as 6 comes back unchanged.
  const std::string key = values::is_empty(value) ? "" : text::to_upper(values::text_form(value));
  for (const Station& s : kStations) {
    if (s.code == key) return s.id;
  }
  return value;
}

std::string station_from_market_id(const Json& value) {
  // A value _int cannot read becomes 6 and so maps to "JP". An id with no station, such as 2,
  // comes back as the value's own text.
  const std::int64_t id = _int(value, 6);
  for (const Station& s : kStations) {
    if (s.id == id) return std::string(s.code);
  }
  return values::text_form(value);
}

std::string _market(const Json& input_data, std::string_view default_value) {
  require_map(input_data, "input_data");
  const Json& market = get(input_data, "market");
  // market wins over site. An empty market falls through to site and then to the default, and the
  // result is upper-cased.
  if (!values::is_empty(market)) return text::to_upper(values::text_form(market));
  const Json& site = get(input_data, "site");
  if (!values::is_empty(site)) return text::to_upper(values::text_form(site));
  return text::to_upper(default_value);
}

std::string month_name(const Json& value) {
  const std::string s = values::text_form(value);
  // The recent-window words all become the one nearly name, and a name already starting with
  // "bsr_sales_" is kept. Any other text has its dashes removed and the monthly prefix added, so
  // "1234-56" gives "bsr_sales_monthly_123456".
  if (is_recent_window(s)) return std::string(kNearlyName);
  if (s.starts_with("bsr_sales_")) return s;
  return std::string(kMonthlyPrefix) + text::replace_all(s, "-", "");
}

std::string history_date(const Json& value) {
  const std::string s = values::is_empty(value) ? "" : values::text_form(value);
  // The recent window, in any of its spellings, is sent as an empty date. A monthly name loses its
  // prefix, and any other text loses only its dashes.
  if (s.empty() || is_recent_window(s) || s == kNearlyName) return "";
  if (s.starts_with(kMonthlyPrefix)) return text::replace_all(s, kMonthlyPrefix, "");
  return text::replace_all(s, "-", "");
}

bool truthy(const Json& value, bool default_value) {
  if (value.is_null()) return default_value;
  if (value.is_boolean()) return value.get<bool>();
  // Only null takes the default. Other values are compared by their lower-cased text, so 1, "1",
  // "Yes" and "y" are true, while 2, "on" and "" are false.
  const std::string s = text::to_lower(values::text_form(value));
  return s == "1" || s == "true" || s == "yes" || s == "y";
}

bool order_desc(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return value.get<bool>();
  // Descending order is turned off only by a text form equal to "false" in any case; "0", "no" and
  // 0 all keep it on.
  return text::to_lower(values::text_form(value)) != "false";
}

std::int64_t _int(const Json& value, std::int64_t default_value) {
  if (value.is_number_unsigned()) {
    const std::uint64_t n = value.get<std::uint64_t>();
    // Unsigned values above the int64 range, and floats outside it, return the default instead of
    // wrapping. Floats are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return default_value;
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // 2^63 is the first double outside the range; NaN fails both tests.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return default_value;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    // Strings go through text::parse_int, and a string it rejects gives the default.
    return text::parse_int(value.get_ref<const std::string&>()).value_or(default_value);
  }
  return default_value;
}

std::vector<std::string> csv(const Json& value) {
  std::vector<std::string> out;
  if (values::is_empty(value)) return out;
  if (value.is_array()) {
    for (const Json& element : value) {
      std::string item = text::trim(values::text_form(element));
      if (!item.empty()) out.push_back(std::move(item));
    }
    return out;
  }
  // Text is split on commas, each piece is trimmed, and empty pieces are dropped, so " a, ,b "
  // gives ["a", "b"]. List elements are trimmed and filtered the same way.
  for (const std::string& piece : text::split(values::text_form(value), ",")) {
    std::string item = text::trim(piece);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

// ---- Request bodies ----------------------------------------------------------------------

Json make_keyword_miner_payload(const Json& input_data) {
  require_map(input_data, "input_data");
  // The month is read from historyDate, month and monthName in that order. If none is given, the
  // recent window is used, which history_date sends as "".
  const Json month = first_given_or(input_data, {"historyDate", "month", "monthName"}, "nearly");

  std::int64_t market = 6;
  const Json& given_market_id = get(input_data, "marketId");
  // An explicit marketId is read as a number. Otherwise the station from market or site (default
  // "JP") is looked up, and a result _int cannot read falls back to 6.
  if (!values::is_empty(given_market_id)) {
    market = _int(given_market_id, 6);
  } else {
    market = _int(market_id(_market(input_data, "JP")), 6);
  }

  std::int64_t filter_root_word = 0;
  const Json& given_filter = get(input_data, "filterRootWord");
  // A filterRootWord that is present, even as false or 0, decides alone. Only when it is absent or
  // null can rootWord or filterRootWordEnabled switch the filter to 1.
  if (!given_filter.is_null()) {
    filter_root_word = _int(given_filter, 0);
  } else {
    const bool enabled =
        truthy(get(input_data, "rootWord")) || truthy(get(input_data, "filterRootWordEnabled"));
    filter_root_word = _int(enabled ? 1 : 0, 0);
  }

  Json body = Json::object();
  body["keyword"] = first_given_or(input_data, {"keyword", "q"}, "flashlight");
  body["market"] = market;
  // first_given lets an empty pageNum fall through to page and then to startPage.
  body["pageNum"] = _int(first_given(input_data, {"pageNum", "page", "startPage"}), 1);
  body["pageSize"] = _int(first_given(input_data, {"pageSize", "size"}), 100);
  body["historyDate"] = history_date(month);
  body["orderBy"] = _int(get(input_data, "orderBy"), 5);
  body["desc"] = order_desc(get(input_data, "desc"));
  body["filterRootWord"] = filter_root_word;
  body["matchType"] = _int(get(input_data, "matchType"), 0);
  body["amazonChoice"] = truthy(get(input_data, "amazonChoice"), false);
  body["keywordBidMatchType"] = first_given_or(input_data, {"keywordBidMatchType"}, "exact");
  body["includeHighFrequency"] = truthy(get(input_data, "includeHighFrequency"), true);
  body["groupNum"] = _int(get(input_data, "groupNum"), 1);
  return body;
}

Json make_keyword_reverse_payload(const Json& input_data) {
  require_map(input_data, "input_data");
  // limit and page are read first because skip's default depends on them: page 3 with limit 100
  // gives skip 200 unless skip is given.
  const std::int64_t limit = _int(first_given(input_data, {"limit", "size", "pageSize"}), 100);
  const std::int64_t page = _int(first_given(input_data, {"page", "pageNum", "startPage"}), 1);
  const std::int64_t skip = _int(get(input_data, "skip"), default_skip(page, limit));
  const Json month = first_given_or(input_data, {"historyDate", "month", "monthName"}, "nearly");

  const Json& given_market_id = get(input_data, "marketId");
  const std::string market = _market(
      input_data,
      station_from_market_id(values::is_empty(given_market_id) ? Json(6) : given_market_id));

  Json body = Json::object();
  body["asin"] = first_given_or(input_data, {"asin", "q"}, "B0EXAMPLE1");
  body["market"] = market;
  body["limit"] = limit;
  body["skip"] = skip;
  body["page"] = page;
  body["month"] = history_date(month);
  // An empty or missing list gives an empty array, never null.
  body["badges"] = csv(get(input_data, "badges"));
  body["conversionKeywordTypes"] = csv(get(input_data, "conversionKeywordTypes"));
  body["trafficKeywordTypes"] = csv(get(input_data, "trafficKeywordTypes"));
  body["order"] = _int(get(input_data, "order"), 12);
  body["desc"] = order_desc(get(input_data, "desc"));
  body["exactly"] = truthy(get(input_data, "exactly"), false);
  // "ac" is preferred, and "amazonChoice" is read only when "ac" is empty.
  body["ac"] = truthy(first_given(input_data, {"ac", "amazonChoice"}), false);
  body["keywordBidMatchType"] = first_given_or(input_data, {"keywordBidMatchType"}, "exact");
  body["filterDeletedKeywords"] = truthy(get(input_data, "filterDeletedKeywords"), false);
  body["includeHighFrequency"] = truthy(get(input_data, "includeHighFrequency"), true);
  body["groupNum"] = _int(get(input_data, "groupNum"), 1);
  return body;
}

Json make_competitor_payload(const Json& input_data) {
  require_map(input_data, "input_data");
  Json body = Json::object();
  body["market"] = _market(input_data);
  body["monthName"] = product_month_name(input_data, "202604");
  body["asins"] = csv(get(input_data, "asins"));
  body["page"] = _int(first_given(input_data, {"page", "startPage"}), 1);
  body["nodeIdPaths"] = csv(first_given(input_data, {"node", "nodeIdPaths"}));
  body["symbolFlag"] = false;
  body["size"] = _int(first_given(input_data, {"size", "pageSize"}), 100);
  body["order"] = order_object(input_data);
  body["lowPrice"] = first_given_or(input_data, {"lowPrice"}, "N");
  // These optional filters are copied only when non-empty, so an absent brand leaves no key in the
  // body rather than a null.
  for (std::string_view key : {"keyword", "brand", "sellerName"}) {
    const Json& v = get(input_data, key);
    if (!values::is_empty(v)) body[std::string(key)] = v;
  }
  return body;
}

Json make_product_research_payload(const Json& input_data) {
  require_map(input_data, "input_data");
  Json body = Json::object();
  body["market"] = _market(input_data, "JP");
  body["page"] = _int(first_given(input_data, {"page", "startPage"}), 1);
  body["size"] = _int(first_given(input_data, {"size", "pageSize"}), 100);
  body["symbolFlag"] = false;
  body["monthName"] = product_month_name(input_data, "2026-03");
  // selectType is always sent as text, so a given 2 becomes "2".
  body["selectType"] = values::text_form(first_given_or(input_data, {"selectType"}, "2"));
  body["filterSub"] = truthy(get(input_data, "filterSub"), false);
  body["weightUnit"] = first_given_or(input_data, {"weightUnit"}, "g");
  body["order"] = order_object(input_data);
  body["productTags"] = csv(get(input_data, "productTags"));
  body["nodeIdPaths"] = csv(first_given(input_data, {"node", "nodeIdPaths"}));
  body["sellerTypes"] = csv(get(input_data, "sellerTypes"));
  body["eligibility"] = csv(get(input_data, "eligibility"));
  body["pkgDimensionTypeList"] = csv(get(input_data, "pkgDimensionTypeList"));
  body["sellerNationList"] = csv(get(input_data, "sellerNationList"));
  body["smallAndLight"] = first_given_or(input_data, {"smallAndLight"}, "N");
  body["lowPrice"] = first_given_or(input_data, {"lowPrice"}, "N");
  for (std::string_view key :
       {"keyword", "includeBrands", "excludeBrands", "includeSellers", "excludeSellers"}) {
    const Json& v = get(input_data, key);
    if (!values::is_empty(v)) body[std::string(key)] = v;
  }
  return body;
}

// ---- Referer URLs ------------------------------------------------------------------------

std::string build_referer(const Json& payload, std::string_view scenario) {
  require_map(payload, "payload");
  std::string url(SERVICE_WEB_ORIGIN);
  // The keyword-miner referer carries no query.
  if (scenario == "keyword-miner") return url + "/v3/keyword-miner/";
  if (scenario == "keyword-reverse") {
    const Json& asin = get(payload, "asin");
    const Json& market = get(payload, "market");
    const Json& month = get(payload, "month");
    Json query = Json::object();
    query["q"] = values::is_empty(asin) ? Json("") : asin;
    // The body holds a station code, which is turned back into its numeric id for the query; an
    // empty market counts as JP.
    query["marketId"] = market_id(values::is_empty(market) ? Json("JP") : market);
    query["date"] = values::is_empty(month) ? Json("") : month;
    query["badges"] = joined_badges(get(payload, "badges"));
    return url + "/v3/keyword-reverse/?" + form_encode(query);
  }
  const std::string_view page =
      scenario == "product-research" ? "product-research" : "competitor-lookup";
  return url + "/v3/" + std::string(page) + "?" + form_encode(_flatten_query(payload));
}

Json _flatten_query(const Json& payload) {
  require_map(payload, "payload");
  Json query = Json::object();
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    const Json& value = it.value();
    if (value.is_array()) {
      // A list becomes one quoted, comma-joined text, and a nested map becomes key[inner] entries;
      // null values are dropped. For example, {"order": {"field": "amz_unit"}} gives
      // order[field]=amz_unit.
      query[it.key()] = json_like_list(value);
    } else if (value.is_object()) {
      for (auto inner = value.begin(); inner != value.end(); ++inner) {
        query[it.key() + "[" + inner.key() + "]"] = values::text_form(inner.value());
      }
    } else if (!value.is_null()) {
      query[it.key()] = values::text_form(value);
    }
  }
  return query;
}

std::string json_like_list(const Json& values) {
  if (!values.is_array()) {
    throw TypeError("values must be a list, not " + core::values::type_name(values));
  }
  std::string out = "[";
  bool first = true;
  for (const Json& element : values) {
    if (!first) out += ',';
    first = false;
    out += '"';
    // Every element, whether number or text, is wrapped in double quotes, so [1, "x"] gives
    // ["1","x"].
    out += core::values::text_form(element);
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace quorix::seller_sprite::api::payloads
