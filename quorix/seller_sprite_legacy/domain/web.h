// Where the SellerSprite web application lives, as settings of the browser path.
//
// QUORIX_SELLER_SPRITE_WEB_ORIGIN: scheme, host and optional port of the web application,
// without a trailing "/" (default "https://www.sellersprite.com").
// QUORIX_SELLER_SPRITE_SERVICE_DOMAIN: the registrable domain its answers come from, tested
// as a substring of a response's network location (default "sellersprite.com").
// Both are read on every call, so tests can point them at a stand-in on 127.0.0.1.
#pragma once

#include <string>

namespace quorix::seller_sprite_legacy::domain::web {

inline constexpr const char* DEFAULT_WEB_ORIGIN = "https://www.sellersprite.com";
inline constexpr const char* DEFAULT_SERVICE_DOMAIN = "sellersprite.com";

// The web origin; an http(s) origin only (anything else falls back to the default).
std::string web_origin();

// The service domain in lower case.
std::string service_domain();

}  // namespace quorix::seller_sprite_legacy::domain::web
