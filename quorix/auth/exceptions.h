// Typed errors of sign-in and token handling. Each carries exactly the message it was made
// with; callers tell failures apart by type.
#pragma once

#include "quorix/core/errors.h"

namespace quorix::auth::exceptions {

// No system is registered under an alias, or a built-in system cannot be removed.
class SystemNotFoundError : public quorix::Error {
 public:
  using quorix::Error::Error;
};

// No signed-in session, or the session has expired.
class NotAuthenticatedError : public quorix::Error {
 public:
  using quorix::Error::Error;
};

// A token exchange with a backend system failed (status or transport).
class TokenFetchError : public quorix::Error {
 public:
  using quorix::Error::Error;
};

// The device code expired, or the client stopped waiting for the user.
class DeviceGrantExpiredError : public quorix::Error {
 public:
  using quorix::Error::Error;
};

// The user refused the sign-in in the browser.
class DeviceGrantDeniedError : public quorix::Error {
 public:
  using quorix::Error::Error;
};

}  // namespace quorix::auth::exceptions
