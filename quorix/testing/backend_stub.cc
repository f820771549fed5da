#include "quorix/testing/backend_stub.h"

namespace quorix::testing::backend_stub {

HttpResponse json_answer(const Json& body, int status) {
  HttpResponse r;
  r.status = status;
  r.body = quorix::core::json::dump(body);
  return r;
}

HttpResponse pending() { return json_answer(Json{{"status", "pending"}}); }

HttpResponse authorized(const std::string& session_id, const std::string& email,
                        const std::string& expires_at) {
  return json_answer(Json{{"status", "authorized"},
                          {"session_id", session_id},
                          {"email", email},
                          {"expires_at", expires_at}});
}

HttpResponse expired() { return json_answer(Json{{"status", "expired"}}); }
HttpResponse denied() { return json_answer(Json{{"status", "denied"}}); }

HttpResponse http_error(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse slow(std::chrono::milliseconds delay, HttpResponse answer) {
  answer.delay = delay;
  return answer;
}

BackendStub::BackendStub() {
  // The server must exist last: its threads call handle() at once.
  server_ = std::make_unique<HttpStubServer>(
      [this](const HttpRequest& request) { return handle(request); });
  std::lock_guard lock(mu_);
  device_code_answer_ = json_answer(Json{{"device_code", "dev-code-1"},
                                         {"user_code", "ABCD-1234"},
                                         {"verification_url", base_url() + "/device"},
                                         {"expires_in", 600},
                                         {"interval", 1}});
}

void BackendStub::set_device_code_answer(HttpResponse answer) {
  std::lock_guard lock(mu_);
  device_code_answer_ = std::move(answer);
}

void BackendStub::script_poll(std::vector<HttpResponse> answers) {
  std::lock_guard lock(mu_);
  poll_script_ = std::move(answers);
  poll_index_ = 0;
}

void BackendStub::set_token_answer(std::optional<HttpResponse> answer) {
  std::lock_guard lock(mu_);
  token_answer_ = std::move(answer);
}

void BackendStub::set_token_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  token_delay_ = delay;
}

void BackendStub::accept_session(std::optional<std::string> session_id) {
  std::lock_guard lock(mu_);
  accepted_session_ = std::move(session_id);
}

HttpResponse BackendStub::handle(const HttpRequest& request) {
  std::lock_guard lock(mu_);
  if (request.path == DEVICE_CODE_PATH) return device_code_answer_;
  if (request.path == POLL_PATH) {
    if (poll_script_.empty()) return pending();
    const std::size_t i = std::min(poll_index_, poll_script_.size() - 1);
    ++poll_index_;
    return poll_script_[i];
  }
  if (token_answer_) return *token_answer_;
  if (accepted_session_) {
    std::string sent;
    try {
      sent = quorix::core::json::parse(request.body).value("session_id", "");
    } catch (const std::exception&) {
    }
    if (sent != *accepted_session_) {
      return json_answer(Json{{"message", "invalid session"}}, 401);
    }
  }
  HttpResponse r =
      json_answer(Json{{"jwt", "jwt-" + std::to_string(++issued_)}, {"expires_in", 3600}});
  r.delay = token_delay_;
  return r;
}

std::size_t BackendStub::device_code_requests() const {
  std::size_t n = 0;
  for (const auto& r : server_->requests()) n += r.path == DEVICE_CODE_PATH;
  return n;
}

std::size_t BackendStub::poll_requests() const {
  std::size_t n = 0;
  for (const auto& r : server_->requests()) n += r.path == POLL_PATH;
  return n;
}

std::vector<HttpRequest> BackendStub::token_request_log() const {
  std::vector<HttpRequest> out;
  for (auto& r : server_->requests()) {
    if (r.path != DEVICE_CODE_PATH && r.path != POLL_PATH) out.push_back(std::move(r));
  }
  return out;
}

std::size_t BackendStub::token_requests(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : token_request_log()) n += path.empty() || r.path == path;
  return n;
}

}  // namespace quorix::testing::backend_stub
