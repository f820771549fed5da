// A real HTTP/1.1 server (Boost.Beast) that serves one asgi::App on a given address: the
// host of the MCP server's HTTP transport, its tests and benchmarks. It runs its own event
// loop on one thread; every request runs as its own task (core::async::spawn_with_context),
// so request-scoped values never leak from one request to another.
//
// An application that returns without starting a response, or fails before starting one,
// gets "500 Internal Server Error"; one that fails while streaming has its connection
// closed. Responses without a content-length header are sent whole with one when the first
// body message is the last, else with chunked transfer coding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quorix/mcp/asgi.h"

namespace quorix::mcp::http_host {

struct HostOptions {
  // Address to listen on.
  std::string address = "127.0.0.1";
  // 0: chosen by the operating system.
  std::uint16_t port = 0;
  // Larger request bodies are answered with 413.
  std::size_t body_limit = 16u * 1024u * 1024u;
};

class HttpHost {
 public:
  // Binds and starts serving at once; throws OSError when the address cannot be bound.
  explicit HttpHost(asgi::App app, const HostOptions& options = {});
  HttpHost(const HttpHost&) = delete;
  HttpHost& operator=(const HttpHost&) = delete;
  // Stops serving: drops every connection and waits for the loop thread.
  ~HttpHost();

  std::uint16_t port() const;
  // "http://ADDRESS:PORT"
  std::string base_url() const;

  // Stops early; the destructor then does nothing more.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorix::mcp::http_host
