// Records of the browser path of SellerSprite.
#pragma once

#include <optional>
#include <string>

namespace quorix::seller_sprite_legacy::domain::models {

// What one browser collection asks for.
struct SellerSpriteCollectOptions {
  std::string site = "us";     // station code ("us") or a dropdown label
  std::string period = "30d";  // period code or a dropdown label
  std::optional<std::string> keyword = std::nullopt;
  std::optional<std::string> asin = std::nullopt;
  std::string url;                    // address the archive operation opens
  double frequency_phrase_count = 1;  // words per phrase of the high-frequency table
  long long trend_limit = 0;          // 0: no trend details
  std::string trend_tabs = "all";     // "all" or comma-separated trend tab keys

  bool operator==(const SellerSpriteCollectOptions&) const = default;
};

}  // namespace quorix::seller_sprite_legacy::domain::models
