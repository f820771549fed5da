/*
 * Tests the client against a local stub HTTP server and a one-connection TLS server: query and
 * header encoding, refusal of splitting headers before any connection, bodies, session cookies,
 * error kinds for transport failures, the body limit, certificate verification and cancellation.
 * run drives each coroutine on a fresh io_context until it finishes and rethrows its exception;
 * run_failing expects an HttpError. The TLS tests make a self-signed certificate per server, and
 * TrustOnly makes OpenSSL trust just that certificate through SSL_CERT_FILE, which must be set
 * before the request builds its TLS context.
 */
#include "quorix/core/async_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "quorix/core/files.h"
#include "quorix/testing/http_stub.h"

namespace quorix::core::async_http {
namespace {

using namespace std::chrono_literals;
using quorix::testing::HttpRequest;
using quorix::testing::HttpResponse;
using quorix::testing::HttpStubServer;
using ::testing::HasSubstr;

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  // use_future carries the coroutine's result, or its exception, which future.get() rethrows.
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Any other exception type propagates to the test; the returned placeholder exists only so the
// function has a value after ADD_FAILURE.
HttpError run_failing(boost::asio::awaitable<Response> task) {
  try {
    run(std::move(task));
  } catch (const HttpError& e) {
    return e;
  }
  ADD_FAILURE() << "no HttpError";
  return HttpError(HttpError::Kind::kUrl, "none");
}

TEST(AsyncHttpTest, GetSendsQueryAndHeadersAndReturnsTheAnswer) {
  HttpStubServer server([](const HttpRequest&) {
    HttpResponse r;
    r.status = 404;
    r.body = "{\"missing\": true}";
    r.headers = {{"X-Trace", "t-1"}};
    return r;
  });
  const Response response =
      run(get(server.base_url() + "/api/items?fixed=1", {{"q", "lamp & shade"}, {"page", "2"}},
              {{"Accept", "application/json"}, {"X-Key", "k"}}, 5s));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "{\"missing\": true}");
  EXPECT_EQ(response.header("x-trace"), "t-1");
  EXPECT_EQ(response.header("absent"), "");

  ASSERT_EQ(server.request_count(), 1u);
  const HttpRequest seen = server.requests().front();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/api/items");
  EXPECT_EQ(seen.query_param("fixed"), "1");
  EXPECT_EQ(seen.query_param("q"), "lamp & shade");
  EXPECT_EQ(seen.query_param("page"), "2");
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.header("X-Key"), "k");
  // The stub's port is not the default, so it must appear in Host.
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(AsyncHttpTest, HeaderThatCouldSplitTheRequestIsRefusedBeforeSending) {
  HttpStubServer server([](const HttpRequest&) { return HttpResponse{}; });
  // Carriage return with line feed, a bare line feed, an embedded NUL (the three-argument string
  // keeps it), a space in the name, and a colon in the name.
  const Headers bad[] = {
      {{"X-Key", "good\r\nX-Injected: 1"}},
      {{"X-Key", "good\nGET /admin HTTP/1.1"}},
      {{"X-Key", std::string("a\0b", 3)}},
      {{"X Key", "v"}},
      {{"X-Key:", "v"}},
  };
  for (const auto& headers : bad) {
    EXPECT_THROW(run(get(server.base_url() + "/", {}, headers, 5s)), ValueError);
  }
  // Every case is refused while the request is built, so the stub never sees a connection.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(AsyncHttpTest, PostSendsTheBodyExactly) {
  HttpStubServer server([](const HttpRequest& req) {
    HttpResponse r;
    r.body = req.body;
    return r;
  });
  Request request;
  request.method = "POST";
  request.url = server.base_url() + "/v1/post";
  request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  // Non-ASCII UTF-8, so Content-Length must count bytes, not characters.
  request.body = "{\"keyword\": \"台灯\"}";
  const Response response = run(fetch(request));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, request.body);
  const HttpRequest seen = server.requests().front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, request.body);
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(request.body.size()));
  EXPECT_EQ(seen.header("Content-Type"), "application/json; charset=utf-8");
}

