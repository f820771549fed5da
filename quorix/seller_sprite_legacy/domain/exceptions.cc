/*
 * Gives the browser-path error types their out-of-line destructors and the dependency error its
 * constructor. The other three types reuse quorix::Error's constructors.
 */
#include "quorix/seller_sprite_legacy/domain/exceptions.h"

namespace quorix::seller_sprite_legacy::domain::exceptions {

// The cause is moved into the member, so a null cause means there is no earlier failure to report.
SellerSpriteDependencyError::SellerSpriteDependencyError(const std::string& message,
                                                         std::exception_ptr cause)
    : quorix::Error(message), cause_(std::move(cause)) {}
SellerSpriteDependencyError::~SellerSpriteDependencyError() = default;
InvalidCollectOptionError::~InvalidCollectOptionError() = default;
SellerSpriteCaptchaRequiredError::~SellerSpriteCaptchaRequiredError() = default;
SellerSpriteLoginRequiredError::~SellerSpriteLoginRequiredError() = default;

}  // namespace quorix::seller_sprite_legacy::domain::exceptions
