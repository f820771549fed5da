// Replays one captured Rufus request (the seed) once per question from inside an open
// storefront page, so that the page's own fetch sends it with the storefront's cookies.
// Each answer goes to the answer parser, and the conversation thread an answer reports is
// carried into the body of the next question.
//
// Only the captured headers that a page script may set and that Rufus needs go out
// ("anti-csrftoken-a2z", "content-type", "x-amz-is-papyrus"). The seed's request_url must
// have the page's own origin (scheme, host and port): a seed that points anywhere else is
// refused with RufusReplayError before anything is sent, so the page's anti-CSRF token never
// leaves its storefront. An empty question list sends nothing and always gives an empty list.
//
// Errors: RufusReplayError for a seed body that is not JSON ("seed request body 不是合法
// JSON", at the first question; NaN and infinite numbers count as not JSON), a seed URL that
// is no absolute http(s) address or has another origin than the page (checked before the
// first question), an answer longer than MAX_ANSWER_BYTES (the page stops reading it);
// ValueError from the URL splitter (also with no question); the page's and the parser's
// errors unchanged (the answers gathered so far are then lost, requests already sent are
// not undone).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/amazon_rufus/domain/models.h"
#include "quorix/amazon_rufus/services/parser.h"
#include "quorix/core/json.h"

namespace quorix::browser::blocking_page {
class BlockingPage;
}

namespace quorix::amazon_rufus::runtime::replay {

using domain::models::AnswerData;
using domain::models::HeaderMap;
using domain::models::SeedRequestRecord;
using services::parser::RufusParserService;

class RufusReplayService {
 public:
  // Lower-case names of the captured headers that go out with a replayed request.
  static constexpr std::array<std::string_view, 3> REPLAY_HEADER_ALLOWLIST = {
      "anti-csrftoken-a2z", "content-type", "x-amz-is-papyrus"};

  // Longest answer read from the page, in bytes of the response body (16 MiB).
  static constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{16} << 20;

  // The script run in the page: posts `body` as JSON to `url` with `headers` and returns the
  // response text, whatever its status; past MAX_ANSWER_BYTES it stops reading and returns
  // {"answerTooLarge": MAX_ANSWER_BYTES} instead.
  static const std::string& REPLAY_SCRIPT();

  // `parser`: nullptr gives a new RufusParserService.
  explicit RufusReplayService(std::shared_ptr<const RufusParserService> parser = nullptr);

  const RufusParserService& parser() const { return *parser_; }

  // The Rufus request body for one question, built afresh from the seed's body text ("{}"
  // when empty): the query, page, bottom-sheet and impressions contexts set, the ASIN
  // written into the page metadata, and the thread to continue. Member order is kept.
  Json build_payload(std::string_view seed_body, const std::string& question,
                     const std::optional<std::string>& thread_id = std::nullopt,
                     const std::optional<std::string>& asin = std::nullopt) const;

  // Sets the "ASIN" entry of the list page_context[key] (made a list when it is none).
  static void _upsert_asin_metadata(Json& page_context, const std::string& key,
                                    const std::string& asin);

  // The seed URL with its query rebuilt: tabId from the seed, programId and ref added when
  // missing, form-encoded in order.
  std::string build_replay_url(const SeedRequestRecord& seed) const;

  // The allowed captured headers, names lower-cased, plus "content-type" when missing.
  Json _build_replay_headers(const HeaderMap& request_headers) const;

  // Asks every question in order inside `page`; one answer per question.
  std::vector<AnswerData> replay_with_page(browser::blocking_page::BlockingPage& page,
                                           const SeedRequestRecord& seed,
                                           const std::vector<std::string>& questions) const;

  // The entry for a caller without a page: sends nothing and returns an empty list.
  std::vector<AnswerData> replay(const SeedRequestRecord& seed,
                                 const std::vector<std::string>& questions) const;

 private:
  std::shared_ptr<const RufusParserService> parser_;
};

namespace detail {
// "scheme://host:port" of an http(s) address, host and scheme lower-case, the scheme's
// default port filled in; nullopt when it is no usable http(s) address (user information,
// a backslash, white space or control characters included).
std::optional<std::string> origin_of(const std::string& url);
}  // namespace detail

}  // namespace quorix::amazon_rufus::runtime::replay
