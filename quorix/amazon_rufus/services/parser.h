// The reader of one replayed Rufus response.
//
// The response body is read as one JSON text or as a stream of JSON texts (one per line, or
// written back to back, possibly behind a line prefix such as "data:"). The conversation
// thread id is the value of the first object member named "threadId" or "thread_id" whose
// value is a non-empty JSON text, in document order (which is depth-first order). Any other
// member, a member of another kind and text that is not JSON are passed over: an answer
// without a thread id is a valid answer, and no text makes parse() fail. Linear in the size
// of the text.
#pragma once

#include <string_view>

#include "quorix/amazon_rufus/domain/models.h"

namespace quorix::amazon_rufus::services::parser {

class RufusParserService {
 public:
  RufusParserService() = default;
  virtual ~RufusParserService();

  // The answer record of one response body, whatever its status; `raw_text` keeps the body.
  virtual domain::models::AnswerData parse(std::string_view raw_text) const;
};

}  // namespace quorix::amazon_rufus::services::parser
