/*
 * Starts a Chromium process with its DevTools pipe on fds 3 and 4 and exchanges NUL-ended JSON
 * messages with it on a Boost.Asio executor. launch spawns the browser in its own process group,
 * builds the shared Impl, starts a detached read loop and waits for a first answer. send gives
 * each command a fresh id and registers a Pending whose timer expires at the deadline, then queues
 * the text for the single write loop. The read loop's dispatch stores the matching reply and
 * cancels that timer, which wakes send, and routes events by sessionId. close, a too-long message
 * or destroying the Impl runs terminate, which kills the group, reaps the browser and wakes every
 * waiter.
 */
#include "quorix/browser/cdp.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

// Passed unchanged to posix_spawn, so the browser inherits this process's environment.
extern char** environ;

namespace quorix::browser::cdp {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Error text once the connection has ended and no close_reason was recorded.
constexpr const char* kClosedMessage = "Target page, context or browser has been closed";

// A browser that has gone away makes writes to its pipe fail with EPIPE; without this the
// signal would end the whole process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // Only the default action is replaced; a SIGPIPE handler the program installed itself is left
    // in place.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// Held through its own shared_ptr so the read loop can keep the descriptors without keeping the
// Impl alive.
struct Pipes {
  explicit Pipes(const asio::any_io_executor& ex) : in(ex), out(ex) {}
  asio::posix::stream_descriptor in;   // the browser's fd 4
  asio::posix::stream_descriptor out;  // the browser's fd 3
  // Errors are ignored, so closing twice is harmless.
  void close() {
    error_code ec;
    in.close(ec);
    out.close(ec);
  }
};

// True while a process of group `pgid` has not yet died (zombies count as dead).
bool group_alive(pid_t pgid) {
  DIR* dir = opendir("/proc");
  // Fallback without /proc; unlike the scan below, this check counts zombies as alive.
  if (!dir) return ::kill(-pgid, 0) == 0;
  bool alive = false;
  while (auto* entry = readdir(dir)) {
    // Only numeric entries of /proc are processes.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) continue;
    char line[1024];
    std::size_t n = std::fread(line, 1, sizeof(line) - 1, f);
    std::fclose(f);
    line[n] = 0;
    // The command name in parentheses may contain spaces or ')', so parsing starts after the last
    // ')'. For "1234 (chrome) S 1 1234 ..." this reads state 'S', parent 1, group 1234.
    const char* close = std::strrchr(line, ')');
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    if (close && std::sscanf(close + 2, "%c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
        state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  closedir(dir);
  return alive;
}

// The timer is the wake-up: it expires at the deadline or is cancelled when a reply arrives or the
// connection ends; only dispatch sets reply.
struct Pending {
  Pending(const asio::any_io_executor& ex, Clock::time_point deadline) : timer(ex, deadline) {}
  asio::steady_timer timer;
  std::optional<Json> reply;
};

}  // namespace

Clock::time_point deadline_after(long long ms) {
  // A negative delay gives a deadline of now, which is already due.
  if (ms < 0) ms = 0;
  return Clock::now() + std::chrono::milliseconds(ms);
}

Task<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Shared by the Connection and by a running write_loop; the read loop holds it only weakly.
struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(asio::any_io_executor executor)
      : ex(std::move(executor)), pipes(std::make_shared<Pipes>(ex)) {}
  ~Impl() { terminate(); }

  asio::any_io_executor ex;
  std::shared_ptr<Pipes> pipes;
  // Stays -1 until launch spawns the browser; terminate and exited treat a non-positive pid as no
  // process.
  pid_t pid = -1;
  bool reaped = false;
  bool closed = false;
  // Ids only grow, so a reply matches at most one waiting command.
  long long next_id = 1;
  std::unordered_map<long long, std::shared_ptr<Pending>> pending;
  // Keyed by sessionId; "" receives the browser's own events.
  std::unordered_map<std::string, EventHandler> handlers;
  std::deque<std::string> outq;
  // True while a write_loop runs, so only one coroutine writes to the pipe and messages never
  // interleave.
  bool writing = false;
  // Why the connection ended, when it was this side that ended it; else empty.
  std::string close_reason;

  std::string closed_text() const { return close_reason.empty() ? kClosedMessage : close_reason; }

  // Unparsable or non-object messages are dropped. A message with an integer id is a reply; if its
  // command already gave up and was erased, the reply is dropped too.
  void dispatch(const std::string& text) {
    Json message;
    try {
      message = Json::parse(text);
    } catch (const std::exception&) {
      return;
    }
    if (!message.is_object()) return;
    if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
      auto it = pending.find(id->get<long long>());
      if (it == pending.end()) return;
      // The reply is stored before the timer is cancelled, so send finds it once it wakes.
      it->second->reply = std::move(message);
      it->second->timer.cancel();
      return;
    }
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return;
    std::string session;
    if (auto s = message.find("sessionId"); s != message.end() && s->is_string()) {
      session = s->get<std::string>();
    }
    auto h = handlers.find(session);
    if (h == handlers.end()) return;
    EventHandler handler = h->second;  // the handler may change the table
    // Events without params get an empty object.
    static const Json kEmpty = Json::object();
    auto params = message.find("params");
    try {
      handler(method->get<std::string>(), params == message.end() ? kEmpty : *params);
    } catch (const std::exception&) {
      // An event handler's failure concerns that handler alone.
    }
  }

  // Waiters whose timers are cancelled here find no reply and report closed_text.
  void on_closed() {
    closed = true;
    for (auto& [id, p] : pending) p->timer.cancel();
    // Let the sessions know, so that their waiters give up.
    auto copy = handlers;
    static const Json kEmpty = Json::object();
    for (auto& [session, handler] : copy) {
      try {
        handler("Quorix.connectionClosed", kEmpty);
      } catch (const std::exception&) {
      }
    }
  }

  void enqueue(std::string text) {
    outq.push_back(std::move(text));
    if (writing) return;
    writing = true;
    // The loop holds a shared_ptr, so the Impl lives until the queue is drained.
    asio::co_spawn(ex, write_loop(shared_from_this()), asio::detached);
  }

  static Task<void> write_loop(std::shared_ptr<Impl> self) {
    while (!self->outq.empty()) {
      std::string text = std::move(self->outq.front());
      self->outq.pop_front();
      error_code ec;
      co_await asio::async_write(self->pipes->out, asio::buffer(text),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // After a failed write the remaining queued messages are dropped; their senders wait until
        // their deadline or until the connection ends.
        self->outq.clear();
        break;
      }
    }
    self->writing = false;
  }

  static Task<void> read_loop(std::shared_ptr<Pipes> pipes, std::weak_ptr<Impl> weak,
                              std::size_t max_message_bytes) {
    // Room for the longest message and its NUL; the buffer always begins with a message.
    const std::size_t room = std::max(max_message_bytes, max_message_bytes + 1);
    std::string buffer;
    for (;;) {
      error_code ec;
      std::size_t n =
          co_await asio::async_read_until(pipes->in, asio::dynamic_buffer(buffer, room), '\0',
                                          asio::redirect_error(asio::use_awaitable, ec));
      // not_found means the buffer reached `room` bytes with no NUL in it.
      if (ec == asio::error::not_found) {
        // The buffer is full and holds no whole message: the stream cannot be read on.
        std::string().swap(buffer);
        if (auto impl = weak.lock()) {
          // Set before on_closed and terminate so that waiters, and every later send, report the
          // limit instead of the generic message.
          impl->close_reason = "the browser sent a DevTools message larger than " +
                               std::to_string(max_message_bytes) +
                               " bytes; the connection was closed";
          impl->on_closed();
          impl->terminate();
        }
        co_return;
      }
      if (ec) break;
      // n counts the NUL. For buffer "{}\0{" n is 3: the text is "{}", and "{" stays for the next
      // read.
      std::string text = buffer.substr(0, n - 1);
      buffer.erase(0, n);
      auto impl = weak.lock();
      // The Impl is gone; stop without touching it.
      if (!impl) co_return;
      impl->dispatch(text);
    }
    // End of stream or a read error, also caused by terminate closing the pipes.
    if (auto impl = weak.lock()) impl->on_closed();
  }

  // True when the browser process has exited (it is not reaped here).
  bool exited() const {
    if (pid <= 0 || reaped) return true;
    siginfo_t info{};
    // WNOWAIT leaves the child waitable so terminate can still reap it; with WNOHANG si_pid stays
    // 0 while the browser runs.
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == pid;
  }

  // Ends every process of the group and reaps the browser. The browser is reaped last, so
  // that its process group id cannot be handed to anyone else before the group is killed.
  void terminate() {
    // Set first, so any send from now on fails at once.
    closed = true;
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      int status = 0;
      // waitpid is retried when a signal interrupts it.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      // SIGKILL takes effect asynchronously; wait (briefly) until the helpers are gone too.
      auto until = Clock::now() + std::chrono::seconds(3);
      // Polls for at most 3 seconds, every 10 ms, repeating the kill for stragglers.
      while (group_alive(pid) && Clock::now() < until) {
        ::kill(-pid, SIGKILL);
        ::usleep(10000);
      }
    }
    // Closing the pipes ends the read loop; cancelling the timers wakes every waiting send.
    pipes->close();
    for (auto& [id, p] : pending) p->timer.cancel();
  }
};

