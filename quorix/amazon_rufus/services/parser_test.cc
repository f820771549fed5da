/*
 * Tests RufusParserService::parse on a table of response bodies: plain and nested objects, JSON
 * lines, texts glued together, an event-stream prefix, escaped names, names that are not members,
 * and broken text, plus one long input meant to stress the scan.
 */
#include "quorix/amazon_rufus/services/parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorix::amazon_rufus::services::parser {
namespace {

TEST(RufusParser, FindsTheFirstNonEmptyThreadIdInDocumentOrder) {
  struct Case {
    std::string text;
    std::optional<std::string> thread;
  };
  // A name counts only when a ':' follows it, so the list element "threadId" gives nothing. An
  // escaped name counts once it decodes to a wanted name. A string holding a control character is
  // skipped up to the end of its line.
  const std::vector<Case> cases = {
      {R"({"threadId": "t-1", "text": "hi"})", "t-1"},
      {R"({"a": {"b": [{"thread_id": "deep"}]}, "threadId": "later"})", "deep"},
      {R"({"threadId": "", "x": {"threadId": 5}, "y": {"thread_id": "t-2"}})", "t-2"},
      {R"({"threadId": {"threadId": "inner"}})", "inner"},
      {"{\"a\":1}\n{\"threadId\":\"line-2\"}\n", "line-2"},
      {R"({"a":1}{"thread_id":"glued"})", "glued"},
      {"data: {\"threadId\": \"sse\"}\n\n", "sse"},
      {R"({"note": "\"threadId\": \"not-a-member\"", "threadId": "real"})", "real"},
      {R"({"thread\u0049d": "escaped"})", "escaped"},
      {R"(["threadId", "x"])", std::nullopt},
      {R"({"threadID": "case"})", std::nullopt},
      {"", std::nullopt},
      {"<html>502 Bad Gateway</html>", std::nullopt},
      {"{\"threadId\": \"unclosed", std::nullopt},
      {"\"broken\x01\n{\"threadId\": \"after\"}", "after"},
  };
  RufusParserService parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto answer = parser.parse(c.text);
    EXPECT_EQ(answer.thread_id, c.thread);
    EXPECT_EQ(answer.raw_text, c.text);
  }
}

// Each quote pairs with the next one, and no pair is followed by a string value, so the scan must
// finish having found nothing.
TEST(RufusParser, LongHostileInputEndsWithoutAThreadId) {
  std::string text(200000, '"');
  text += std::string(200000, ':');
  text += std::string(200000, '{');
  EXPECT_EQ(RufusParserService().parse(text).thread_id, std::nullopt);
}

}  // namespace
}  // namespace quorix::amazon_rufus::services::parser
