/*
 * Filters browser responses down to JSON answers from the service host and keeps one record per
 * section in the ordered responses object. capture_json_response first runs the URL tests (host,
 * then keyword), then reads the body. It then checks the section's shape with
 * _matches_section_payload and stores {url, status, payload}, replacing any earlier record of that
 * section. get_payload reads a record's payload back, and save_all writes each record to its own
 * file. A failed body read drops the response, except operation_aborted, which is rethrown so a
 * cancelled run stops.
 */
#include "quorix/seller_sprite_legacy/scraping/response_tap.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "quorix/core/files.h"
#include "quorix/core/text.h"
#include "quorix/seller_sprite_legacy/domain/web.h"

namespace quorix::seller_sprite_legacy::scraping::response_tap {

namespace {

// The network location of a URL as a URL splitter reads it: after "scheme:" and "//", up
// to the first "/", "?" or "#"; empty when the URL has none.
std::string netloc_of(const std::string& url) {
  std::size_t i = 0;
  std::size_t colon = url.find(':');
  if (colon != std::string::npos && colon > 0) {
    bool scheme = std::isalpha(static_cast<unsigned char>(url[0])) != 0;
    for (std::size_t k = 0; k < colon && scheme; ++k) {
      unsigned char c = static_cast<unsigned char>(url[k]);
      scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (scheme) i = colon + 1;
  }
  // i is at most the URL's length here, so compare does not throw; a URL with fewer than two
  // characters left just fails the test.
  if (url.compare(i, 2, "//") != 0) return std::string();
  i += 2;
  std::size_t end = url.find_first_of("/?#", i);
  return url.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

// Tests presence only: a key mapped to null still counts, which is why "asin": null satisfies the
// keyword_reverse shape.
bool has(const Json& object, const char* key) { return object.find(key) != object.end(); }

}  // namespace

std::string SERVICE_DOMAIN() { return domain::web::service_domain(); }

namespace detail {
// Only the network location is lower-cased; the keyword is matched case-sensitively anywhere in
// the whole URL, query included.
bool passes_url_tests(const std::string& url, const std::string& url_keyword) {
  // The host test comes first; only the network location counts, as a substring.
  if (core::text::to_lower(netloc_of(url)).find(SERVICE_DOMAIN()) == std::string::npos) {
    return false;
  }
  return url.find(url_keyword) != std::string::npos;
}
}  // namespace detail

boost::asio::awaitable<void> SellerSpriteResponseTap::capture_json_response(
    browser::driver::Response response, std::string section, std::string url_keyword) {
  const std::string url = response.url();
  if (!detail::passes_url_tests(url, url_keyword)) co_return;
  Json payload;
  try {
    // A body that is not valid JSON throws here, and the response is dropped by the handlers
    // below.
    payload = co_await response.json();
  } catch (const boost::system::system_error& e) {
    // Cancellation is the one failure that leaves the listener, so aborting a run is not swallowed
    // here.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return;
  } catch (const std::exception&) {
    co_return;
  }
  if (!_matches_section_payload(section, payload)) co_return;
  Json record = Json::object();
  record["url"] = url;
  record["status"] = response.status();
  record["payload"] = std::move(payload);
  // Assigning to an existing key replaces its content but keeps its first insertion position, so
  // save_all order follows the first capture of each section.
  responses[section] = std::move(record);
}

bool SellerSpriteResponseTap::_matches_section_payload(const std::string& section,
                                                       const Json& payload) const {
  // Arrays, null and numbers never match. A missing "data" is read as null, which then fails every
  // section test without a branch of its own.
  if (!payload.is_object()) return false;
  static const Json kNull;
  auto it = payload.find("data");
  const Json& data = it == payload.end() ? kNull : *it;
  if (section == "frequency" || section == "reverse_frequency") {
    if (!data.is_array()) return false;
    // One qualifying element is enough and other elements, even non-objects, are ignored: [3,
    // {"keyword", "frequency": null}] matches.
    for (const auto& element : data) {
      if (element.is_object() && has(element, "frequency") && has(element, "keyword")) return true;
    }
    return false;
  }
  if (section == "keyword_mining") {
    // The const operator[] is reached only after has() confirmed the key, so it never reads a
    // missing member.
    return data.is_object() && has(data, "items") && data["items"].is_array();
  }
  if (section == "keyword_reverse") {
    return data.is_object() && has(data, "items") && data["items"].is_array() && has(data, "asin");
  }
  if (section == "reverse_monthly") {
    return data.is_object() && has(data, "monthlyDto") && has(data, "variations");
  }
  if (section == "reverse_stats") {
    return data.is_object() && has(data, "statDto") && has(data, "asin");
  }
  // An unknown section matches nothing, so capture_json_response never records it.
  return false;
}

const Json* SellerSpriteResponseTap::get_payload(const std::string& section) const {
  auto it = responses.find(section);
  // The pointer refers into responses and is valid until that record is replaced or responses
  // changes; a missing or non-object payload gives null.
  if (it == responses.end() || !it->is_object()) return nullptr;
  auto payload = it->find("payload");
  if (payload == it->end() || !payload->is_object()) return nullptr;
  return &*payload;
}

Json SellerSpriteResponseTap::save_all(const std::filesystem::path& target_dir) const {
  // The folder is made before the loop, so an empty tap still creates it and returns an empty
  // index.
  core::files::make_dirs(target_dir);
  Json index = Json::object();
  for (const auto& [section, record] : responses.items()) {
    std::filesystem::path path = target_dir / (section + ".json");
    // An atomic write with mode 0644 replaces the file an earlier save wrote for the same section.
    core::files::write_file_atomic(path, core::json::dump_for_file(record), 0644);
    index[section + "_response"] = path.string();
  }
  return index;
}

}  // namespace quorix::seller_sprite_legacy::scraping::response_tap
