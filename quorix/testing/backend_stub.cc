/*
 * Answers the sign-in backend's requests for tests and runs two raw loopback servers for network
 * failure cases. BackendStub keeps its configured answers under mu_, and HttpStubServer calls
 * handle() from its own threads for every request; the counters and logs filter the server's
 * request record by path. TricklingServer and UntrustedTlsServer each wrap a LoopbackListener,
 * which owns the listening socket, an accept thread and one worker thread per connection. Each
 * worker runs a per-connection function until the peer ends it or the listener's destructor raises
 * the eventfd stop signal.
 */
#include "quorix/testing/backend_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quorix::testing::backend_stub {

HttpResponse json_answer(const Json& body, int status) {
  HttpResponse r;
  r.status = status;
  r.body = quorix::core::json::dump(body);
  return r;
}

// The poll answers differ only in the "status" field, all with HTTP 200; authorized adds the three
// session fields as JSON strings.
HttpResponse pending() { return json_answer(Json{{"status", "pending"}}); }

HttpResponse authorized(const std::string& session_id, const std::string& email,
                        const std::string& expires_at) {
  return json_answer(Json{{"status", "authorized"},
                          {"session_id", session_id},
                          {"email", email},
                          {"expires_at", expires_at}});
}

HttpResponse expired() { return json_answer(Json{{"status", "expired"}}); }
HttpResponse denied() { return json_answer(Json{{"status", "denied"}}); }

HttpResponse http_error(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Sets only the delay; status, body and headers of `answer` pass through unchanged.
HttpResponse slow(std::chrono::milliseconds delay, HttpResponse answer) {
  answer.delay = delay;
  return answer;
}

// base_url() reads the running server's port, so the default device-code answer can only be built
// once server_ exists; mu_ is held because handle() may already be running on server threads.
BackendStub::BackendStub() {
  // The server must exist last: its threads call handle() at once.
  server_ = std::make_unique<HttpStubServer>(
      [this](const HttpRequest& request) { return handle(request); });
  std::lock_guard lock(mu_);
  device_code_answer_ = json_answer(Json{{"device_code", "dev-code-1"},
                                         {"user_code", "ABCD-1234"},
                                         {"verification_url", base_url() + "/device"},
                                         {"expires_in", 600},
                                         {"interval", 1}});
}

void BackendStub::set_device_code_answer(HttpResponse answer) {
  std::lock_guard lock(mu_);
  device_code_answer_ = std::move(answer);
}

// Resets the index, so a new script replays from its first answer even if earlier polls advanced
// the old one.
void BackendStub::script_poll(std::vector<HttpResponse> answers) {
  std::lock_guard lock(mu_);
  poll_script_ = std::move(answers);
  poll_index_ = 0;
}

void BackendStub::set_token_answer(std::optional<HttpResponse> answer) {
  std::lock_guard lock(mu_);
  token_answer_ = std::move(answer);
}

void BackendStub::set_token_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  token_delay_ = delay;
}

void BackendStub::accept_session(std::optional<std::string> session_id) {
  std::lock_guard lock(mu_);
  accepted_session_ = std::move(session_id);
}

// The order of checks matters: the device-code and poll paths are matched first, so every other
// path is a token endpoint, and a fixed token answer overrides the session check and the delay.
HttpResponse BackendStub::handle(const HttpRequest& request) {
  std::lock_guard lock(mu_);
  if (request.path == DEVICE_CODE_PATH) return device_code_answer_;
  if (request.path == POLL_PATH) {
    if (poll_script_.empty()) return pending();
    // Clamps to the last answer: with a script {pending, authorized}, polls get pending,
    // authorized, authorized, and so on, while poll_index_ keeps growing.
    const std::size_t i = std::min(poll_index_, poll_script_.size() - 1);
    ++poll_index_;
    return poll_script_[i];
  }
  if (token_answer_) return *token_answer_;
  if (accepted_session_) {
    std::string sent;
    try {
      // A body that is not JSON, or has no session_id, leaves `sent` empty and is compared like
      // any other id.
      sent = quorix::core::json::parse(request.body).value("session_id", "");
    } catch (const std::exception&) {
    }
    if (sent != *accepted_session_) {
      return json_answer(Json{{"message", "invalid session"}}, 401);
    }
  }
  // issued_ grows only when a JWT is actually issued, so rejected or fixed-answer requests consume
  // no number; the first issued token is always jwt-1.
  HttpResponse r =
      json_answer(Json{{"jwt", "jwt-" + std::to_string(++issued_)}, {"expires_in", 3600}});
  r.delay = token_delay_;
  return r;
}

std::size_t BackendStub::device_code_requests() const {
  std::size_t n = 0;
  for (const auto& r : server_->requests()) n += r.path == DEVICE_CODE_PATH;
  return n;
}

std::size_t BackendStub::poll_requests() const {
  std::size_t n = 0;
  for (const auto& r : server_->requests()) n += r.path == POLL_PATH;
  return n;
}

// Keeps every request whose path is neither the device-code nor the poll path, in the order the
// server recorded them.
std::vector<HttpRequest> BackendStub::token_request_log() const {
  std::vector<HttpRequest> out;
  for (auto& r : server_->requests()) {
    if (r.path != DEVICE_CODE_PATH && r.path != POLL_PATH) out.push_back(std::move(r));
  }
  return out;
}

std::size_t BackendStub::token_requests(const std::string& path) const {
  std::size_t n = 0;
  // An empty `path` counts every token request; otherwise only exact path matches count.
  for (const auto& r : token_request_log()) n += path.empty() || r.path == path;
  return n;
}

