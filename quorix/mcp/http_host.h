// A real HTTP/1.1 server (Boost.Beast) that serves one asgi::App on a given address: the
// host of the MCP server's HTTP transport, its tests and benchmarks. It runs its own event
// loop on one thread; every request runs as its own task (core::async::spawn_with_context),
// so request-scoped values never leak from one request to another.
//
// The application is called as soon as a request's head has arrived; the body is read only
// when the application asks for it (its first `receive`), so middleware decides on the
// headers before any body is taken in. Until then a connection holds at most `header_limit`
// bytes, and the host at most `max_connections` * `header_limit`. A request whose body was
// never read closes its connection after the response.
//
// Limits: a request head must arrive within `header_timeout` of its first byte (the first
// head of a connection within `header_timeout` of the connect), a body within
// `body_timeout` of the application asking for it, each write within `write_timeout`; a
// kept-alive connection waits `idle_timeout` for its next request. At most
// `max_connections` are open at once; further clients wait in the listen queue. When
// accepting fails for want of descriptors or memory, the host waits (10 ms, doubling up to
// 1 s) before trying again.
//
// Answers of the host itself: 400 for a malformed request or an application that fails
// with asgi::BadRequest before starting a response, 413 for a body over `body_limit`, 431
// for a head over `header_limit`, 500 for an application that returns without starting a
// response or fails before starting one. An application that fails while streaming has its
// connection closed. Responses without a content-length header are sent whole with one
// when the first body message is the last, else with chunked transfer coding.
#pragma once

#include <chrono>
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
  // Larger request heads (request line and header fields) are answered with 431.
  std::size_t header_limit = 16u * 1024u;
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds body_timeout{30000};
  std::chrono::milliseconds idle_timeout{5000};
  std::chrono::milliseconds write_timeout{30000};
  std::size_t max_connections = 512;
};

// Counters for monitoring.
struct HostStats {
  std::size_t open_connections = 0;
  // Accept calls that failed (descriptors or memory used up, ...).
  std::uint64_t accept_failures = 0;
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
  // Safe to call from any thread.
  HostStats stats() const;

  // Stops early; the destructor then does nothing more.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorix::mcp::http_host
