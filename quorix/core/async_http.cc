/*
 * Sends one HTTP/1.1 request per connection, over plain TCP or TLS, as coroutines on an asio
 * executor. parse_target splits the URL once. build_request turns the Request, that Target and the
 * jar's cookie line into a Beast request, refusing header names and values that could split it.
 * perform resolves, connects and handshakes under one connect deadline, and exchange then writes
 * and reads under the read limit. Session adds a mutex-guarded cookie jar and a lazily built TLS
 * context, both shared by its concurrent sends; transport errors become HttpError kinds chosen by
 * the stage reached, while cancellation passes through unchanged.
 */
#include "quorix/core/async_http.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>
#include <mutex>
#include <optional>
#include <variant>

#include "quorix/core/text.h"

namespace quorix::core::async_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Only A–Z are changed, so bytes outside ASCII pass through untouched and no locale is involved.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The size test comes first, so strings of different lengths are rejected without building two
  // lowered copies.
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

// Where a request goes, taken apart once.
struct Target {
  bool tls = false;
  std::string host;         // without brackets, lower-case
  std::string port;         // decimal
  std::string host_header;  // as in the URL, with a non-default port
  std::string target;       // path and query, percent-encoded
  std::string path;         // decoded path, "/" when empty
};

Target parse_target(const Request& request) {
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) throw HttpError(HttpError::Kind::kUrl, "invalid URL");
  boost::urls::url u(*parsed);
  Target t;
  const std::string scheme = lower_ascii(u.scheme());
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    throw HttpError(HttpError::Kind::kUrl, "unsupported URL scheme: " + scheme);
  }
  // host_ipv6_address() yields the address without brackets, which is the form the resolver, the
  // IP-literal test for SNI and the host-name check need.
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = u.host_ipv6_address().to_string();
  } else {
    t.host = lower_ascii(u.host_address());
  }
  if (t.host.empty()) throw HttpError(HttpError::Kind::kUrl, "URL without host");
  // A URL without a port falls back to 443 for https and 80 for http; host_header keeps the URL's
  // own spelling, so a Host header carries a port only when the URL names one.
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  // Extra parameters go after any query the URL already has, and params() percent-encodes them, so
  // "lamp & shade" cannot split into two parameters.
  for (const auto& [key, value] : request.query) u.params().append({key, value});
  // The fragment belongs to the client only and is never sent.
  u.remove_fragment();
  t.target = std::string(u.encoded_target());
  if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
  // This decoded path is what cookie Path matching and the default cookie path work on.
  t.path = u.path().empty() ? "/" : std::string(u.path());
  return t;
}

// ---- cookies ------------------------------------------------------------------------

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  // Stays true unless a Domain attribute that covers the request host is accepted.
  bool host_only = true;
  std::string path;
  bool secure = false;
  // Empty means the cookie lasts until clear() or until it is replaced.
  std::optional<Clock::time_point> expires;
};

bool domain_matches(const Cookie& c, const std::string& host) {
  // A host-only cookie goes back only to the exact host that set it.
  if (c.host_only) return host == c.domain;
  if (host == c.domain) return true;
  // Otherwise the domain must be a suffix on a label boundary: "example.com" matches
  // "a.example.com" but not "badexample.com".
  return host.size() > c.domain.size() &&
         host.compare(host.size() - c.domain.size(), c.domain.size(), c.domain) == 0 &&
         host[host.size() - c.domain.size() - 1] == '.';
}

// Cookie path "/only-here" matches "/only-here" and "/only-here/y" but not "/only-herex".
bool path_matches(const std::string& cookie_path, const std::string& path) {
  if (path == cookie_path) return true;
  if (path.rfind(cookie_path, 0) != 0) return false;
  // Past the prefix test the path is longer than cookie_path, so the index is in range;
  // cookie_path is never empty, because it is either a default path or starts with '/'.
  return cookie_path.back() == '/' || path[cookie_path.size()] == '/';
}

// Everything before the last slash: "/a/b/c" gives "/a/b", while "/login", "/" and a path with no
// slash give "/".
std::string default_cookie_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

