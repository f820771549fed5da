// Request bodies and Referer URLs of the SellerSprite web API, and the value rules that read
// the loosely written parameter maps of people and agents.
//
// Every function here is a plain function of its arguments: it never changes them, keeps no
// state and may be called from any thread. Value rules never fail on a value; they fall back
// to a stated result. Arguments of the wrong kind (a parameter map that is not a map) raise
// quorix::TypeError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/json.h"

namespace quorix::seller_sprite::api::payloads {

// Scheme and host of the SellerSprite website; every Referer starts with it.
inline constexpr std::string_view SERVICE_WEB_ORIGIN = "https://www.sellersprite.com";

// ---- Value rules -------------------------------------------------------------------------

// SellerSprite's market id of a station code ("us" -> 1, "UK" -> 3), compared upper-cased and
// untrimmed; any other value (numbers included) comes back unchanged.
Json market_id(const Json& value);

// Station code of a market id read with _int(value, 6) (null -> "JP"); a number outside the
// table gives the text form of `value` itself.
std::string station_from_market_id(const Json& value);

// Upper-cased text form of the map's "market", else its "site", else `default_value`.
// TypeError when `input_data` is not a map.
std::string _market(const Json& input_data, std::string_view default_value = "DE");

// Table name of a month for the product endpoints: "bsr_sales_nearly" for the recent window,
// a finished "bsr_sales_..." name as is, else "bsr_sales_monthly_" + the month without "-".
std::string month_name(const Json& value);

// History date of a month for the keyword endpoints: YYYYMM, or empty text for the recent
// window (and for an empty value).
std::string history_date(const Json& value);

// Null gives `default_value`, a boolean itself; else true only for "1", "true", "yes", "y"
// (lower-cased, untrimmed).
bool truthy(const Json& value, bool default_value = false);

// Null gives true, a boolean itself; else false only for the lower-cased word "false".
bool order_desc(const Json& value);

// Whole number of a value: integers as is, booleans 1/0, floats cut toward zero, texts holding
// a (trimmed, optionally signed) whole number; everything else, and numbers outside the
// 64-bit range, give `default_value`.
std::int64_t _int(const Json& value, std::int64_t default_value);

// List of trimmed, non-empty texts: an empty value gives none, a list its elements' text
// forms, anything else its text form split at ",".
std::vector<std::string> csv(const Json& value);

// ---- Request bodies ----------------------------------------------------------------------
// Each takes the parameter map (text -> JSON value) and returns a new body whose keys stand in
// the wire order. TypeError when `input_data` is not a map; no other failure.

// Body of "keyword-miner" (13 keys).
Json make_keyword_miner_payload(const Json& input_data);

// Body of "keyword-reverse" (17 keys).
Json make_keyword_reverse_payload(const Json& input_data);

// Body of "competitor-lookup" (9 fixed keys, then "keyword", "brand", "sellerName" if given).
Json make_competitor_payload(const Json& input_data);

// Body of "product-research" (17 fixed keys, then "keyword" and the include/exclude brand and
// seller filters if given).
Json make_product_research_payload(const Json& input_data);

// ---- Referer URLs ------------------------------------------------------------------------

// Address of the service's web page for the same search as `payload` of `scenario`; an id
// outside the four (compared exactly) takes the competitor-lookup form. TypeError when
// `payload` is not a map.
std::string build_referer(const Json& payload, std::string_view scenario);

// Flat query of a body: lists as json_like_list, nested maps as outer[inner] entries, null
// values left out, everything else in its text form. A new ordered map of texts.
Json _flatten_query(const Json& payload);

// A list written as the web pages write it: ["a","b"], items quoted and not escaped.
// TypeError when `values` is not a list.
std::string json_like_list(const Json& values);

}  // namespace quorix::seller_sprite::api::payloads
