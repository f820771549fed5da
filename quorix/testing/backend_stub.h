// A stand-in of the sign-in backend on 127.0.0.1 for tests.
//
// - POST /v1/cli/device/code: the device-code answer (set_device_code_answer).
// - GET /v1/cli/device/poll?device_code=...: the scripted poll answers in order (pending,
//   authorized, expired, denied, HTTP errors, slow answers); the last one repeats.
// - POST <anything else>: a per-system token endpoint. By default it answers
//   {"jwt": "jwt-<n>", "expires_in": 3600} with n counting from 1 across all systems, and
//   401 when `accept_session` is set and the body's session_id differs.
// Every request is recorded and counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorix/core/json.h"
#include "quorix/testing/http_stub.h"

namespace quorix::testing::backend_stub {

inline constexpr const char* DEVICE_CODE_PATH = "/v1/cli/device/code";
inline constexpr const char* POLL_PATH = "/v1/cli/device/poll";

// Poll answers.
HttpResponse pending();
HttpResponse authorized(const std::string& session_id, const std::string& email,
                        const std::string& expires_at);
HttpResponse expired();
HttpResponse denied();
// Any status with a raw body.
HttpResponse http_error(int status, std::string body = "");
// `answer` sent after `delay`.
HttpResponse slow(std::chrono::milliseconds delay, HttpResponse answer);
// A 200 answer with a JSON body.
HttpResponse json_answer(const Json& body, int status = 200);

class BackendStub {
 public:
  BackendStub();
  BackendStub(const BackendStub&) = delete;
  BackendStub& operator=(const BackendStub&) = delete;

  // "http://127.0.0.1:PORT"
  std::string base_url() const { return server_->base_url(); }

  void set_device_code_answer(HttpResponse answer);
  // Poll answers in order; the last one repeats. Empty: "pending" forever.
  void script_poll(std::vector<HttpResponse> answers);
  // Fixed answer of every token endpoint instead of the default issuing.
  void set_token_answer(std::optional<HttpResponse> answer);
  // Delay of every default token answer (to make concurrent fetches overlap).
  void set_token_delay(std::chrono::milliseconds delay);
  // Only this session id gets a JWT from the default issuing (others get 401).
  void accept_session(std::optional<std::string> session_id);

  std::size_t device_code_requests() const;
  std::size_t poll_requests() const;
  // Token requests to every path, or to one path.
  std::size_t token_requests(const std::string& path = "") const;
  // The token requests, in arrival order.
  std::vector<HttpRequest> token_request_log() const;
  // Every request, in arrival order.
  std::vector<HttpRequest> requests() const { return server_->requests(); }

 private:
  HttpResponse handle(const HttpRequest& request);

  mutable std::mutex mu_;
  HttpResponse device_code_answer_;
  std::vector<HttpResponse> poll_script_;
  std::size_t poll_index_ = 0;
  std::optional<HttpResponse> token_answer_;
  std::chrono::milliseconds token_delay_{0};
  std::optional<std::string> accepted_session_;
  std::size_t issued_ = 0;
  std::unique_ptr<HttpStubServer> server_;
};

// A stalled backend on 127.0.0.1: every connection gets `answer` (raw bytes, usually a whole
// HTTP response; see raw_answer) one byte every `interval`, while what the client sends is
// read and dropped. An empty `answer` says nothing and holds the connection open. Stopping
// (the destructor) closes every connection at once.
class TricklingServer {
 public:
  TricklingServer(std::string answer, std::chrono::milliseconds interval);
  TricklingServer(const TricklingServer&) = delete;
  TricklingServer& operator=(const TricklingServer&) = delete;
  ~TricklingServer();

  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  // Connections accepted so far.
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `response` as the bytes of an HTTP/1.1 answer with Content-Length and "Connection: close".
std::string raw_answer(const HttpResponse& response);

// A TLS server on 127.0.0.1 whose certificate is self-signed, made fresh for each server and
// so trusted by no client. It takes part in the handshake of every connection and then
// closes it; a client that verifies certificates gives up during the handshake.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer();
  UntrustedTlsServer(const UntrustedTlsServer&) = delete;
  UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;
  ~UntrustedTlsServer();

  // "https://127.0.0.1:PORT"
  std::string base_url() const;
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorix::testing::backend_stub