class CookieJar {
 public:
  // Parses one Set-Cookie value: the first ';' segment is name=value, and the rest are attributes
  // whose names are compared case-insensitively.
  void store(const Target& t, std::string_view set_cookie) {
    auto parts = text::split(set_cookie, ";");
    const std::string first = text::trim(parts.front());
    const auto eq = first.find('=');
    // A segment without '=', or with an empty name, drops the whole header.
    if (eq == std::string::npos || eq == 0) return;
    Cookie c;
    c.name = text::trim(first.substr(0, eq));
    c.value = text::trim(first.substr(eq + 1));
    c.domain = t.host;
    c.path = default_cookie_path(t.path);
    bool remove = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string attr = text::trim(parts[i]);
      const auto aeq = attr.find('=');
      // An attribute without '=' such as "Secure" or "HttpOnly" yields npos, so the whole
      // attribute becomes the key and the value is empty; unknown keys are ignored.
      const std::string key = lower_ascii(text::trim(attr.substr(0, aeq)));
      const std::string val = aeq == std::string::npos ? "" : text::trim(attr.substr(aeq + 1));
      if (key == "domain" && !val.empty()) {
        std::string d = lower_ascii(val);
        // A leading dot is dropped, so ".example.com" and "example.com" are stored alike.
        if (d.front() == '.') d.erase(0, 1);
        Cookie probe;
        probe.domain = d;
        probe.host_only = false;
        if (!domain_matches(probe, t.host)) return;  // a host may not set another's cookie
        c.domain = d;
        c.host_only = false;
      } else if (key == "path" && !val.empty() && val.front() == '/') {
        c.path = val;
      } else if (key == "secure") {
        c.secure = true;
      } else if (key == "max-age") {
        // An unparsable Max-Age is ignored; zero or a negative value deletes, and large values are
        // capped at 2^32 seconds so that adding them to now stays well inside the clock's range.
        if (auto seconds = text::parse_int(val)) {
          if (*seconds <= 0) {
            remove = true;
          } else {
            c.expires =
                Clock::now() + std::chrono::seconds(std::min<std::int64_t>(*seconds, 1LL << 32));
          }
        }
      }
    }
    std::lock_guard lock(mutex_);
    // The cookie with the same name, domain and path is replaced; with remove set it is only
    // erased, which is how "Max-Age=0" logs out.
    std::erase_if(cookies_, [&](const Cookie& o) {
      return o.name == c.name && o.domain == c.domain && o.path == c.path;
    });
    if (!remove) cookies_.push_back(std::move(c));
  }

  std::string header_for(const Target& t) const {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::string out;
    for (const Cookie& c : cookies_) {
      // Expired cookies are skipped but stay stored; only a later store of the same cookie or
      // clear() removes them.
      if (c.expires && *c.expires <= now) continue;
      if (c.secure && !t.tls) continue;
      if (!domain_matches(c, t.host) || !path_matches(c.path, t.path)) continue;
      // Cookies come in stored order, and a replaced cookie moves to the end.
      if (!out.empty()) out += "; ";
      out += c.name + "=" + c.value;
    }
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    cookies_.clear();
  }

 private:
  // mutable so that the const header_for can lock it.
  mutable std::mutex mutex_;
  std::vector<Cookie> cookies_;
};

// ---- transport ----------------------------------------------------------------------

std::shared_ptr<ssl::context> make_tls_context() {
  // The CA store is read when the context is built, and OpenSSL's default paths honour
  // SSL_CERT_FILE, which the tests rely on; TLS below 1.2 is refused.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

// Header names are tokens; values hold no line break or NUL. Anything else could end the
// header early and smuggle further headers or a second request onto the connection.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Control bytes, space, DEL and any byte above 0x7f all fail.
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
        std::string_view::npos)
      return false;
  }
  return true;
}

void check_header(const std::string& name, const std::string& value) {
  if (!is_token(name)) throw ValueError("invalid HTTP header name");
  // The view is built with length 3 so that the NUL byte is part of the set; a plain literal would
  // end before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw ValueError("HTTP header value with a line break or NUL: " + name);
}

