// Asynchronous building blocks on Boost.Asio C++20 coroutines.
//
// - run_sync(): the blocking twin of an async operation: runs it to completion on a fresh
//   io_context and returns its result; refuses to run inside a running loop.
// - spawn_with_context(): starts a task with its own copy of the caller's context values
//   (core/task_context.h); every resumption of the task runs with those values current.
// - run_blocking(): runs blocking work on a shared thread pool, carrying the caller's
//   context values, and resumes the caller on its own executor.
// - with_timeout(): races an operation against a timer and throws TimeoutError.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorix::core::async {

template <class T>
using Task = boost::asio::awaitable<T>;

// True while the calling thread runs an event loop started by this module (run_sync, or a
// LoopScope of a server).
bool in_running_loop();

// Marks the calling thread as running an event loop for as long as it lives.
class LoopScope {
 public:
  LoopScope();
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;
  ~LoopScope();
};

}  // namespace quorix::core::async

