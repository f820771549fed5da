#include "quorix/mcp/http_host.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include "quorix/core/async.h"
#include "quorix/core/errors.h"

namespace quorix::mcp::http_host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_header(const asgi::HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (ascii_lower(n) == name) return true;
  }
  return false;
}

// One request and its response on one connection.
struct Exchange {
  enum class Phase { kIdle, kStarted, kStreaming, kDone };

  Exchange(beast::tcp_stream& s, bool keep) : stream(s), keep_alive(keep), ended(s.get_executor()) {
    ended.expires_at(asio::steady_timer::time_point::max());
  }

  beast::tcp_stream& stream;
  bool keep_alive;
  Phase phase = Phase::kIdle;
  int status = 0;
  asgi::HeaderList headers;
  bool chunked = false;
  bool broken = false;
  std::string request_body;
  bool body_delivered = false;
  // Cancelled when the response is over: later receive() calls then yield a disconnect.
  asio::steady_timer ended;

  void finish() {
    phase = Phase::kDone;
    ended.cancel();
  }

  template <class Body>
  void fill(http::response<Body>& res) const {
    res.result(static_cast<unsigned>(status));
    res.version(11);
    for (const auto& [name, value] : headers) res.insert(name, value);
    res.keep_alive(keep_alive);
  }

  template <class Op>
  asio::awaitable<void> write(Op op) {
    beast::error_code ec = co_await op();
    if (ec) {
      broken = true;
      ended.cancel();
      throw asgi::ClientDisconnect("client disconnected: " + ec.message());
    }
  }

  asio::awaitable<void> send(asgi::Message message) {
    if (broken) throw asgi::ClientDisconnect("client disconnected");
    if (phase == Phase::kDone) {
      throw asgi::ProtocolError("Unexpected ASGI message '" + message.type +
                                "' sent, after response already completed.");
    }
    if (phase == Phase::kIdle) {
      if (message.type != "http.response.start") {
        throw asgi::ProtocolError("Expected ASGI message 'http.response.start', but got '" +
                                  message.type + "'.");
      }
      status = message.status;
      headers = std::move(message.headers);
      phase = Phase::kStarted;
      co_return;
    }
    if (message.type != "http.response.body") {
      throw asgi::ProtocolError("Expected ASGI message 'http.response.body', but got '" +
                                message.type + "'.");
    }
    const bool last = !message.more_body.value_or(false);
    if (phase == Phase::kStarted && last) {
      http::response<http::string_body> res;
      fill(res);
      res.body() = std::move(message.body);
      if (!has_header(headers, "content-length") && !has_header(headers, "transfer-encoding")) {
        res.prepare_payload();
      }
      co_await write([&]() -> asio::awaitable<beast::error_code> {
        auto [ec, n] = co_await http::async_write(stream, res, as_tuple_awaitable);
        co_return ec;
      });
      finish();
      co_return;
    }
    if (phase == Phase::kStarted) {
      http::response<http::empty_body> res;
      fill(res);
      chunked = !has_header(headers, "content-length");
      if (chunked) res.chunked(true);
      http::response_serializer<http::empty_body> sr(res);
      co_await write([&]() -> asio::awaitable<beast::error_code> {
        auto [ec, n] = co_await http::async_write_header(stream, sr, as_tuple_awaitable);
        co_return ec;
      });
      phase = Phase::kStreaming;
    }
    if (!message.body.empty()) {
      co_await write([&]() -> asio::awaitable<beast::error_code> {
        if (chunked) {
          auto [ec, n] = co_await asio::async_write(
              stream, http::make_chunk(asio::buffer(message.body)), as_tuple_awaitable);
          co_return ec;
        }
        auto [ec, n] =
            co_await asio::async_write(stream, asio::buffer(message.body), as_tuple_awaitable);
        co_return ec;
      });
    }
    if (last) {
      if (chunked) {
        co_await write([&]() -> asio::awaitable<beast::error_code> {
          auto [ec, n] =
              co_await asio::async_write(stream, http::make_chunk_last(), as_tuple_awaitable);
          co_return ec;
        });
      }
      finish();
    }
  }

