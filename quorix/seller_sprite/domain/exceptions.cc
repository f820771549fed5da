#include "quorix/seller_sprite/domain/exceptions.h"

namespace quorix::seller_sprite::domain::exceptions {

// Out of line so that the type's identity lives in this library alone.
SellerSpriteConfigError::~SellerSpriteConfigError() = default;

}  // namespace quorix::seller_sprite::domain::exceptions
