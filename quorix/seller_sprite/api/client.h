// Client of the SellerSprite web API: signs one account in and posts JSON requests with the
// signed-in state (the session token and the cookies the service set).
//
// Sign-in exchange (all of it lives in client.cc and these constants):
//   POST {base}{LOGIN_PATH} with {"email": username, "password": password}
//   -> 2xx {"code": "OK", "data": {"token": "..."}} (and possibly cookies)
//   later requests carry the token in the AUTH_TOKEN_HEADER header and the cookies.
// An answer fails when its status is not 2xx, its body is not a JSON map, its "success" is
// false, or its "code" is present and not an OK value ("OK", "SUCCESS", 0, 200).
//
// Nothing this client returns or raises holds the password, the token, a cookie or any header
// value: sign-in summaries and error maps are written to job files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorix/core/json.h"
#include "quorix/seller_sprite/accounts.h"

namespace quorix::seller_sprite::api::client {

inline constexpr std::string_view LOGIN_PATH = "/v2/user/login";
inline constexpr std::string_view LOGIN_REFERER_PATH = "/w/user/login";
inline constexpr std::string_view AUTH_TOKEN_HEADER = "Auth-Token";
inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds DEFAULT_READ_TIMEOUT{60000};

struct ClientOptions {
  // Origin of the web API; empty: the settings' api_base_url (load_settings()).
  std::string base_url;
  std::chrono::milliseconds connect_timeout = DEFAULT_CONNECT_TIMEOUT;
  std::chrono::milliseconds read_timeout = DEFAULT_READ_TIMEOUT;
};

// One client per job. Use: co_await open(); login(); post_json(...)...; co_await close() on
// every path (close() never throws, so a failure passing through is kept).
class SellerSpriteApiClient {
 public:
  explicit SellerSpriteApiClient(accounts::SellerSpriteAccount account, ClientOptions options = {});
  SellerSpriteApiClient(const SellerSpriteApiClient&) = delete;
  SellerSpriteApiClient& operator=(const SellerSpriteApiClient&) = delete;
  ~SellerSpriteApiClient();

  // Enters the client: a fresh HTTP session (no cookies, no token).
  boost::asio::awaitable<void> open();
  // Leaves it: drops the session, its cookies and the token. Never throws.
  boost::asio::awaitable<void> close();

  // Signs the account in. Returns {"signed_in": true, "account": name, "signed_in_at"};
  // SellerSpriteApiError when the sign-in fails, and, before anything is sent, when the
  // origin is neither https nor a loopback address.
  boost::asio::awaitable<Json> login();

  // POSTs `body` as JSON to `path` (absolute path on the API origin, query allowed) with
  // `referer` as the Referer header; returns the decoded answer, always a map.
  // SellerSpriteApiError when not signed in or when the request fails.
  boost::asio::awaitable<Json> post_json(std::string path, const Json& body, std::string referer);

  const std::string& base_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Compact UTF-8 JSON text of a request body, exactly as the client sends it.
std::string encode_body(const Json& body);

}  // namespace quorix::seller_sprite::api::client
