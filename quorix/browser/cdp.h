// A Chromium process driven over its DevTools pipe (--remote-debugging-pipe: commands go in on
// fd 3, answers and events come out of fd 4, each message one JSON text ended by a NUL byte).
// No debugging port is opened.
//
// A Connection owns the process group it started: closing it (or dropping the last handle)
// ends every process of that group and reaps the browser.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorix/core/errors.h"
#include "quorix/core/json.h"

namespace quorix::browser::cdp {

template <class T>
using Task = boost::asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

// Any failure of the browser driver: the page, context or browser is gone, a command was
// refused, an evaluation threw.
class BrowserError : public quorix::Error {
 public:
  using quorix::Error::Error;
};

// The driver's time-out error: a wait ran out of its time limit.
class TimeoutError : public quorix::TimeoutError {
 public:
  using quorix::TimeoutError::TimeoutError;
};

// No Chromium executable could be found.
class BrowserNotFoundError : public BrowserError {
 public:
  using BrowserError::BrowserError;
};

// The profile folder is held by another running browser.
class ProfileInUseError : public BrowserError {
 public:
  using BrowserError::BrowserError;
};

// Largest message read from the browser, in bytes (256 MiB), so that a page cannot make the
// reader grow without end; full-page screenshots and page archives stay well below it. A
// longer message ends the connection: the browser's processes are ended, and every command
// still waiting, and every later one, fails with BrowserError naming the limit.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{256} << 20;

// Deadline `ms` milliseconds from now.
Clock::time_point deadline_after(long long ms);

class Connection {
 public:
  struct Impl;

  // Starts `executable` with `args` (the pipe flag is added here) in a process group of its
  // own, on the caller's executor. Waits until the browser answers, at most until
  // `deadline`; on any failure the started processes are ended before the error leaves.
  // `max_message_bytes` lowers MAX_MESSAGE_BYTES (tests).
  static Task<std::shared_ptr<Connection>> launch(
      const std::filesystem::path& executable, const std::vector<std::string>& args,
      Clock::time_point deadline, std::size_t max_message_bytes = MAX_MESSAGE_BYTES);

  // Sends one command and returns its "result". A protocol error becomes BrowserError, an
  // answer that does not come before `deadline` TimeoutError.
  Task<Json> send(const std::string& method, Json params, const std::string& session_id,
                  Clock::time_point deadline);

  // Events of one session ("" for the browser itself) go to `handler`, on the loop thread.
  using EventHandler = std::function<void(const std::string& method, const Json& params)>;
  void set_event_handler(const std::string& session_id, EventHandler handler);
  void remove_event_handler(const std::string& session_id);

  // True once the pipe has closed or close() has begun.
  bool closed() const;

  // Asks the browser to close, waits for it until `deadline`, then ends whatever is left of
  // its process group and reaps it. Never throws, except for cancellation.
  Task<void> close(Clock::time_point deadline);

  // Process id of the browser (also its process group id).
  pid_t pid() const;

  ~Connection();

 private:
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Throws the usual cancellation error when the calling coroutine's cancellation state says
// it was cancelled.
Task<void> throw_if_cancelled();

}  // namespace quorix::browser::cdp