TEST(AsyncHttpTest, SessionKeepsCookiesBetweenRequests) {
  HttpStubServer server([](const HttpRequest& req) {
    HttpResponse r;
    if (req.path == "/login") {
      r.headers = {{"Set-Cookie", "sid=abc123; Path=/; HttpOnly"},
                   {"Set-Cookie", "pref=1; Path=/only-here"},
                   {"Set-Cookie", "foreign=1; Domain=example.com"},
                   {"Set-Cookie", "secure=1; Secure"}};
    } else if (req.path == "/logout") {
      r.headers = {{"Set-Cookie", "sid=gone; Path=/; Max-Age=0"}};
    }
    return r;
  });
  Session session;
  Request login;
  login.url = server.base_url() + "/login";
  run(session.send(login));

  Request next;
  next.url = server.base_url() + "/api/x";
  run(session.send(next));
  EXPECT_EQ(server.requests().back().header("Cookie"), "sid=abc123");

  next.url = server.base_url() + "/only-here/y";
  run(session.send(next));
  // Both match here, and they appear in the order stored.
  EXPECT_EQ(server.requests().back().header("Cookie"), "sid=abc123; pref=1");

  // A request outside the session carries nothing.
  run(fetch(next));
  EXPECT_EQ(server.requests().back().header("Cookie"), "");

  Request logout;
  logout.url = server.base_url() + "/logout";
  run(session.send(logout));
  // Max-Age=0 erased sid, and pref does not match /api/x, so nothing is left for that URL.
  EXPECT_EQ(session.cookie_header_for(server.base_url() + "/api/x"), "");
}

TEST(AsyncHttpTest, TransportFailuresRaiseHttpError) {
  HttpStubServer server([](const HttpRequest& req) {
    HttpResponse r;
    // The 3 s delay with a 200 ms read limit must fail as a timeout well before the delay ends, as
    // checked against 2 s below.
    if (req.path == "/slow") r.delay = 3s;
    if (req.path == "/drop") r.drop_connection = true;
    return r;
  });

  Request slow;
  slow.url = server.base_url() + "/slow";
  slow.read_timeout = 200ms;
  const auto started = std::chrono::steady_clock::now();
  const HttpError timeout = run_failing(fetch(slow));
  EXPECT_TRUE(timeout.timed_out());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  Request drop;
  drop.url = server.base_url() + "/drop";
  EXPECT_EQ(run_failing(fetch(drop)).kind(), HttpError::Kind::kProtocol);

  // A port on which nobody listens.
  std::uint16_t closed_port;
  {
    boost::asio::io_context io;
    // Port 0 gets a free port from the system; the acceptor closes at the end of the block, so
    // nothing listens there and connecting fails as kConnect.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  EXPECT_EQ(run_failing(get("http://127.0.0.1:" + std::to_string(closed_port) + "/")).kind(),
            HttpError::Kind::kConnect);

  EXPECT_EQ(run_failing(get("ftp://127.0.0.1/x")).kind(), HttpError::Kind::kUrl);
  EXPECT_EQ(run_failing(get("not a url")).kind(), HttpError::Kind::kUrl);

  // https to a plain HTTP server fails in the handshake.
  const std::string https = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  // The plain server cannot answer a ClientHello, so the failure falls in the TLS handshake stage
  // and is kTls.
  EXPECT_EQ(run_failing(get(https, {}, {}, 2s)).kind(), HttpError::Kind::kTls);
}

TEST(AsyncHttpTest, AnswerLargerThanTheLimitFails) {
  HttpStubServer server([](const HttpRequest&) {
    HttpResponse r;
    r.body = std::string(4096, 'x');
    return r;
  });
  Request request;
  request.url = server.base_url() + "/big";
  request.max_body_bytes = 1024;
  // The 4096-byte body is over the 1024-byte limit, so the read fails as kProtocol.
  EXPECT_EQ(run_failing(fetch(request)).kind(), HttpError::Kind::kProtocol);
}

