// Errors of the Rufus path. Each carries one message text; the ones raised for an underlying
// fault also keep that fault as their cause.
#pragma once

#include <exception>
#include <string>

#include "quorix/core/errors.h"

namespace quorix::amazon_rufus::domain::exceptions {

// Base of the Rufus errors: a message and, optionally, the failure that caused it.
class RufusError : public quorix::Error {
 public:
  explicit RufusError(const std::string& message, std::exception_ptr cause = nullptr);
  ~RufusError() override;
  // The underlying failure, or nullptr.
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// A country code that names no storefront of the table.
class UnsupportedMarketplaceError : public RufusError {
 public:
  using RufusError::RufusError;
  ~UnsupportedMarketplaceError() override;
};

// The question bank is missing, malformed or empty.
class PromptDeckNotReadyError : public RufusError {
 public:
  using RufusError::RufusError;
  ~PromptDeckNotReadyError() override;
};

// A captured Rufus request that cannot be replayed.
class RufusReplayError : public RufusError {
 public:
  using RufusError::RufusError;
  ~RufusReplayError() override;
};

}  // namespace quorix::amazon_rufus::domain::exceptions
