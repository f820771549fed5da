/*
 * Holds the out-of-line destructors of both SellerSprite error types, plus the API error's
 * constructor and its map form. to_dict always writes all five keys and uses null for anything
 * absent.
 */
#include "quorix/seller_sprite/domain/exceptions.h"

namespace quorix::seller_sprite::domain::exceptions {

// Out of line so that the type's identity lives in this library alone.
SellerSpriteConfigError::~SellerSpriteConfigError() = default;

SellerSpriteApiError::SellerSpriteApiError(const std::string& message, std::string path,
                                           std::optional<int> status,
                                           std::optional<std::string> code)
    : quorix::Error(message),
      path_(std::move(path)),
      status_(status),
      code_(std::move(code)) {}

SellerSpriteApiError::~SellerSpriteApiError() = default;

Json SellerSpriteApiError::to_dict() const {
  Json out = Json::object();
  out["type"] = "SellerSpriteApiError";
  out["message"] = what();
  // An empty path means no request was made yet, and it becomes null rather than "".
  out["path"] = path_.empty() ? Json(nullptr) : Json(path_);
  out["status"] = status_ ? Json(*status_) : Json(nullptr);
  out["code"] = code_ ? Json(*code_) : Json(nullptr);
  return out;
}

}  // namespace quorix::seller_sprite::domain::exceptions
