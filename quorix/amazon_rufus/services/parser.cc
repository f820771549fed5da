#include "quorix/amazon_rufus/services/parser.h"

#include <cstddef>
#include <optional>
#include <string>

#include "quorix/core/json.h"

namespace quorix::amazon_rufus::services::parser {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end (one past the closing quote) of the JSON string token starting at `start`
// (a '"'), or npos when it is not closed.
std::size_t string_end(std::string_view text, std::size_t start) {
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    } else if (static_cast<unsigned char>(text[i]) < 0x20) {
      return std::string_view::npos;  // a control character: not a JSON string
    }
  }
  return std::string_view::npos;
}

// The decoded value of a JSON string token, or nullopt when it is not a valid one.
std::optional<std::string> decode_string(std::string_view token) {
  try {
    Json value = core::json::parse(token);
    if (value.is_string()) return value.get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i;
}

}  // namespace

RufusParserService::~RufusParserService() = default;

domain::models::AnswerData RufusParserService::parse(std::string_view raw_text) const {
  domain::models::AnswerData answer;
  answer.raw_text = std::string(raw_text);
  // One pass over the string tokens: a string followed by ':' is a member name, and the
  // first wanted name whose value is a non-empty string gives the thread id. Text between
  // tokens that is not JSON is passed over.
  std::size_t i = 0;
  while (i < raw_text.size()) {
    if (raw_text[i] != '"') {
      ++i;
      continue;
    }
    std::size_t key_end = string_end(raw_text, i);
    if (key_end == std::string_view::npos) {
      // An unclosed or broken string: go on after the line it started on.
      std::size_t newline = raw_text.find('\n', i + 1);
      if (newline == std::string_view::npos) break;
      i = newline + 1;
      continue;
    }
    std::size_t colon = skip_space(raw_text, key_end);
    if (colon >= raw_text.size() || raw_text[colon] != ':') {
      i = key_end;
      continue;
    }
    std::size_t value_start = skip_space(raw_text, colon + 1);
    std::string_view key_token = raw_text.substr(i, key_end - i);
    i = value_start;  // the value is scanned next either way (its members come next)
    if (value_start >= raw_text.size() || raw_text[value_start] != '"') continue;
    auto key = decode_string(key_token);
    if (!key || (*key != "threadId" && *key != "thread_id")) continue;
    std::size_t value_end = string_end(raw_text, value_start);
    if (value_end == std::string_view::npos) continue;
    auto value = decode_string(raw_text.substr(value_start, value_end - value_start));
    i = value_end;
    if (value && !value->empty()) {
      answer.thread_id = std::move(*value);
      break;
    }
  }
  return answer;
}

}  // namespace quorix::amazon_rufus::services::parser
