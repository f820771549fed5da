// Errors of the skills features and their map form for command payloads.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "quorix/core/errors.h"
#include "quorix/core/json.h"

namespace quorix::skills::domain::exceptions {

// A marketplace request or package download that failed: the address asked and, when an
// answer came, its HTTP status.
class SkillRemoteError : public Error {
 public:
  explicit SkillRemoteError(const std::string& message, std::string endpoint = "",
                            std::optional<int> status_code = std::nullopt)
      : Error(message), endpoint_(std::move(endpoint)), status_code_(status_code) {}
  const std::string& endpoint() const { return endpoint_; }
  const std::optional<int>& status_code() const { return status_code_; }

 private:
  std::string endpoint_;
  std::optional<int> status_code_;
};

// {"type": <the error's class name>, "message": <its text>}; a SkillRemoteError adds
// "endpoint" and "status_code" (null without an answer).
Json error_to_dict(const std::exception& error);

}  // namespace quorix::skills::domain::exceptions