http::request<http::string_body> build_request(const Request& request, const Target& t,
                                               const std::string& cookies) {
  http::request<http::string_body> req;
  // An empty method means GET; any method must itself be a token, so it cannot carry a line break
  // either.
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (!is_token(method)) throw ValueError("invalid HTTP method");
  // Every header is checked before anything is built or connected, so a bad header throws
  // ValueError and nothing reaches the server.
  for (const auto& [name, value] : request.headers) check_header(name, value);
  const http::verb verb = http::string_to_verb(method);
  // Methods Beast does not know are sent verbatim as their string.
  if (verb == http::verb::unknown) {
    req.method_string(method);
  } else {
    req.method(verb);
  }
  req.target(t.target);
  req.version(11);
  req.set(http::field::host, t.host_header);
  req.set(http::field::user_agent, "quorix");
  bool has_cookie = false;
  // Caller-given Host and User-Agent replace the defaults; Connection and Content-Length are
  // dropped, because keep_alive(false) and prepare_payload set them.
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "host") || iequals(name, "user-agent") || iequals(name, "connection") ||
        iequals(name, "content-length")) {
      if (iequals(name, "host") || iequals(name, "user-agent")) req.set(name, value);
      continue;
    }
    // A caller's own Cookie header suppresses the jar's line rather than being merged with it.
    if (iequals(name, "cookie")) has_cookie = true;
    // insert, not set, so repeated header names are all sent.
    req.insert(name, value);
  }
  if (!cookies.empty() && !has_cookie) req.set(http::field::cookie, cookies);
  req.keep_alive(false);
  req.body() = request.body;
  // prepare_payload adds Content-Length for any body and for POST, PUT and PATCH even when empty;
  // a bodiless GET gets none.
  if (!request.body.empty() || verb == http::verb::post || verb == http::verb::put ||
      verb == http::verb::patch) {
    req.prepare_payload();
  }
  return req;
}

HttpError::Kind kind_for(const boost::system::error_code& ec, std::string_view stage) {
  // Timeouts are tested first, so a handshake that runs out of time is kTimeout rather than kTls.
  if (ec == beast::error::timeout || ec == asio::error::timed_out) {
    return HttpError::Kind::kTimeout;
  }
  // The stage test catches handshake failures that surface with a non-TLS code, such as an https
  // request to a plain HTTP server.
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == asio::ssl::error::get_stream_category() || stage == "TLS handshake") {
    return HttpError::Kind::kTls;
  }
  if (stage == "look-up" || stage == "connect") return HttpError::Kind::kConnect;
  // Failures while sending or reading, such as a dropped connection or a body over max_body_bytes,
  // end up here.
  return HttpError::Kind::kProtocol;
}

template <class Stream>
asio::awaitable<Response> exchange(Stream& stream, beast::tcp_stream& lowest,
                                   http::request<http::string_body>& req, const Request& request,
                                   std::string& stage) {
  // One deadline on the TCP layer covers writing and reading together, replacing the connect
  // deadline still set on the stream.
  lowest.expires_after(request.read_timeout);
  stage = "send";
  co_await http::async_write(stream, req, asio::use_awaitable);
  stage = "read";
  // A read takes what the buffer has room for, 512 bytes in an empty one: with room for 64 KiB
  // a large answer arrives in a few hundred reads rather than tens of thousands.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  http::response_parser<http::string_body> parser;
  // A body over the limit makes the read fail, which kind_for reports as kProtocol.
  parser.body_limit(request.max_body_bytes);
  parser.header_limit(64 * 1024);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  auto res = parser.release();
  Response out;
  out.status = static_cast<int>(res.result_int());
  // Headers are kept in arrival order with duplicates, so several Set-Cookie lines all survive.
  for (const auto& field : res) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(res.body());
  co_return out;
}

