// A stand-in of the SellerSprite web API on 127.0.0.1 for tests and demos: the sign-in, the
// four scenario endpoints and the two high-frequency endpoints, speaking the exchange of
// quorix/seller_sprite/api/client.h. Answers carry rows shaped like the service's (every field
// the export column tables read). Any path can be made to fail on demand, and every request
// is recorded with its headers and body.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/json.h"
#include "quorix/testing/http_stub.h"

namespace quorix::testing {

// How the stand-in answers a path that is told to fail.
struct StubFailure {
  int status = 0;                      // non-zero: answer with this HTTP status
  bool error_body = false;             // answer 200 with {"code": "ERROR", ...}
  std::string raw_body;                // non-empty: answer 200 with exactly this body
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop_connection = false;        // close the connection without an answer
};

class SellerSpriteStub {
 public:
  // The one login the stand-in accepts.
  static constexpr std::string_view USERNAME = "stub-user@example.com";
  static constexpr std::string_view PASSWORD = "stub-password";
  // The token it hands out and the cookie it sets at sign-in.
  static constexpr std::string_view TOKEN = "stub-token-0123456789";
  static constexpr std::string_view COOKIE = "stub-session=s3cr3t-cookie";

  static constexpr std::string_view COMPETITOR_PATH = "/v3/api/competing-lookup";
  static constexpr std::string_view PRODUCT_RESEARCH_PATH = "/v3/api/product-research";
  static constexpr std::string_view KEYWORD_MINER_PATH = "/v3/api/keyword-miner";
  static constexpr std::string_view KEYWORD_MINER_HF_PATH =
      "/v3/api/keyword-miner/high/frequency-new";
  static constexpr std::string_view KEYWORD_REVERSE_PATH = "/v3/api/relation/reversing";
  static constexpr std::string_view KEYWORD_REVERSE_HF_PATH =
      "/v3/api/relation/ta/high-frequency-words-new";

  SellerSpriteStub();
  SellerSpriteStub(const SellerSpriteStub&) = delete;
  SellerSpriteStub& operator=(const SellerSpriteStub&) = delete;
  ~SellerSpriteStub();

  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  std::uint16_t port() const;

  // Every later request to `path` (without query) fails as told, until reset().
  void fail(std::string path, StubFailure failure);
  // Every later request to `path` is answered 200 with `answer` until reset(): for the sign-in
  // path in place of the sign-in; elsewhere once the token and the cookie have been checked.
  void set_answer(std::string path, Json answer);
  // The same with an answer already encoded: `body` is sent exactly as given (for large
  // answers, which are then not encoded again for every request).
  void set_raw_answer(std::string path, std::string body);
  // Forgets failures, answers and recorded requests.
  void reset();

  // Requests received, in arrival order; those to one path (without query).
  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> requests_to(std::string_view path) const;

  // The rows the stand-in serves for a scenario id ("competitor-lookup", ...), and the
  // high-frequency rows of both keyword scenarios.
  static Json sample_rows(std::string_view scenario);
  static Json sample_high_frequency_rows();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorix::testing
