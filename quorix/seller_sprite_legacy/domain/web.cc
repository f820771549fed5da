#include "quorix/seller_sprite_legacy/domain/web.h"

#include <cstdlib>

#include "quorix/core/text.h"

namespace quorix::seller_sprite_legacy::domain::web {

namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? core::text::trim(value) : std::string();
}

}  // namespace

std::string web_origin() {
  std::string origin = setting("QUORIX_SELLER_SPRITE_WEB_ORIGIN");
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::string lower = core::text::to_lower(origin);
  // Only a web origin may come from the setting: the pages are opened in the browser.
  if (lower.rfind("https://", 0) != 0 && lower.rfind("http://", 0) != 0) {
    return DEFAULT_WEB_ORIGIN;
  }
  return origin;
}

std::string service_domain() {
  std::string domain = core::text::to_lower(setting("QUORIX_SELLER_SPRITE_SERVICE_DOMAIN"));
  return domain.empty() ? DEFAULT_SERVICE_DOMAIN : domain;
}

}  // namespace quorix::seller_sprite_legacy::domain::web
