// Records, for one browser collection run, the JSON answers the SellerSprite web application
// receives, keeping at most one answer per section.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "quorix/browser/driver.h"
#include "quorix/core/json.h"

namespace quorix::seller_sprite_legacy::scraping::response_tap {

// The registrable domain of the SellerSprite web host, in lower case (a setting, see
// quorix/seller_sprite_legacy/domain/web.h).
std::string SERVICE_DOMAIN();

class SellerSpriteResponseTap {
 public:
  SellerSpriteResponseTap() = default;

  // Records `response` under `section` when its network location contains the service
  // domain, its URL contains `url_keyword`, its body is JSON and the JSON has the section's
  // shape. Everything else, a failed body read included, is dropped silently; only
  // cancellation propagates.
  boost::asio::awaitable<void> capture_json_response(browser::driver::Response response,
                                                     std::string section, std::string url_keyword);

  // The shape rule: whether `payload` is an answer of `section`.
  bool _matches_section_payload(const std::string& section, const Json& payload) const;

  // The recorded payload of `section` (shared with the record), or null when none.
  const Json* get_payload(const std::string& section) const;

  // Writes one "<section>.json" per record into `target_dir` (created with its parents) and
  // returns {section + "_response": path}, in the order of `responses`.
  Json save_all(const std::filesystem::path& target_dir) const;

  // Section name -> {"url", "status", "payload"}; insertion order kept.
  Json responses = Json::object();
};

namespace detail {
// The host and keyword tests of capture_json_response, on a URL as text.
bool passes_url_tests(const std::string& url, const std::string& url_keyword);
}  // namespace detail

}  // namespace quorix::seller_sprite_legacy::scraping::response_tap
