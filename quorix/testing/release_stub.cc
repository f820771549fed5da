/*
 * Serves a release document at one path for tests, shaped by a mode that is read under the same
 * mutex answer holds while it builds each response. kVersion, kSlow and kOversized build on
 * {"info": {"name": "quorix", "version": ...}}.
 */
#include "quorix/testing/release_stub.h"

#include <utility>

namespace quorix::testing {

namespace {
constexpr const char* kPath = "/releases/latest.json";
}  // namespace

ReleaseStub::ReleaseStub(Json version)
    : version_(std::move(version)),
      server_([this](const HttpRequest& request) { return answer(request); }) {}

void ReleaseStub::set_mode(Mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

void ReleaseStub::set_version(Json version) {
  std::lock_guard<std::mutex> lock(mutex_);
  version_ = std::move(version);
}

void ReleaseStub::set_slow_delay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  slow_delay_ = delay;
}

std::string ReleaseStub::url() const { return server_.base_url() + kPath; }

std::size_t ReleaseStub::request_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

HttpResponse ReleaseStub::answer(const HttpRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  HttpResponse response;
  // Other methods or paths get 404 and leave the count unchanged.
  if (request.method != "GET" || request.path != kPath) {
    response.status = 404;
    response.body = R"({"message": "Not Found"})";
    return response;
  }
  ++count_;
  const Json document = {{"info", {{"name", "quorix"}, {"version", version_}}}};
  switch (mode_) {
    case Mode::kVersion:
      response.body = document.dump();
      break;
    case Mode::kMissingInfo:
      response.body = R"({"releases": {}, "urls": []})";
      break;
    case Mode::kServerError:
      response.status = 500;
      response.body = R"({"message": "Internal Server Error"})";
      break;
    case Mode::kNotJson:
      // The status stays 200, so only the body and the content type are wrong.
      response.content_type = "text/html; charset=utf-8";
      response.body = "<html><body>Service Unavailable</body></html>";
      break;
    case Mode::kOversized: {
      Json padded = document;
      // 2 << 20 is 2,097,152 characters of padding, which puts the body over 2 MiB.
      padded["padding"] = std::string(2 << 20, 'x');
      response.body = padded.dump();
      break;
    }
    case Mode::kSlow:
      response.body = document.dump();
      // The server cuts the delay short when it stops, and the connection then ends without an
      // answer.
      response.delay = slow_delay_;
      break;
  }
  return response;
}

}  // namespace quorix::testing
