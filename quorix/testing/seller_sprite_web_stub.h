// A stand-in of the SellerSprite web application on 127.0.0.1 for the browser collector's
// tests and for trying the collector by hand: the login page (a session cookie on the right
// password), the keyword-miner and keyword-reverse tool pages with ElementUI-like markup
// (site and period dropdowns, phrase-count radios, the query button, a result table with
// trend icons, a trend drawer with tabs) whose scripts fetch JSON from API paths that carry
// the service's URL keywords. Plain HTML and a little JavaScript; every page goes quiet on the
// network at once. Every request is recorded.
//
// Point the collector at it with QUORIX_SELLER_SPRITE_WEB_ORIGIN = base_url() and
// QUORIX_SELLER_SPRITE_SERVICE_DOMAIN = "127.0.0.1".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/json.h"
#include "quorix/testing/http_stub.h"

namespace quorix::testing {

class SellerSpriteWebStub {
 public:
  // The one login the stand-in accepts, and its session cookie's name.
  static constexpr std::string_view USERNAME = "web-user@example.com";
  static constexpr std::string_view PASSWORD = "web-password-42";
  static constexpr std::string_view SESSION_COOKIE = "ss_session";

  static constexpr std::string_view LOGIN_PATH = "/w/user/login";
  // The same login form under another path (to be reached through another host name).
  static constexpr std::string_view OTHER_LOGIN_PATH = "/w/user/login/elsewhere";
  static constexpr std::string_view KEYWORD_MINER_PAGE = "/v3/keyword-miner";
  static constexpr std::string_view KEYWORD_REVERSE_PAGE = "/v3/keyword-reverse";
  static constexpr std::string_view KEYWORD_MINING_API = "/v3/api/keyword-miner";
  static constexpr std::string_view FREQUENCY_API = "/v3/api/keyword-miner/high-frequency";
  static constexpr std::string_view REVERSING_API = "/v3/api/relation/reversing";
  static constexpr std::string_view REVERSE_FREQUENCY_API =
      "/v3/api/relation/ta/high-frequency-words-new";
  static constexpr std::string_view REVERSE_MONTHLY_API = "/v3/api/relation/ta/monthly";
  static constexpr std::string_view REVERSE_STATS_API = "/v3/api/relation/stat-keywords";
  // Trend answers: TREND_API + "/open" while a drawer opens, TREND_API + "/<tab key>" per tab.
  // By default "google" answers 500 with a JSON body and "aba" answers HTML.
  static constexpr std::string_view TREND_API = "/v3/api/trends";

  SellerSpriteWebStub();
  SellerSpriteWebStub(const SellerSpriteWebStub&) = delete;
  SellerSpriteWebStub& operator=(const SellerSpriteWebStub&) = delete;
  ~SellerSpriteWebStub();

  // "http://127.0.0.1:PORT"
  std::string base_url() const;

  // Pages show a CAPTCHA element (login page and tool pages).
  void set_captcha(bool on);
  // The login form, once submitted, answers with a CAPTCHA (and signs nobody in).
  void set_captcha_on_submit(bool on);
  // Every request counts as coming from a logged-in browser.
  void set_logged_in(bool on);
  // The login page sends the browser on to `url` (for instance another origin); empty: off.
  void set_login_redirect(std::string url);
  // Every later request to `path` (without query) gets `response` in place of its own answer.
  void set_answer(std::string path, HttpResponse response);

  // Requests received, in arrival order; those to one path (without query).
  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> requests_to(std::string_view path) const;

  // The JSON answers of the API paths.
  static Json keyword_mining_answer();
  static Json frequency_answer();
  static Json reversing_answer();
  static Json reverse_frequency_answer();
  static Json reverse_monthly_answer();
  static Json reverse_stats_answer();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorix::testing
