// A small HTTP/1.1 server on 127.0.0.1 for tests: every request is recorded and answered
// by a handler. One thread per connection, keep-alive, port chosen by the OS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // before "?"
  std::string query;   // after "?", without it; empty when none
  HeaderList headers;  // in the order received, names as sent
  std::string body;

  // The first header of that name (case-insensitive), empty text when absent.
  std::string header(std::string_view name) const;
  // The value of a query parameter (percent- and plus-decoded), empty when absent.
  std::string query_param(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;
  // Waits this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Closes the connection instead of answering.
  bool drop_connection = false;
};

class HttpStubServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Starts listening at once; the handler may be called from several threads.
  explicit HttpStubServer(Handler handler);
  HttpStubServer(const HttpStubServer&) = delete;
  HttpStubServer& operator=(const HttpStubServer&) = delete;
  // Stops accepting, closes every connection and joins all threads.
  ~HttpStubServer();

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string base_url() const;

  // Copies of the requests received so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorix::testing
