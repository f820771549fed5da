// Trend details of the collector: the keyword candidates of a section payload, the trend tab
// choice, slugs and section names, the JSON answers gathered while a drawer and its tabs are
// shown, and the walk over the trend icons.
#include <unicode/uchar.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <memory>

#include "quorix/core/text.h"
#include "quorix/core/values.h"
#include "quorix/seller_sprite_legacy/domain/web.h"
#include "quorix/seller_sprite_legacy/scraping/archiver.h"
#include "quorix/seller_sprite_legacy/scraping/scraper.h"
#include "quorix/seller_sprite_legacy/scraping/scraper_internal.h"

namespace quorix::seller_sprite_legacy::scraping::scraper {

namespace fs = std::filesystem;
using browser::driver::Locator;
using browser::driver::Page;
using browser::driver::Response;
using internal::is_cancellation;
using internal::merge_into;

namespace {

// Python-style truthiness of a JSON value.
bool truthy(const Json& value) {
  // Follows Python truthiness: null, false, 0, 0.0 and "" are false, and arrays and objects are
  // false only when empty.
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

// Digits only, as Python's str.isdigit() sees them.
bool digits_only(const std::string& text) {
  // Decodes UTF-8 to code points so that each one is tested by its ICU numeric type; empty text is
  // not digits.
  std::u32string chars = core::text::to_u32(text);
  if (chars.empty()) return false;
  for (char32_t c : chars) {
    int type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    // Decimal and digit types count, so full-width and superscript digits pass, while merely
    // numeric characters such as ½ do not.
    if (type != U_NT_DECIMAL && type != U_NT_DIGIT) return false;
  }
  return true;
}

}  // namespace

namespace detail {

std::string trend_section(long long number, const std::string& keyword, const std::string& key) {
  std::string digits = std::to_string(number);
  // Pads to two digits only: 7 becomes "07" and 123 stays "123".
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return "trend_" + digits + "_" + SellerSpriteScraper::_slug(keyword) + "_" + key;
}

}  // namespace detail

// --- Trend details

std::vector<std::string> SellerSpriteScraper::_keywords_from_payload(const Json& payload) {
  std::vector<std::string> keywords;
  // Each shape check returns the empty list instead of throwing.
  if (!payload.is_object()) return keywords;
  auto data = payload.find("data");
  if (data == payload.end() || !data->is_object()) return keywords;
  auto items = data->find("items");
  if (items == data->end() || !items->is_array()) return keywords;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const Json* value = nullptr;
    // "keyword" wins when truthy, and an empty or zero "keyword" falls through to "keywords", so
    // {"keyword": "", "keywords": "c"} yields "c".
    if (auto it = item.find("keyword"); it != item.end() && truthy(*it)) {
      value = &*it;
    } else if (auto it2 = item.find("keywords"); it2 != item.end() && truthy(*it2)) {
      value = &*it2;
    }
    if (value == nullptr) continue;
    // Strings are taken as they are; other values go through text_form, so 5 gives "5".
    keywords.push_back(value->is_string() ? value->get<std::string>()
                                          : core::values::text_form(*value));
  }
  return keywords;
}

std::vector<TrendTab> SellerSpriteScraper::_selected_trend_tabs(const std::string& trend_tabs) {
  std::vector<TrendTab> all;
  for (const auto& [key, label] : TREND_TABS) all.emplace_back(key, label);
  // Only the exact string "all" takes this path. Otherwise the comma pieces are trimmed and
  // matched exactly, and each match is appended in input order, so duplicates repeat.
  if (trend_tabs == "all") return all;
  std::vector<TrendTab> chosen;
  for (const auto& piece : core::text::split(trend_tabs, ",")) {
    const std::string key = core::text::trim(piece);
    for (const auto& [k, label] : TREND_TABS) {
      if (k == key) chosen.emplace_back(k, label);
    }
  }
  // When no piece matched, the full list is used.
  return chosen.empty() ? all : chosen;
}

std::string SellerSpriteScraper::_slug(const std::string& value) {
  std::string mapped;
  for (char32_t c : core::text::to_u32(value)) {
    const auto ch = static_cast<UChar32>(c);
    const int category = u_charType(ch);
    // Letters of every category are kept, including modifier and other letters such as CJK, as is
    // anything with a numeric type; every other character becomes "_".
    const bool letter = category == U_UPPERCASE_LETTER || category == U_LOWERCASE_LETTER ||
                        category == U_TITLECASE_LETTER || category == U_MODIFIER_LETTER ||
                        category == U_OTHER_LETTER;
    const bool numeric = u_getIntPropertyValue(ch, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    if (letter || numeric) {
      std::string one;
      core::text::append_utf8(one, c);
      // Lowercases one code point at a time.
      mapped += core::text::to_lower(one);
    } else {
      mapped += '_';
    }
  }
  std::vector<std::string> pieces;
  // Splitting on "_" and dropping empty pieces collapses runs and trims the ends: "a - b" maps to
  // "a___b" and comes out as "a_b".
  for (auto& piece : core::text::split(mapped, "_")) {
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  std::string slug = core::text::join(pieces, "_");
  if (slug.empty()) slug = "keyword";
  // The cut to 40 comes after the join, so it can leave a trailing "_".
  return core::text::prefix(slug, 40);
}

Task<void> SellerSpriteScraper::_capture_sellersprite_json(Response response,
                                                           std::shared_ptr<Json> responses) {
  // The responses must be a shared JSON array, as list_handler supplies.
  if (!responses || !responses->is_array()) throw TypeError("responses must be a list");
  const std::string url = response.url();
  // Only URLs that contain the service domain as a substring, compared in lower case, are
  // recorded; all others are ignored.
  if (core::text::to_lower(url).find(domain::web::service_domain()) == std::string::npos) {
    co_return;
  }
  Json payload;
  try {
    // A body that cannot be read as JSON is skipped without a record, but a cancellation is
    // rethrown so the running operation can still end.
    payload = co_await response.json();
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    co_return;
  } catch (const std::exception&) {
    co_return;
  }
  // Each record holds url, status and payload and is appended in arrival order.
  Json record = Json::object();
  record["url"] = url;
  record["status"] = response.status();
  record["payload"] = std::move(payload);
  responses->push_back(std::move(record));
}

Task<std::string> SellerSpriteScraper::_keyword_from_trend_icon(Locator icon,
                                                                long long index) const {
  // The fallback uses the 1-based position, so index 0 gives "keyword_1".
  const std::string fallback = "keyword_" + std::to_string(index + 1);
  std::string text;
  bool read = false;
  try {
    // Reads the text of the nearest enclosing table row, waiting up to 3000 ms.
    text = co_await icon.locator("xpath=ancestor::tr[1]").first().inner_text({.timeout = 3000});
    read = true;
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
  } catch (const std::exception&) {
  }
  if (!read) co_return fallback;
  for (const auto& line : core::text::split_lines(text)) {
    const std::string stripped = core::text::trim(line);
    // The first line that is not blank, not all digits and not "AC" is taken as the keyword; if no
    // line qualifies, the fallback is used.
    if (stripped.empty() || digits_only(stripped) || stripped == "AC") continue;
    co_return stripped;
  }
  co_return fallback;
}

namespace {

Task<void> capture_into(std::shared_ptr<Json> list, Response response) {
  co_await SellerSpriteScraper::_capture_sellersprite_json(std::move(response), std::move(list));
}

browser::driver::ResponseHandler list_handler(std::shared_ptr<Json> list) {
  // The handler keeps its own shared reference to the list, so the list lives as long as the
  // handler does.
  return [list](Response response) { return capture_into(list, std::move(response)); };
}

}  // namespace

Task<Json> SellerSpriteScraper::_collect_trend_details(
    Page page, SellerSpriteCollectOptions options, fs::path run_dir,
    std::optional<std::vector<std::string>> keywords) const {
  archiver::SellerSpriteArchiver archiver(run_dir);
  Json files = Json::object();
  Json details = Json::array();
  const std::vector<TrendTab> tabs = _selected_trend_tabs(options.trend_tabs);
  // Keywords given by the caller are used by position; icons beyond them get the keyword read from
  // their table row.
  const std::vector<std::string> candidates = keywords.value_or(std::vector<std::string>());
  Locator icons = page.locator(".icon-historical-trend:visible");
  const long long visible = co_await icons.count();
  // A trend_limit of zero or less processes no icons; otherwise at most the visible count is
  // processed.
  const long long n = options.trend_limit > 0 ? std::min(visible, options.trend_limit) : 0;
  const std::string drawer_selector(TREND_ARCHIVE_SELECTOR);
  for (long long i = 0; i < n; ++i) {
    Locator icon = icons.nth(static_cast<int>(i));
    std::string keyword;
    if (static_cast<long long>(candidates.size()) > i) {
      keyword = candidates[static_cast<std::size_t>(i)];
    } else {
      keyword = co_await _keyword_from_trend_icon(icon, i);
    }

    auto open_responses = std::make_shared<Json>(Json::array());
    auto open_listener = page.on("response", list_handler(open_responses));
    co_await icon.scroll_into_view_if_needed({.timeout = 10000});
    co_await icon.click();
    co_await page.wait_for_timeout(1500);
    // The listener is removed after the fixed 1500 ms wait, so answers that arrive later are not
    // captured for this drawer.
    page.remove_listener("response", open_listener);

    Json tab_records = Json::array();
    for (std::size_t t = 0; t < tabs.size(); ++t) {
      const auto& [key, label] = tabs[t];
      // The first tab starts from a copy of the answers caught while opening, so those are saved
      // with it; later tabs start empty.
      auto responses = std::make_shared<Json>(t == 0 ? *open_responses : Json::array());
      auto tab_listener = page.on("response", list_handler(responses));
      // The tab is found by its visible label text; the click waits up to 10000 ms.
      co_await page.locator(".el-tabs__item:visible")
          .filter({.has_text = label})
          .first()
          .click({.timeout = 10000});
      co_await page.wait_for_timeout(2000);
      page.remove_listener("response", tab_listener);

      // Sections are numbered from 1: icon 0 with keyword "x" and tab "aba" gives
      // "trend_01_x_aba".
      const std::string section = detail::trend_section(i + 1, keyword, key);
      Json archived =
          co_await archiver.archive_locator(page.locator(drawer_selector).first(), section);
      // The archived files of every tab are merged into one map, and each tab's response file is
      // added under its section plus "_responses".
      merge_into(files, archived);
      Json saved = Json::object();
      saved["keyword"] = keyword;
      saved["tab"] = label;
      saved["responses"] = *responses;
      const std::string path = archiver.save_json(section, "responses.json", saved);
      files[section + "_responses"] = path;
      Json record = Json::object();
      record["tab"] = label;
      record["section"] = section;
      record["response_count"] = saved["responses"].size();
      record["response_path"] = path;
      tab_records.push_back(std::move(record));
    }
    Json detail_record = Json::object();
    detail_record["keyword"] = keyword;
    detail_record["tabs"] = std::move(tab_records);
    details.push_back(std::move(detail_record));

    Locator drawer = page.locator(drawer_selector).first();
    // Closes the drawer and waits until it is hidden before the next icon is handled.
    co_await drawer.locator(".close-btn").first().click({.timeout = 10000});
    co_await drawer.wait_for({.state = "hidden", .timeout = 10000});
  }
  Json result = Json::object();
  result["trend_details"] = std::move(details);
  result["files"] = std::move(files);
  co_return result;
}

}  // namespace quorix::seller_sprite_legacy::scraping::scraper
