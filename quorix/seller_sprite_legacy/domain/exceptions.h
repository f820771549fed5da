// Errors of the browser path of SellerSprite.
#pragma once

#include <exception>
#include <string>

#include "quorix/core/errors.h"

namespace quorix::seller_sprite_legacy::domain::exceptions {

// A facility the browser path needs is missing or unusable (the browser driver, the
// credential store). May carry the failure that caused it.
class SellerSpriteDependencyError : public quorix::Error {
 public:
  explicit SellerSpriteDependencyError(const std::string& message,
                                       std::exception_ptr cause = nullptr);
  ~SellerSpriteDependencyError() override;
  // The failure that led to this one, or null.
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// A refused argument or option of the browser path, or a login that cannot be produced.
class InvalidCollectOptionError : public quorix::Error {
 public:
  using quorix::Error::Error;
  ~InvalidCollectOptionError() override;
};

// The page asks for a CAPTCHA; `code` is the error code a result map carries.
class SellerSpriteCaptchaRequiredError : public quorix::Error {
 public:
  static constexpr const char* code = "SELLER_SPRITE_CAPTCHA_REQUIRED";
  using quorix::Error::Error;
  ~SellerSpriteCaptchaRequiredError() override;
};

// The browser profile is not logged in; `code` is the error code a result map carries.
class SellerSpriteLoginRequiredError : public quorix::Error {
 public:
  static constexpr const char* code = "SELLER_SPRITE_LOGIN_REQUIRED";
  using quorix::Error::Error;
  ~SellerSpriteLoginRequiredError() override;
};

}  // namespace quorix::seller_sprite_legacy::domain::exceptions
