// A stand-in of the backend's MCP key-verification address on 127.0.0.1: GET
// /v1/mcp/verify-key with the key in the query parameter "api_key" and in the header
// "X-MCP-API-Key". Known keys get {"valid": true, "user_id": ..., "email": ...}, others
// {"valid": false}; any key can be given an answer of its own (status, body, delay).
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorix/core/json.h"
#include "quorix/testing/http_stub.h"

namespace quorix::testing {

class KeyVerifyStub {
 public:
  KeyVerifyStub();

  // Accepts `key` for that user.
  void add_key(const std::string& key, Json user_id, Json email = nullptr);
  // Answers requests for `key` with `response` (takes precedence over add_key).
  void set_answer(const std::string& key, HttpResponse response);
  // Answers every request with `response` (takes precedence over everything else).
  void set_answer_for_all(std::optional<HttpResponse> response);

  // The verification address, base_url() + "/v1/mcp/verify-key".
  std::string url() const;
  // Requests received for `key`.
  std::size_t requests_for(const std::string& key) const;
  const HttpStubServer& server() const { return server_; }

 private:
  HttpResponse answer(const HttpRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, Json> users_;
  std::map<std::string, HttpResponse> answers_;
  std::optional<HttpResponse> answer_all_;
  std::map<std::string, std::size_t> counts_;
  HttpStubServer server_;
};

}  // namespace quorix::testing
