// A stand-in of an Amazon storefront on 127.0.0.1 for tests and demos: a product page that
// sets a session cookie, and a Rufus endpoint that answers like Rufus (a conversation thread
// id and a Markdown-like answer text) and echoes exactly what it received, so a test can see
// the body, headers and cookies the page sent.
//
// Rufus answer (one JSON object):
//   {"threadId": "...", "text": "...", "echo": {"method", "target", "body", "headers":
//    [[name, value], ...], "cookie"}}
// The thread id continues the one in the request body's historyThreadContext.threadId, or
// is a new "stub-thread-N" when the body carries none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/testing/http_stub.h"

namespace quorix::testing {

class StorefrontStub {
 public:
  // The cookie the product page sets (name=value).
  static constexpr std::string_view COOKIE = "session-id=stub-session-0001";
  // The Rufus endpoint and the query a captured request carries.
  static constexpr std::string_view RUFUS_PATH = "/rufus/cl/streaming";
  // The anti-CSRF token the product page shows (and a captured request carries).
  static constexpr std::string_view CSRF_TOKEN = "stub-csrf-token";

  StorefrontStub();
  StorefrontStub(const StorefrontStub&) = delete;
  StorefrontStub& operator=(const StorefrontStub&) = delete;
  ~StorefrontStub();

  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  std::uint16_t port() const;
  // base_url() + "/dp/" + asin
  std::string product_url(std::string_view asin) const;
  // base_url() + RUFUS_PATH
  std::string rufus_url() const;

  // Makes the Rufus endpoint answer every later request with `body` as it stands (a crafted
  // answer) instead of the usual one; the requests are still recorded.
  void set_rufus_answer(std::string body);

  // Requests received, in arrival order; those to the Rufus endpoint.
  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> rufus_requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorix::testing
