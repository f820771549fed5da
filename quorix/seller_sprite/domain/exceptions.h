// Errors of the SellerSprite API path.
#pragma once

#include "quorix/core/errors.h"

namespace quorix::seller_sprite::domain::exceptions {

// A request, setting or account that cannot be used: unknown scenario, missing parameters,
// missing login, bad settings. The message is one Chinese text and never holds a secret.
class SellerSpriteConfigError : public quorix::Error {
 public:
  using quorix::Error::Error;
  ~SellerSpriteConfigError() override;
};

}  // namespace quorix::seller_sprite::domain::exceptions
