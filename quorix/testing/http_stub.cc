/*
 * Runs a loopback HTTP/1.1 server for tests on Boost.Beast and parses the requests it records. An
 * io_context on one thread only accepts connections. Each accepted socket gets its own worker
 * thread, which reads requests synchronously, records a copy under the mutex, asks the handler for
 * a response and writes it back. The mutex guards the record list, the socket and worker lists and
 * the stopping flag. Shutdown must close the acceptor, shut every socket and wake delayed answers
 * before any thread is joined.
 */
#include "quorix/testing/http_stub.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quorix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Folds only ASCII A–Z, so "X-Token" equals "x-token"; all other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Turns "+" into a space and "%XY" into one byte. An escape with a non-hex digit keeps the "%" as
// text, so "%zz" stays "%zz", and a "%" in the last two places is copied unchanged.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) {
        out += s[i];
        continue;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

// Walks the "&"-separated pairs, decoding each key before comparing, and returns the first match.
// In "market=a%2Bb&q=c+d", "market" gives "a+b" and "q" gives "c d". A key without "=" gives empty
// text, as does a missing key.
std::string HttpRequest::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    if (key == name) return eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

struct HttpStubServer::Impl {
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread accept_thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<HttpRequest> received;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;

  // Each successful accept queues the next one, which keeps the io_context busy. Once the acceptor
  // is closed or stopping is set, nothing more is queued, so ioc.run() runs out of work and the
  // accept thread ends.
  void accept_next() {
    auto sock = std::make_shared<tcp::socket>(ioc);
    acceptor.async_accept(*sock, [this, sock](beast::error_code ec) {
      if (ec) return;  // closed
      std::lock_guard lock(mu);
      // Checked under the same mutex the destructor uses to set the flag, so a socket accepted
      // after stopping began is neither kept nor served.
      if (stopping) return;
      sockets.push_back(sock);
      workers.emplace_back([this, sock] { serve(*sock); });
      accept_next();
    });
  }

  // Waits for `d` unless the server stops first; false when it stopped.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !stop_cv.wait_for(lock, d, [this] { return stopping; });
  }

  // Serves one connection until a read or write fails, the server stops during a delay, the
  // handler drops it, or keep-alive ends. The buffer outlives each parser, so bytes read past one
  // request start the next.
  void serve(tcp::socket& sock) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // A body over 64 MiB fails the read and ends the connection.
      parser.body_limit(64 * 1024 * 1024);
      http::read(sock, buffer, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      HttpRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      auto qpos = r.target.find('?');
      r.path = r.target.substr(0, qpos);
      if (qpos != std::string::npos) r.query = r.target.substr(qpos + 1);
      for (const auto& field : req)
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      r.body = req.body();
      {
        std::lock_guard lock(mu);
        received.push_back(r);
      }
      HttpResponse out;
      try {
        out = handler(r);
      } catch (const std::exception& e) {
        out.status = 500;
        out.content_type = "text/plain";
        out.body = e.what();
      }
      // wait returns false when the destructor sets stopping, and the connection then ends without
      // an answer.
      if (out.delay.count() > 0 && !wait(out.delay)) break;
      if (out.drop_connection) break;
      http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
      res.set(http::field::server, "quorix-test-stub");
      res.set(http::field::content_type, out.content_type);
      for (const auto& [k, v] : out.headers) res.insert(k, v);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(out.body);
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
};

HttpStubServer::HttpStubServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The first accept is queued before the thread starts, so run() has work and does not return at
  // once.
  impl_->accept_next();
  impl_->accept_thread = std::thread([this] { impl_->ioc.run(); });
}

HttpStubServer::~HttpStubServer() {
  // Closing the acceptor is posted to the io thread, which owns it; the pending accept then fails
  // and run() returns. Shutting every socket under the lock makes blocked worker reads fail, and
  // the notify wakes delayed answers.
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (auto& s : impl_->sockets) {
      beast::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  impl_->stop_cv.notify_all();
  // The accept thread is joined first so no worker can be added after the list is taken. The list
  // is swapped out under the lock and joined outside it.
  impl_->accept_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

std::uint16_t HttpStubServer::port() const { return impl_->port; }

std::string HttpStubServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<HttpRequest> HttpStubServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::size_t HttpStubServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received.size();
}

void HttpStubServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->received.clear();
}

}  // namespace quorix::testing