// ---------------------------------------------------------------------------------------
// Raw loopback servers: a listening socket, an accept thread and one thread per connection.
// Stopping wakes every wait through an eventfd, shuts the open connections down and joins.

namespace {

// Owns the socket and threads of one loopback server; `serve_` is run once per accepted connection
// on that connection's own worker thread.
class LoopbackListener {
 public:
  using Serve = std::function<void(int fd, int stop_fd)>;

  explicit LoopbackListener(Serve serve) : serve_(std::move(serve)) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (stop_fd_ < 0 || listen_fd_ < 0) throw std::runtime_error("cannot open a test socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address has port 0, so the kernel picks a free port; getsockname then reads the chosen
    // port back into `addr`.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The eventfd is never drained, so after this one write every poll on stop_fd reports it
  // readable, which wakes the accept loop and every idle_until wait at once.
  ~LoopbackListener() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    // Joining the acceptor first means no new worker or fd can be added while the remaining ones
    // are shut down.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      // shutdown makes blocked recv, send or SSL_accept calls in workers return, without closing
      // fds the workers still own.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    // Joined outside the lock because each worker takes mu_ before it finishes.
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
  }

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return accepted_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // Waits with no timeout; only a connection or the stop signal wakes it, and an interrupted
      // poll is retried.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop signal wins even when a connection is also pending.
      if (fds[1].revents) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      open_.insert(fd);
      // The worker removes and closes its fd under mu_, so the destructor's shutdown never reaches
      // an fd that is already closed or reused.
      workers_.emplace_back([this, fd] {
        serve_(fd, stop_fd_);
        std::lock_guard done(mu_);
        open_.erase(fd);
        ::close(fd);
      });
    }
  }

  Serve serve_;
  int stop_fd_ = -1;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
};

// Waits up to `wait` for data on `fd` (read and dropped) or for the stop signal. False when
// the server stops or the peer is gone.
bool idle_until(int fd, int stop_fd, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // True means the whole wait passed without the stop signal or a lost peer; left is truncated
    // to whole milliseconds, so under 1 ms counts as done.
    if (left.count() <= 0) return true;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    if (fds[1].revents) return false;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return false;
    // Incoming bytes are read and discarded so the peer can keep sending; recv returning 0 after
    // POLLHUP reports the peer gone.
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
    }
  }
}

// Statuses outside this list get the generic phrase, e.g. 403 gives "HTTP/1.1 403 Status".
const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

std::string raw_answer(const HttpResponse& response) {
  std::string out =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) + "\r\n";
  if (!response.content_type.empty()) out += "Content-Type: " + response.content_type + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out + response.body;
}

struct TricklingServer::Impl {
  // Each connection walks its own copy of `answer`, waiting `interval` before each byte, so with
  // 50 ms and a 100-byte answer the last byte leaves after about 5 s.
  Impl(std::string answer, std::chrono::milliseconds interval)
      : listener([answer = std::move(answer), interval](int fd, int stop_fd) {
          for (const char byte : answer) {
            if (!idle_until(fd, stop_fd, interval)) return;
            // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would
            // end the test process.
            if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
          }
          // Everything sent (or nothing to send): hold the connection until either side ends.
          while (idle_until(fd, stop_fd, std::chrono::milliseconds(1000))) {
          }
        }) {}
  LoopbackListener listener;
};

TricklingServer::TricklingServer(std::string answer, std::chrono::milliseconds interval)
    : impl_(std::make_unique<Impl>(std::move(answer), interval)) {}
TricklingServer::~TricklingServer() = default;
std::string TricklingServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->listener.port());
}
std::size_t TricklingServer::connections() const { return impl_->listener.connections(); }

struct UntrustedTlsServer::Impl {
  // The listener starts its accept thread as soon as it is built, so it is created only after the
  // context holds a certificate and key.
  Impl() : tls(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free), listener(nullptr) {
    if (!tls) throw std::runtime_error("cannot make a TLS context");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    // Version value 2 means an X.509 v3 certificate; it is valid from one minute ago for one hour.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key, so it is self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
    if (san) {
      X509_add_ext(cert.get(), san, -1);
      X509_EXTENSION_free(san);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0 ||
        SSL_CTX_use_certificate(tls.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls.get(), key.get()) != 1) {
      throw std::runtime_error("cannot set up the test certificate");
    }
    // stop_fd goes unused here: the destructor's shutdown ends a blocked handshake, and the 10 s
    // socket timeouts end one with a silent peer.
    listener = std::make_unique<LoopbackListener>([ctx = tls.get()](int fd, int stop_fd) {
      // Bounded handshake: the stop signal shuts the socket down, a silent peer times out.
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      (void)stop_fd;
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), &SSL_free);
      if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return;
      if (SSL_accept(ssl.get()) == 1) SSL_shutdown(ssl.get());
      // Clears this thread's OpenSSL error queue so a failed handshake leaves no errors behind.
      ERR_clear_error();
    });
  }
  // Declared before listener, so the listener and its threads are destroyed first and no worker
  // uses the context after SSL_CTX_free.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls;
  std::unique_ptr<LoopbackListener> listener;
};

UntrustedTlsServer::UntrustedTlsServer() : impl_(std::make_unique<Impl>()) {}
UntrustedTlsServer::~UntrustedTlsServer() = default;
std::string UntrustedTlsServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->listener->port());
}
std::size_t UntrustedTlsServer::connections() const { return impl_->listener->connections(); }

}  // namespace quorix::testing::backend_stub