// The Request is taken by value so that it lives in the coroutine frame across suspensions; a null
// jar means no cookies, and a null tls means a context is built for this request only.
asio::awaitable<Response> perform(Request request, CookieJar* jar,
                                  std::shared_ptr<ssl::context> tls) {
  // URL and header errors are thrown here, outside the try, so they reach the caller as they are
  // and before any network activity.
  const Target t = parse_target(request);
  const std::string where = t.host + ":" + t.port;
  auto req = build_request(request, t, jar ? jar->header_for(t) : std::string());
  auto ex = co_await asio::this_coro::executor;
  std::string stage = "look-up";
  Response response;
  try {
    // One deadline for look-up, connect and handshake together: with a 5 s limit and a 1 s
    // look-up, connect and handshake share the remaining 4 s.
    const auto connect_deadline = Clock::now() + request.connect_timeout;
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, connect_deadline);
    using namespace asio::experimental::awaitable_operators;
    // The || operator waits for whichever finishes first and cancels the other; index 0 of the
    // variant holds the endpoints, and index 1 means the timer won.
    auto resolved = co_await (resolver.async_resolve(t.host, t.port, asio::use_awaitable) ||
                              timer.async_wait(asio::use_awaitable));
    if (resolved.index() != 0) {
      throw boost::system::system_error(beast::error::timeout);
    }
    auto endpoints = std::get<0>(std::move(resolved));
    stage = "connect";
    beast::tcp_stream stream(ex);
    stream.expires_at(connect_deadline);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    if (!t.tls) {
      response = co_await exchange(stream, stream, req, request, stage);
      beast::error_code ignored;
      // The response is already complete, so a failing shutdown is of no interest.
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      if (!tls) tls = make_tls_context();
      stage = "TLS handshake";
      beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
      boost::system::error_code addr_ec;
      asio::ip::make_address(t.host, addr_ec);
      // SNI is sent only for host names, not for IP literals, which make_address accepts.
      if (addr_ec && !SSL_set_tlsext_host_name(secure.native_handle(), t.host.c_str())) {
        throw HttpError(HttpError::Kind::kTls, "HTTP request to " + where + " failed: SNI");
      }
      secure.set_verify_mode(ssl::verify_peer);
      // The certificate must name t.host; a trusted certificate for another name is refused in the
      // handshake.
      secure.set_verify_callback(ssl::host_name_verification(t.host));
      beast::get_lowest_layer(secure).expires_at(connect_deadline);
      co_await secure.async_handshake(ssl::stream_base::client, asio::use_awaitable);
      response = co_await exchange(secure, beast::get_lowest_layer(secure), req, request, stage);
      beast::error_code ignored;
      beast::get_lowest_layer(secure).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
  } catch (const boost::system::system_error& e) {
    // The caller cancelled the request: that is no failure of the exchange.
    if (e.code() == asio::error::operation_aborted) throw;
    const auto kind = kind_for(e.code(), stage);
    std::string what =
        kind == HttpError::Kind::kTimeout ? "time limit reached" : e.code().message();
    throw HttpError(kind, "HTTP request to " + where + " failed at " + stage + ": " + what);
  }
  // Cookies are stored only after a whole response has been read; a failed request sets none.
  if (jar) {
    for (const auto& [name, value] : response.headers) {
      if (iequals(name, "set-cookie")) jar->store(t, value);
    }
  }
  co_return response;
}

}  // namespace

// An absent header and one with an empty value both give "".
std::string Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return "";
}

// No jar, and https builds a fresh TLS context, reading the CA store anew for each request.
asio::awaitable<Response> fetch(Request request) {
  co_return co_await perform(std::move(request), nullptr, nullptr);
}

asio::awaitable<Response> get(std::string url, QueryParams query, Headers headers,
                              std::chrono::milliseconds timeout) {
  Request request;
  request.url = std::move(url);
  request.query = std::move(query);
  request.headers = std::move(headers);
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  co_return co_await perform(std::move(request), nullptr, nullptr);
}

struct Session::Impl {
  CookieJar jar;
  std::mutex mutex;
  std::shared_ptr<ssl::context> tls;

  // Built once under the mutex and then shared; the shared_ptr keeps it alive for requests still
  // in flight.
  std::shared_ptr<ssl::context> tls_context() {
    std::lock_guard lock(mutex);
    if (!tls) tls = make_tls_context();
    return tls;
  }
};

Session::Session() : impl_(std::make_unique<Impl>()) {}
Session::~Session() = default;

asio::awaitable<Response> Session::send(Request request) {
  std::shared_ptr<ssl::context> tls;
  // A case-insensitive prefix test; other URLs get no context, and bad URLs fail later in
  // parse_target.
  if (lower_ascii(request.url).rfind("https:", 0) == 0) tls = impl_->tls_context();
  co_return co_await perform(std::move(request), &impl_->jar, std::move(tls));
}

std::string Session::cookie_header_for(std::string_view url) const {
  Request probe;
  probe.url = std::string(url);
  // The probe URL goes through parse_target, so a bad URL throws HttpError here too.
  return impl_->jar.header_for(parse_target(probe));
}

void Session::clear_cookies() { impl_->jar.clear(); }

}  // namespace quorix::core::async_http