  asio::awaitable<asgi::Message> receive() {
    asgi::Message m;
    if (!body_delivered) {
      body_delivered = true;
      m.type = "http.request";
      m.body = std::move(request_body);
      m.more_body = false;
      co_return m;
    }
    if (phase != Phase::kDone && !broken) {
      co_await ended.async_wait(as_tuple_awaitable);
    }
    m.type = "http.disconnect";
    co_return m;
  }
};

asio::awaitable<void> run_app(asgi::App& app, asgi::Scope& scope, std::shared_ptr<Exchange> ex) {
  asgi::Receive receive = [ex]() { return ex->receive(); };
  asgi::Send send = [ex](asgi::Message m) { return ex->send(std::move(m)); };
  co_await app(scope, std::move(receive), std::move(send));
}

}  // namespace

struct HttpHost::Impl {
  asgi::App app;
  HostOptions options;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;
  bool stopped = false;

  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> accept_loop();
};

asio::awaitable<void> HttpHost::Impl::accept_loop() {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpHost::Impl::serve(tcp::socket socket) {
  beast::error_code ec;
  std::pair<std::string, int> client{"", 0};
  std::pair<std::string, int> server{"", 0};
  if (auto ep = socket.remote_endpoint(ec); !ec) client = {ep.address().to_string(), ep.port()};
  if (auto ep = socket.local_endpoint(ec); !ec) server = {ep.address().to_string(), ep.port()};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;

  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(options.body_limit);
    auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
    if (read_ec) {
      if (read_ec == http::error::body_limit) {
        http::response<http::string_body> res{http::status::payload_too_large, 11};
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, as_tuple_awaitable);
      } else if (read_ec != http::error::end_of_stream && read_ec != asio::error::eof &&
                 read_ec != asio::error::connection_reset &&
                 read_ec != asio::error::operation_aborted) {
        http::response<http::string_body> res{http::status::bad_request, 11};
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, as_tuple_awaitable);
      }
      break;
    }
    http::request<http::string_body> req = parser.release();

    asgi::Scope scope;
    scope.type = "http";
    scope.http_version = req.version() == 10 ? "1.0" : "1.1";
    scope.method = std::string(req.method_string());
    std::string_view target = req.target();
    std::size_t q = target.find('?');
    scope.raw_path = std::string(target.substr(0, q));
    scope.path = percent_decode(scope.raw_path);
    if (q != std::string_view::npos) scope.query_string = std::string(target.substr(q + 1));
    for (const auto& field : req) {
      scope.headers.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
    }
    scope.client = client;
    scope.server = server;

    auto exchange = std::make_shared<Exchange>(stream, req.keep_alive());
    exchange->request_body = std::move(req.body());

    // Each request is a task of its own with its own copy of the context values.
    std::exception_ptr failure;
    try {
      co_await core::async::spawn_with_context(ioc.get_executor(), run_app(app, scope, exchange),
                                               use_awaitable);
    } catch (...) {
      failure = std::current_exception();
    }
    exchange->ended.cancel();

    if (exchange->phase == Exchange::Phase::kIdle && !exchange->broken) {
      http::response<http::string_body> res{http::status::internal_server_error, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "Internal Server Error";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, as_tuple_awaitable);
      break;
    }
    if (exchange->phase != Exchange::Phase::kDone || exchange->broken || !exchange->keep_alive) {
      break;
    }
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

HttpHost::HttpHost(asgi::App app, const HostOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->app = std::move(app);
  impl_->options = options;
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(options.address, ec), options.port);
  if (ec) throw ValueError("invalid listen address: " + options.address);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw OSError("cannot listen on " + options.address + ":" + std::to_string(options.port) +
                      ": " + ec.message(),
                  ec.value());
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] {
    core::async::LoopScope loop;
    impl->ioc.run();
  });
}

HttpHost::~HttpHost() { stop(); }

void HttpHost::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t HttpHost::port() const { return impl_->port; }

std::string HttpHost::base_url() const {
  return "http://" + impl_->options.address + ":" + std::to_string(impl_->port);
}

}  // namespace quorix::mcp::http_host
