/*
 * Answers key-verification requests for tests through an HttpStubServer whose handler runs answer
 * under the mutex, since several connections may call it at once. The setters fill the per-key
 * tables that answer consults, and counts_ records every request under its api_key parameter.
 */
#include "quorix/testing/key_verify_stub.h"

namespace quorix::testing {
namespace {

HttpResponse json_answer(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

}  // namespace

// server_ is declared after the tables and the mutex, so it is built after them and destroyed,
// joining its threads, before them.
KeyVerifyStub::KeyVerifyStub()
    : server_([this](const HttpRequest& request) { return answer(request); }) {}

void KeyVerifyStub::add_key(const std::string& key, Json user_id, Json email) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json answer = Json::object();
  answer["valid"] = true;
  answer["user_id"] = std::move(user_id);
  answer["email"] = std::move(email);
  users_[key] = std::move(answer);
}

void KeyVerifyStub::set_answer(const std::string& key, HttpResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[key] = std::move(response);
}

void KeyVerifyStub::set_answer_for_all(std::optional<HttpResponse> response) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_all_ = std::move(response);
}

std::string KeyVerifyStub::url() const { return server_.base_url() + "/v1/mcp/verify-key"; }

std::size_t KeyVerifyStub::requests_for(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

HttpResponse KeyVerifyStub::answer(const HttpRequest& request) {
  const std::string key = request.query_param("api_key");
  std::lock_guard<std::mutex> lock(mutex_);
  // Every request is counted, 404s and forced answers included, under the decoded api_key, which
  // is empty text when the parameter is absent.
  ++counts_[key];
  if (answer_all_) return *answer_all_;
  if (request.method != "GET" || request.path != "/v1/mcp/verify-key") {
    return json_answer(404, R"({"detail":"Not Found"})");
  }
  // The key travels both ways; a request whose two copies differ is malformed.
  if (request.header("X-MCP-API-Key") != key) {
    return json_answer(400, R"({"detail":"key mismatch"})");
  }
  // A per-key answer wins over a known user; an unknown key still gets status 200 with "valid" set
  // to false.
  if (auto it = answers_.find(key); it != answers_.end()) return it->second;
  if (auto it = users_.find(key); it != users_.end()) {
    return json_answer(200, it->second.dump());
  }
  return json_answer(200, R"({"valid": false})");
}

}  // namespace quorix::testing
