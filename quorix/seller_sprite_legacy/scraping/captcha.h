// Tells whether a SellerSprite page shows a CAPTCHA; and the reserved (disabled) solver.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "quorix/browser/driver.h"
#include "quorix/core/errors.h"

namespace quorix::seller_sprite_legacy::scraping::captcha {

// An operation that this version does not offer.
class NotImplementedError : public quorix::Error {
 public:
  using quorix::Error::Error;
  ~NotImplementedError() override;
};

class SellerSpriteCaptchaDetector {
 public:
  // Probed in this order; the first hit decides.
  static constexpr std::array<std::string_view, 4> DEFAULT_SELECTORS = {
      "input[name*='captcha']", "img[src*='captcha']", ".captcha", "#captcha"};

  // True when one of DEFAULT_SELECTORS finds an element (visible or not) in the page's
  // current document. A probe that fails counts as no match; cancellation propagates.
  boost::asio::awaitable<bool> detect(browser::driver::Page page) const;
};

class SellerSpriteCaptchaProvider {
 public:
  // Always fails with NotImplementedError: automatic recognition is not enabled.
  std::string solve_image(const std::filesystem::path& image_path) const;
};

namespace detail {
// The probing loop of detect(), over any query operation (true = element found).
boost::asio::awaitable<bool> detect_with(
    std::function<boost::asio::awaitable<bool>(std::string selector)> query);
}  // namespace detail

}  // namespace quorix::seller_sprite_legacy::scraping::captcha
