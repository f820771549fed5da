// Errors of the SellerSprite API path.
#pragma once

#include <optional>
#include <string>

#include "quorix/core/errors.h"
#include "quorix/core/json.h"

namespace quorix::seller_sprite::domain::exceptions {

// A request, setting or account that cannot be used: unknown scenario, missing parameters,
// missing login, bad settings. The message is one Chinese text and never holds a secret.
class SellerSpriteConfigError : public quorix::Error {
 public:
  using quorix::Error::Error;
  ~SellerSpriteConfigError() override;
};

// A SellerSprite web-API request that failed: transport failure, time limit, an HTTP error
// status, an answer that is not a JSON map, or an answer that reports an error. The message
// and the map never hold a password, token, cookie or header value.
class SellerSpriteApiError : public quorix::Error {
 public:
  SellerSpriteApiError(const std::string& message, std::string path = "",
                       std::optional<int> status = std::nullopt,
                       std::optional<std::string> code = std::nullopt);
  ~SellerSpriteApiError() override;

  // Path of the request on the web-API origin ("" when none was made yet).
  const std::string& path() const { return path_; }
  // HTTP status of the answer, when one arrived.
  const std::optional<int>& status() const { return status_; }
  // The service's own error code, when its answer carried one.
  const std::optional<std::string>& code() const { return code_; }

  // {"type": "SellerSpriteApiError", "message", "path", "status", "code"}; absent values
  // are null.
  Json to_dict() const;

 private:
  std::string path_;
  std::optional<int> status_;
  std::optional<std::string> code_;
};

}  // namespace quorix::seller_sprite::domain::exceptions
