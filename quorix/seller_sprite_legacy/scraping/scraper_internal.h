// Small helpers shared by the source files of the collector module.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "quorix/core/json.h"

namespace quorix::seller_sprite_legacy::scraping::scraper::internal {

// Whether `e` is the cancellation of the running operation (never absorbed).
inline bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// Copies every member of `source` into `target` (later keys replace earlier ones in place).
inline void merge_into(Json& target, const Json& source) {
  for (const auto& [key, value] : source.items()) target[key] = value;
}

}  // namespace quorix::seller_sprite_legacy::scraping::scraper::internal
