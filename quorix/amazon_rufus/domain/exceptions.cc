#include "quorix/amazon_rufus/domain/exceptions.h"

#include <utility>

namespace quorix::amazon_rufus::domain::exceptions {

// Out of line so that each type's identity lives in this library alone.
RufusError::RufusError(const std::string& message, std::exception_ptr cause)
    : quorix::Error(message), cause_(std::move(cause)) {}
RufusError::~RufusError() = default;
UnsupportedMarketplaceError::~UnsupportedMarketplaceError() = default;
PromptDeckNotReadyError::~PromptDeckNotReadyError() = default;
RufusReplayError::~RufusReplayError() = default;

}  // namespace quorix::amazon_rufus::domain::exceptions
