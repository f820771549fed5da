/*
 * Serves one asgi::App over HTTP/1.1 with Boost.Beast, on a single-threaded io_context that its
 * own thread runs. The accept loop in HttpHost::Impl caps open connections, backs off on resource
 * shortage and spawns serve for each socket. serve reads one request head at a time, builds the
 * Scope and runs the application in a task of its own. An Exchange is shared between serve and the
 * receive and send closures given to the application. It holds the request's parser, the response
 * phase and the flags serve reads afterwards to pick the host's own answer or to decide whether
 * the connection may carry another request.
 */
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
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include "quorix/core/async.h"
#include "quorix/core/text.h"
#include "quorix/core/errors.h"

namespace quorix::mcp::http_host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// Completions yield (error_code, results...) tuples instead of throwing, so every I/O failure
// below is handled as a value.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using Parser = http::request_parser<http::string_body>;

// Only ASCII letters are lowered and other bytes pass unchanged, so Scope header names come out
// lower case whatever the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The match ignores case because the application may name response headers in any case; the first
// hit is enough.
bool has_header(const asgi::HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return true;
  }
  return false;
}

// Tells serve whether the application failed with asgi::BadRequest or a type derived from it,
// which turns a 500 into a 400; a null pointer means the application returned normally.
bool is_bad_request(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const asgi::BadRequest&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Descriptors, buffers or memory used up: accepting again at once would only spin.
bool is_resource_shortage(const beast::error_code& ec) {
  // Only system and generic error codes carry errno values, so a code from another category is
  // never taken for a shortage even when its number matches.
  if (ec.category() != boost::system::system_category() &&
      ec.category() != boost::system::generic_category()) {
    return false;
  }
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// One request and its response on one connection.
struct Exchange {
  // kIdle lasts until http.response.start arrives and kStarted while only the status and headers
  // are held. kStreaming begins once the head is on the wire, and kDone after the last body
  // message.
  enum class Phase { kIdle, kStarted, kStreaming, kDone };

  Exchange(beast::tcp_stream& s, beast::flat_buffer& b, const HostOptions& o)
      : stream(s), buffer(b), options(o), ended(s.get_executor()) {
    // This expiry never comes, so async_wait on this timer returns only when finish, a failed
    // write or serve cancels it.
    ended.expires_at(asio::steady_timer::time_point::max());
  }

  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  const HostOptions& options;
  Parser parser;
  // serve sets this from the request; the response keeps the connection open only if it holds and
  // the body was read in full.
  bool keep_alive = false;
  // Cleared once the interim answer is sent, so that answer goes out at most once.
  bool expect_continue = false;
  Phase phase = Phase::kIdle;
  // Held from http.response.start until the first body message, which is when the head is actually
  // written.
  int status = 0;
  asgi::HeaderList headers;
  // Decided when the head is streamed: true unless the application gave a content-length.
  bool chunked = false;
  // A write or a body read failed; later sends throw ClientDisconnect and receive stops waiting.
  bool broken = false;
  // The single http.request message has been handed out, so every later receive yields
  // http.disconnect.
  bool body_delivered = false;
  // The body went over body_limit while it was read; serve answers 413 if no response has started.
  bool body_too_large = false;
  // Cancelled when the response is over: later receive() calls then yield a disconnect.
  asio::steady_timer ended;

  // Marks the response complete and wakes any receive that is waiting for the end.
  void finish() {
    phase = Phase::kDone;
    ended.cancel();
  }

  template <class Body>
  void fill(http::response<Body>& res) const {
    res.result(static_cast<unsigned>(status));
    res.version(11);
    for (const auto& [name, value] : headers) res.insert(name, value);
    // An unread body leaves unknown bytes on the wire, so the response asks to close unless the
    // parser has taken in the whole request.
    res.keep_alive(keep_alive && parser.is_done());
  }

  // Runs one write under write_timeout. The stream's deadline makes a stalled write fail with an
  // error, and that error marks the exchange broken, wakes receive and reaches the application as
  // ClientDisconnect.
  template <class Op>
  asio::awaitable<void> write(Op op) {
    stream.expires_after(options.write_timeout);
    beast::error_code ec = co_await op();
    // Cleared so that the deadline does not carry over into the next read or into an idle wait.
    stream.expires_never();
    if (ec) {
      broken = true;
      ended.cancel();
      throw asgi::ClientDisconnect("client disconnected: " + ec.message());
    }
  }

  // Advances the response state machine. Start only records the status and headers; nothing
  // reaches the socket until the first body message decides between one whole response and a
  // streamed one.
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
    // An absent more_body counts as false, so response_body(x) with its default ends the response.
    const bool last = !message.more_body.value_or(false);
    // A single-message response is written in one go. prepare_payload adds a Content-Length from
    // the body size, e.g. 5 for "hello", unless the application framed the body itself.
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
    // For the first of several body messages only the head goes out now. It is framed with chunked
    // coding unless a content-length was given, in which case the body bytes are written raw.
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
    // An empty message writes nothing, because a zero-size chunk ends a chunked body early.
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
    // With chunked coding the terminating zero chunk closes the body; with a content-length the
    // body simply ends.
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

  // Reads the body on the application's first request for it.
  asio::awaitable<bool> read_body() {
    // Nothing is left to read when the head read already took in the whole request, as for a GET
    // without a body.
    if (parser.is_done()) co_return true;
    if (broken) co_return false;
    // The interim answer only fits before the response itself has begun.
    if (expect_continue && phase == Phase::kIdle) {
      expect_continue = false;
      // Written straight to the socket, outside the response state machine, because it is not the
      // response itself.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(options.write_timeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                                as_tuple_awaitable);
      stream.expires_never();
      if (ec) {
        broken = true;
        co_return false;
      }
    }
    // body_timeout runs from the application's request for the body, not from the arrival of the
    // head.
    stream.expires_after(options.body_timeout);
    // Reads the rest into the parser's string body. The flat buffer only passes bytes through, so
    // a body larger than header_limit still gets through.
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
    stream.expires_never();
    if (ec) {
      // After an overrun of body_limit the connection is still intact, so serve can answer 413;
      // any other error, a timeout included, counts as a lost client.
      if (ec == http::error::body_limit) {
        body_too_large = true;
      } else {
        broken = true;
      }
      co_return false;
    }
    co_return true;
  }

  // The first call reads the body and yields it as one http.request with more_body false, or
  // yields http.disconnect if the read failed. Later calls park on the ended timer until the
  // response is over or the client is gone.
  asio::awaitable<asgi::Message> receive() {
    asgi::Message m;
    if (!body_delivered) {
      body_delivered = true;
      if (co_await read_body()) {
        m.type = "http.request";
        m.body = std::move(parser.get().body());
        m.more_body = false;
        co_return m;
      }
      m.type = "http.disconnect";
      co_return m;
    }
    if (phase != Phase::kDone && !broken) {
      // The cancelled wait's error is dropped, because cancellation is the only way this wait
      // ends.
      co_await ended.async_wait(as_tuple_awaitable);
    }
    m.type = "http.disconnect";
    co_return m;
  }
};

// The closures share ownership of the Exchange, so it stays alive as long as the application holds
// receive or send, even after this call returns.
asio::awaitable<void> run_app(asgi::App& app, asgi::Scope& scope, std::shared_ptr<Exchange> ex) {
  asgi::Receive receive = [ex]() { return ex->receive(); };
  asgi::Send send = [ex](asgi::Message&& m) { return ex->send(std::move(m)); };
  co_await app(scope, std::move(receive), std::move(send));
}

// The host's own short answers; the connection closes after them.
asio::awaitable<void> write_error(beast::tcp_stream& stream, http::status status,
                                  std::chrono::milliseconds limit) {
  // HTTP/1.1 with the status's standard reason phrase as a plain-text body, e.g. "Request Header
  // Fields Too Large" for 431.
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(http::obsolete_reason(status));
  // Every caller leaves the connection loop right after this, so the response announces the close.
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(limit);
  // The outcome of the write is ignored, because the connection is closed next either way.
  co_await http::async_write(stream, res, as_tuple_awaitable);
  stream.expires_never();
}

}  // namespace

// State shared by the loop thread and the owning HttpHost; from outside the thread, only the
// atomics and the fields set before the thread starts are read.
struct HttpHost::Impl {
  asgi::App app;
  HostOptions options;
  // With the concurrency hint of 1, one thread runs everything, so the accept loop and the
  // connection tasks share plain fields without locks.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;
  // Keeps stop from acting twice, once from an explicit call and again from the destructor.
  bool stopped = false;
  // Touched on the loop thread only, except for reading.
  std::atomic<std::size_t> open_connections{0};
  std::atomic<std::uint64_t> accept_failures{0};
  // Cancelled whenever a connection closes, to wake an accept loop waiting for a free slot.
  asio::steady_timer slot_freed{ioc};

  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> accept_loop();
};

asio::awaitable<void> HttpHost::Impl::accept_loop() {
  using namespace std::chrono_literals;
  constexpr std::chrono::milliseconds kFirstBackoff = 10ms;
  constexpr std::chrono::milliseconds kMaxBackoff = 1000ms;
  std::chrono::milliseconds backoff = kFirstBackoff;
  asio::steady_timer pause(ioc);
  while (acceptor.is_open()) {
    // A max_connections of 0 is treated as 1, so the loop never waits forever with no connection
    // left to free a slot.
    while (open_connections.load() >= std::max<std::size_t>(options.max_connections, 1)) {
      // Only the cancel in a finished connection's handler wakes this wait. The check, the reset
      // and the wait run on the one loop thread with no suspension between them, so no close can
      // slip past unseen.
      slot_freed.expires_at(asio::steady_timer::time_point::max());
      co_await slot_freed.async_wait(as_tuple_awaitable);
      if (!acceptor.is_open()) co_return;
    }
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
    if (ec) {
      // An aborted accept means the acceptor is being torn down, so the loop ends instead of
      // counting a failure.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      accept_failures.fetch_add(1);
      // Shortages pause for 10, 20, 40 ms and so on, doubling up to 1000 ms; other errors retry at
      // once.
      if (is_resource_shortage(ec)) {
        pause.expires_after(backoff);
        co_await pause.async_wait(as_tuple_awaitable);
        backoff = std::min(backoff * 2, kMaxBackoff);
      }
      continue;
    }
    // A successful accept resets the pause to its first step.
    backoff = kFirstBackoff;
    // Best effort: a failure lands in ec and is otherwise ignored.
    socket.set_option(tcp::no_delay(true), ec);
    // Counted before the task starts so the cap check sees it at once; the completion handler
    // undoes it however serve ends, exceptions included.
    open_connections.fetch_add(1);
    asio::co_spawn(ioc, serve(std::move(socket)), [this](std::exception_ptr) {
      open_connections.fetch_sub(1);
      slot_freed.cancel();
    });
  }
}

asio::awaitable<void> HttpHost::Impl::serve(tcp::socket socket) {
  beast::error_code ec;
  std::pair<std::string, int> client{"", 0};
  std::pair<std::string, int> server{"", 0};
  // An endpoint that cannot be read stays ("", 0) in the Scope instead of failing the connection.
  if (auto ep = socket.remote_endpoint(ec); !ec) client = {ep.address().to_string(), ep.port()};
  if (auto ep = socket.local_endpoint(ec); !ec) server = {ep.address().to_string(), ep.port()};
  beast::tcp_stream stream(std::move(socket));
  // Holds a head and whatever followed it in the same reads: never more than the head limit.
  beast::flat_buffer buffer(std::max<std::size_t>(options.header_limit, 1024));

  // The first request of a connection skips the idle wait, so its head deadline runs from the
  // connect.
  bool first = true;
  while (true) {
    // Each request gets a fresh Exchange and parser; the buffer outlives them and keeps any
    // pipelined bytes that followed the previous request.
    auto exchange = std::make_shared<Exchange>(stream, buffer, options);
    Parser& parser = exchange->parser;
    // Beast takes this limit as a 32-bit value, so larger settings are clamped instead of
    // truncated.
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(options.body_limit);

    // A kept-alive connection waits for the first byte of its next request at most the idle
    // time; the head's own limit runs from there.
    if (!first && buffer.size() == 0) {
      // Whatever arrives goes into the buffer, so only the wait for the first byte counts against
      // idle_timeout; a timeout or a close here ends the connection without an answer.
      stream.expires_after(options.idle_timeout);
      auto [idle_ec, got] =
          co_await stream.async_read_some(buffer.prepare(buffer.max_size()), as_tuple_awaitable);
      if (idle_ec) break;
      buffer.commit(got);
    }
    first = false;
    // header_timeout covers the rest of the head; for the first request it also covers the wait
    // for any byte at all.
    stream.expires_after(options.header_timeout);
    auto [read_ec, n] = co_await http::async_read_header(stream, buffer, parser, as_tuple_awaitable);
    stream.expires_never();
    if (read_ec) {
      // A declared Content-Length over body_limit fails at the head, so the application is never
      // called for that request.
      if (read_ec == http::error::body_limit) {
        co_await write_error(stream, http::status::payload_too_large, options.write_timeout);
      } else if (read_ec == http::error::header_limit || read_ec == http::error::buffer_overflow) {
        co_await write_error(stream, http::status::request_header_fields_too_large,
                             options.write_timeout);
      } else if (read_ec != http::error::end_of_stream && read_ec != asio::error::eof &&
                 read_ec != asio::error::connection_reset &&
                 read_ec != asio::error::operation_aborted && read_ec != beast::error::timeout &&
                 read_ec != http::error::partial_message) {
        co_await write_error(stream, http::status::bad_request, options.write_timeout);
      }
      break;
    }
    const auto& req = parser.get();

    asgi::Scope scope;
    scope.type = "http";
    // Only HTTP/1.0 is told apart; any other version reads as 1.1.
    scope.http_version = req.version() == 10 ? "1.0" : "1.1";
    scope.method = std::string(req.method_string());
    std::string_view target = req.target();
    // The target splits at the first '?': "/a%20b/c?x=1" gives raw_path "/a%20b/c", path "/a b/c"
    // and query_string "x=1", with the query left undecoded.
    std::size_t q = target.find('?');
    scope.raw_path = std::string(target.substr(0, q));
    scope.path = quorix::core::text::percent_decode_bytes(scope.raw_path);
    if (q != std::string_view::npos) scope.query_string = std::string(target.substr(q + 1));
    scope.headers.reserve(static_cast<std::size_t>(std::distance(req.begin(), req.end())));
    for (const auto& field : req) {
      // Header names are lowered, values are kept as sent, and the order is kept.
      scope.headers.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
    }
    scope.client = client;
    scope.server = server;
    exchange->keep_alive = req.keep_alive();
    // The interim answer in read_body is triggered only by the token 100-continue, in any case.
    exchange->expect_continue = beast::iequals(req[http::field::expect], "100-continue");

    // Each request is a task of its own with its own copy of the context values.
    std::exception_ptr failure;
    try {
      // The task is awaited, so requests on one connection run strictly in turn while each keeps
      // its context values in its own task.
      co_await core::async::spawn_with_context(ioc.get_executor(),
                                               run_app(app, scope, exchange), use_awaitable);
    } catch (...) {
      // Kept instead of rethrown, because serve still owes the client an answer or a close.
      failure = std::current_exception();
    }
    // Wakes any receive still parked on this exchange, so nothing keeps waiting on a request that
    // is over.
    exchange->ended.cancel();
    // The JSON library's destructor moves the members of a non-empty object to a stack on
    // the heap first; released here in place they cost no allocation.
    if (auto* entries = scope.entries.get_ptr<Json::object_t*>()) entries->clear();

    // Nothing was sent and the client is still there, so the host answers itself. 413 takes
    // precedence over 400, and 500 covers everything else, including an application that returned
    // without responding.
    if (exchange->phase == Exchange::Phase::kIdle && !exchange->broken) {
      http::status status = http::status::internal_server_error;
      if (exchange->body_too_large) {
        status = http::status::payload_too_large;
      } else if (is_bad_request(failure)) {
        status = http::status::bad_request;
      }
      co_await write_error(stream, status, options.write_timeout);
      break;
    }
    // A body left unread cannot be skipped safely: the connection ends with this response.
    if (exchange->phase != Exchange::Phase::kDone || exchange->broken || !exchange->keep_alive ||
        !parser.is_done()) {
      // The connection also ends on a response left in kStarted or kStreaming, which is what an
      // application that failed mid-response leaves.
      break;
    }
  }
  // Errors are ignored, since the peer may already have closed.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

// Everything is set up before the loop thread starts, so a bind failure throws from here with no
// thread to join.
HttpHost::HttpHost(asgi::App app, const HostOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->app = std::move(app);
  impl_->options = options;
  beast::error_code ec;
  // The address must be a literal IP; a host name fails make_address and raises ValueError.
  tcp::endpoint endpoint(asio::ip::make_address(options.address, ec), options.port);
  if (ec) throw ValueError("invalid listen address: " + options.address);
  impl_->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the previous one succeeded, so the first error code is the one that
  // reaches the OSError.
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw OSError("cannot listen on " + options.address + ":" + std::to_string(options.port) +
                      ": " + ec.message(),
                  ec.value());
  }
  // Read back after the bind, so a requested port of 0 reports the port the system chose.
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  // The thread keeps a raw Impl pointer; stop joins the thread before impl_ can be destroyed.
  impl_->thread = std::thread([impl = impl_.get()] {
    core::async::LoopScope loop;
    impl->ioc.run();
  });
}

HttpHost::~HttpHost() { stop(); }

void HttpHost::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  // run returns at once and abandons the open connections and the accept loop; the join then waits
  // only for that return.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t HttpHost::port() const { return impl_->port; }

// Built from the configured address rather than the bound endpoint, with the port actually bound.
std::string HttpHost::base_url() const {
  return "http://" + impl_->options.address + ":" + std::to_string(impl_->port);
}

// Each counter is loaded on its own, so the pair is not one consistent snapshot.
HostStats HttpHost::stats() const {
  return {impl_->open_connections.load(), impl_->accept_failures.load()};
}

}  // namespace quorix::mcp::http_host
