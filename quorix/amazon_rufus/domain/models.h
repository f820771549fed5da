// Records of the Rufus path: storefronts, the question bank, a captured Rufus request and
// a parsed answer. Plain values, compared by value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/core/json.h"

namespace quorix::amazon_rufus::domain::models {

// One Amazon storefront.
struct Marketplace {
  std::string country = {};   // upper-case code: "US", "UK", "DE", "JP"
  std::string base_url = {};  // HTTPS origin without a trailing slash
  bool operator==(const Marketplace&) const = default;
};

struct Question {
  std::int64_t id = 0;
  std::string text = {};
  std::int64_t position = 0;
  bool operator==(const Question&) const = default;
};

struct QuestionTemplate {
  std::int64_t id = 0;
  std::string description = {};
  std::int64_t preferred_version_index = 0;
  std::vector<Question> questions = {};  // ordered by position
  Json created_at = {};                  // as stored; null when absent
  Json updated_at = {};
  bool operator==(const QuestionTemplate&) const = default;
};

// Header names as captured (any case) to values, in capture order.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// A Rufus request captured from a storefront page.
struct SeedRequestRecord {
  std::string request_url = {};
  HeaderMap request_headers = {};
  std::string request_body = {};  // JSON text, possibly empty
  std::optional<std::string> asin = std::nullopt;
  std::optional<std::string> tab_id = std::nullopt;
  bool operator==(const SeedRequestRecord&) const = default;
};

// One parsed Rufus answer.
struct AnswerData {
  // The conversation thread Rufus reported, when it reported one.
  std::optional<std::string> thread_id = std::nullopt;
  // The response text as received.
  std::string raw_text = {};
  bool operator==(const AnswerData&) const = default;
};

}  // namespace quorix::amazon_rufus::domain::models