// A one-connection TLS server on 127.0.0.1 with a fresh self-signed certificate naming
// `dns_name`. It answers "ok" and records the server name the client asked for (SNI).
class TlsServer {
 public:
  explicit TlsServer(const std::string& dns_name)
      : tls_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
    // RSA-2048 key; version 2 is X.509 v3, needed for the subjectAltName extension; the
    // certificate is valid for one hour and is its own issuer.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(dns_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // The host-name check on the client looks at this DNS entry.
    const std::string san = "DNS:" + dns_name;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(tls_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
    // The certificate is also kept as PEM so that TrustOnly can write it to a file.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    cert_pem_.assign(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);

    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The thread accepts a single connection, so each TlsServer serves one request.
    thread_ = std::thread([this] { serve_one(); });
  }
  ~TlsServer() {
    boost::system::error_code ignored;
    // Closing the acceptor makes a still-blocked accept return with an error, so join cannot hang
    // when no client came.
    acceptor_.close(ignored);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  const std::string& cert_pem() const { return cert_pem_; }
  std::string server_name() {
    // Joining makes server_name_ safe to read; an empty thread replaces it, so the destructor
    // still has something to join.
    thread_.join();
    thread_ = std::thread([] {});
    return server_name_;
  }

 private:
  void serve_one() {
    boost::system::error_code ec;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io_, tls_);
    acceptor_.accept(stream.lowest_layer(), ec);
    // Any failure ends the thread quietly; the client then sees its own handshake or read error.
    if (ec) return;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    if (const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      server_name_ = sni;
    }
    std::string request;
    char buffer[1024];
    // Reads only up to the end of the headers; the answer does not depend on the request.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const std::size_t n = stream.read_some(boost::asio::buffer(buffer), ec);
      if (ec) return;
      request.append(buffer, n);
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    boost::asio::write(stream, boost::asio::buffer(answer), ec);
    stream.shutdown(ec);
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::string cert_pem_;
  std::string server_name_;
  std::thread thread_;
};

// Points OpenSSL's default trust store at one certificate file for the life of the object.
class TrustOnly {
 public:
  // dir_ is declared before file_, so the temporary directory exists when file_ is built from its
  // path.
  explicit TrustOnly(const std::string& pem) : file_(dir_.path() / "ca.pem") {
    std::FILE* f = std::fopen(file_.c_str(), "w");
    std::fwrite(pem.data(), 1, pem.size(), f);
    std::fclose(f);
    // The previous SSL_CERT_FILE is saved and restored in the destructor, so later tests see the
    // system store again.
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    setenv("SSL_CERT_FILE", file_.c_str(), 1);
  }
  ~TrustOnly() {
    if (old_) {
      setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  quorix::core::files::TempDir dir_;
  std::filesystem::path file_;
  std::optional<std::string> old_;
};

TEST(AsyncHttpTest, CertificateNotSignedByATrustedAuthorityIsRefused) {
  TlsServer server("localhost");
  // Without TrustOnly the self-signed certificate is not in the store, so OpenSSL's "certificate
  // verify failed" must appear in the message.
  const HttpError error =
      run_failing(get("https://localhost:" + std::to_string(server.port()) + "/", {}, {}, 5s));
  EXPECT_EQ(error.kind(), HttpError::Kind::kTls);
  EXPECT_THAT(error.what(), HasSubstr("certificate verify failed"));
}

TEST(AsyncHttpTest, TrustedCertificateWithTheRightNameIsAccepted) {
  TlsServer server("localhost");
  TrustOnly trust(server.cert_pem());
  const Response response =
      run(get("https://localhost:" + std::to_string(server.port()) + "/x", {}, {}, 5s));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok");
  // The server saw "localhost" as SNI, because a name rather than an IP literal was used.
  EXPECT_EQ(server.server_name(), "localhost");
}

TEST(AsyncHttpTest, TrustedCertificateForAnotherHostIsRefused) {
  TlsServer server("other.example");
  TrustOnly trust(server.cert_pem());
  // The certificate is trusted but names other.example, so only the host-name check can refuse it.
  const HttpError error =
      run_failing(get("https://localhost:" + std::to_string(server.port()) + "/", {}, {}, 5s));
  EXPECT_EQ(error.kind(), HttpError::Kind::kTls);
}

TEST(AsyncHttpTest, CancellationIsNotReportedAsAnHttpFailure) {
  HttpStubServer server([](const HttpRequest&) {
    HttpResponse r;
    r.delay = 2s;
    return r;
  });
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  // The 2 s server delay keeps the request in its read while the 200 ms timer cancels it through
  // the bound slot.
  boost::asio::co_spawn(io, get(server.base_url() + "/slow", {}, {}, 10s),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr e, Response) { outcome = e; }));
  boost::asio::steady_timer timer(io, 200ms);
  timer.async_wait(
      [&](boost::system::error_code) { cancel.emit(boost::asio::cancellation_type::all); });
  io.run();
  // perform rethrows operation_aborted unchanged, so the handler must receive a system_error with
  // that code and no HttpError.
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const HttpError& e) {
    ADD_FAILURE() << "cancellation became " << e.what();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace quorix::core::async_http
