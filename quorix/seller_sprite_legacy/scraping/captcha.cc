/*
 * Decides whether a page shows a CAPTCHA by handing detail::detect_with a query that asks the page
 * for an element matching a selector. detect_with walks DEFAULT_SELECTORS in order and returns on
 * the first hit; the provider's solver throws unconditionally.
 */
#include "quorix/seller_sprite_legacy/scraping/captcha.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace quorix::seller_sprite_legacy::scraping::captcha {

NotImplementedError::~NotImplementedError() = default;

namespace detail {

boost::asio::awaitable<bool> detect_with(
    std::function<boost::asio::awaitable<bool>(std::string selector)> query) {
  for (std::string_view selector : SellerSpriteCaptchaDetector::DEFAULT_SELECTORS) {
    bool found = false;
    // Only one handler runs per exception. A system_error with any code other than
    // operation_aborted stops at the first handler and is dropped there, so it counts as no match.
    // Cancellation is rethrown so that it is not read as "no CAPTCHA".
    try {
      found = co_await query(std::string(selector));
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
      // A page that is navigating or gone: no match for this selector.
    }
    if (found) co_return true;
  }
  co_return false;
}

}  // namespace detail

boost::asio::awaitable<bool> SellerSpriteCaptchaDetector::detect(browser::driver::Page page) const {
  // The lambda captures the page by value. The std::function holding it is moved into
  // detect_with's parameter, which lives in that coroutine's frame, so the captured page outlives
  // every probe detect_with awaits.
  std::function<boost::asio::awaitable<bool>(std::string)> query =
      [page](std::string selector) mutable -> boost::asio::awaitable<bool> {
    auto element = co_await page.query_selector(selector);
    co_return element.has_value();
  };
  co_return co_await detail::detect_with(std::move(query));
}

std::string SellerSpriteCaptchaProvider::solve_image(const std::filesystem::path&) const {
  // The path is never read.
  throw NotImplementedError("当前版本未启用自动验证码识别");
}

}  // namespace quorix::seller_sprite_legacy::scraping::captcha