Task<std::shared_ptr<Connection>> Connection::launch(const std::filesystem::path& executable,
                                                     const std::vector<std::string>& args,
                                                     Clock::time_point deadline,
                                                     std::size_t max_message_bytes) {
  ignore_sigpipe_once();
  auto ex = co_await asio::this_coro::executor;

  // O_CLOEXEC keeps these descriptors out of the browser; only the dup2 copies on fds 3 and 4 stay
  // open across exec.
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) {
    throw BrowserError(std::string("Failed to create the browser pipe: ") + std::strerror(errno));
  }
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw BrowserError(std::string("Failed to create the browser pipe: ") + std::strerror(err));
  }
  // The child's ends are moved above fd 4 so that placing them on fds 3 and 4 never lands a
  // descriptor on itself (dup2 onto the same number would keep close-on-exec set).
  int child_in = fcntl(to_child[0], F_DUPFD_CLOEXEC, 10);
  int child_out = fcntl(from_child[1], F_DUPFD_CLOEXEC, 10);
  ::close(to_child[0]);
  ::close(from_child[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser's standard streams go to /dev/null.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The read end of to_child becomes fd 3 (commands in), the write end of from_child fd 4 (answers
  // out).
  posix_spawn_file_actions_adddup2(&actions, child_in, 3);
  posix_spawn_file_actions_adddup2(&actions, child_out, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigfillset(&defaults);
  // An empty mask and default actions for all signals, so the browser does not inherit blocked or
  // ignored signals, including the SIGPIPE ignored above.
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the browser's group id equal its pid, which kill(-pid) and group_alive rely on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.push_back(executable.string());
  argv_text.push_back("--remote-debugging-pipe");
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number rather than setting errno.
  int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(child_in);
  ::close(child_out);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    throw BrowserError("Failed to start " + executable.string() + ": " + std::strerror(rc));
  }

  auto impl = std::make_shared<Impl>(ex);
  impl->pid = pid;
  impl->pipes->out.assign(to_child[1]);
  impl->pipes->in.assign(from_child[0]);
  // The read loop gets the Impl as a weak pointer so it does not keep it alive.
  asio::co_spawn(ex, Impl::read_loop(impl->pipes, impl, max_message_bytes), asio::detached);
  std::shared_ptr<Connection> connection(new Connection(impl));
  std::optional<std::string> failure;
  try {
    // The first answer shows the pipe works; a BrowserError here usually means the pipe closed
    // because the browser exited.
    co_await connection->send("Browser.getVersion", Json::object(), "", deadline);
  } catch (const TimeoutError&) {
    failure = "Chromium did not answer on its DevTools pipe in time";
  } catch (const BrowserError& e) {
    failure = std::string("Chromium exited while starting: ") + e.what();
  } catch (...) {
    // Other exceptions, such as cancellation, also end the browser before leaving.
    impl->terminate();
    throw;
  }
  if (failure) {
    impl->terminate();
    throw BrowserError(*failure);
  }
  co_return connection;
}

Task<Json> Connection::send(const std::string& method, Json params, const std::string& session_id,
                            Clock::time_point deadline) {
  // A local copy keeps the Impl alive across the suspension below.
  auto impl = impl_;
  if (impl->closed) throw BrowserError(method + ": " + impl->closed_text());
  long long id = impl->next_id++;
  Json message = Json::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = params.is_null() ? Json::object() : std::move(params);
  if (!session_id.empty()) message["sessionId"] = session_id;
  auto pending = std::make_shared<Pending>(impl->ex, deadline);
  impl->pending[id] = pending;
  // Invalid UTF-8 is replaced rather than thrown; the appended NUL frames the message.
  impl->enqueue(message.dump(-1, ' ', false, Json::error_handler_t::replace) + '\0');
  error_code ec;
  // No error means the timer reached the deadline; operation_aborted means dispatch, on_closed or
  // terminate cancelled it.
  co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Erased before the reply is read, so a late answer for this id is dropped.
  impl->pending.erase(id);
  if (pending->reply) {
    const Json& reply = *pending->reply;
    if (auto err = reply.find("error"); err != reply.end()) {
      std::string text =
          err->is_object() ? err->value("message", std::string("error")) : std::string("error");
      throw BrowserError(method + ": " + text);
    }
    auto result = reply.find("result");
    co_return result == reply.end() ? Json::object() : *result;
  }
  // The caller's own cancellation is reported before closed or timed-out states.
  co_await throw_if_cancelled();
  if (impl->closed) throw BrowserError(method + ": " + impl->closed_text());
  // An unbroken timer wait on a live connection means the deadline passed.
  if (!ec) throw TimeoutError(method + ": the browser did not answer in time");
  throw BrowserError(method + ": " + impl->closed_text());
}

void Connection::set_event_handler(const std::string& session_id, EventHandler handler) {
  // Replaces any handler already set for this session.
  impl_->handlers[session_id] = std::move(handler);
}

void Connection::remove_event_handler(const std::string& session_id) {
  impl_->handlers.erase(session_id);
}

bool Connection::closed() const { return impl_->closed; }

pid_t Connection::pid() const { return impl_->pid; }

Task<void> Connection::close(Clock::time_point deadline) {
  auto impl = impl_;
  // Already terminated: nothing to wait for.
  if (impl->reaped) co_return;
  try {
    if (!impl->closed) {
      // The polite request gets at most 5 seconds, however late the deadline is.
      auto ask_until = std::min(deadline, Clock::now() + std::chrono::seconds(5));
      try {
        co_await send("Browser.close", Json::object(), "", ask_until);
      } catch (const BrowserError&) {
      } catch (const TimeoutError&) {
      }
    }
    // New commands fail while the browser shuts down.
    impl->closed = true;
    asio::steady_timer timer(impl->ex);
    // Checks every 25 ms whether the browser exited; terminate below runs either way.
    while (!impl->exited() && Clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(25));
      co_await timer.async_wait(asio::use_awaitable);
    }
  } catch (...) {
    impl->terminate();
    throw;
  }
  impl->terminate();
}

Connection::~Connection() = default;

}  // namespace quorix::browser::cdp
