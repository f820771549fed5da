// A stand-in of the release document on 127.0.0.1: GET /releases/latest.json answers
// {"info": {"version": ...}} by default, or one of the failures a client must survive: a
// document without "info", a 500, an answer that is not JSON, an answer that takes far
// longer than any client waits, or a document far larger than any release document.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "quorix/core/json.h"
#include "quorix/testing/http_stub.h"

namespace quorix::testing {

class ReleaseStub {
 public:
  enum class Mode {
    kVersion,      // {"info": {"version": <version>}}
    kMissingInfo,  // {"releases": {}}
    kServerError,  // 500 with a JSON error body
    kNotJson,      // 200 with an HTML page
    kSlow,         // the version document, after `slow_delay`
    kOversized,    // the version document padded to 2 MiB
  };

  explicit ReleaseStub(Json version = "9.9.9");

  void set_mode(Mode mode);
  // The "version" member served (any JSON value, so that a wrong kind can be served).
  void set_version(Json version);
  // How long kSlow waits before answering (60 s unless changed).
  void set_slow_delay(std::chrono::milliseconds delay);

  // The document's address, base_url() + "/releases/latest.json".
  std::string url() const;
  // Requests received for the document.
  std::size_t request_count() const;
  const HttpStubServer& server() const { return server_; }

 private:
  HttpResponse answer(const HttpRequest& request);

  mutable std::mutex mutex_;
  Mode mode_ = Mode::kVersion;
  Json version_;
  std::chrono::milliseconds slow_delay_{60000};
  std::size_t count_ = 0;
  HttpStubServer server_;
};

}  // namespace quorix::testing
