// Asynchronous building blocks on Boost.Asio C++20 coroutines.
//
// - ContextExecutor: wraps an executor and activates one task's context cell
//   (core/task_context.h) around every step that runs through it, so each task keeps its own
//   request-scoped values across co_await, however its steps interleave with other tasks.
// - spawn_with_context(): starts a task on a ContextExecutor whose cell starts as a copy of
//   the caller's values. Values the task sets stay with it (and with what it co_awaits or
//   co_spawns on its own executor); its creator does not see them.
// - run_sync(): the blocking twin of an async operation: runs it to completion on a fresh
//   io_context and returns its result; refuses to run inside a running loop.
// - run_blocking(): runs blocking work on a shared thread pool, carrying the caller's
//   context values, and resumes the caller on its own executor.
// - with_timeout(): races an operation against a timer; throws TimeoutError and cancels the
//   operation when the timer wins.
// - run_daemon_with_timeout(): runs a function on a detached thread, waiting at most a given
//   time for its result.
//
// A server that wants request-scoped values must start each request's task with
// spawn_with_context (a plain co_spawn on an io_context executor carries no cell).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "quorix/core/errors.h"
#include "quorix/core/task_context.h"

namespace quorix::core::async {

template <class T>
using Task = boost::asio::awaitable<T>;

// True while the calling thread runs an event loop started by this module (run_sync, a step
// of a task on a ContextExecutor, or a LoopScope of a server).
bool in_running_loop();

// Marks the calling thread as running an event loop for as long as it lives.
class LoopScope {
 public:
  LoopScope();
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;
  ~LoopScope();
};

// An executor that runs every function it is given with one task's context cell active.
// Usable wherever a boost::asio::any_io_executor is (it forwards the properties that type
// needs to the inner executor), the way boost::asio::strand wraps an executor.
class ContextExecutor {
 public:
  using inner_executor_type = boost::asio::any_io_executor;

  ContextExecutor(inner_executor_type inner, std::shared_ptr<ContextCell> cell) noexcept
      : inner_(std::move(inner)), cell_(std::move(cell)) {}
  ContextExecutor(const ContextExecutor&) noexcept = default;
  ContextExecutor(ContextExecutor&&) noexcept = default;
  ContextExecutor& operator=(const ContextExecutor&) noexcept = default;
  ContextExecutor& operator=(ContextExecutor&&) noexcept = default;

  const inner_executor_type& get_inner_executor() const noexcept { return inner_; }
  const std::shared_ptr<ContextCell>& cell() const noexcept { return cell_; }

  template <class Property>
  auto query(const Property& p) const
      noexcept(boost::asio::is_nothrow_query<const inner_executor_type&, Property>::value)
          -> std::enable_if_t<
              boost::asio::can_query<const inner_executor_type&, Property>::value,
              typename boost::asio::query_result<const inner_executor_type&, Property>::type> {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> std::enable_if_t<boost::asio::can_require<const inner_executor_type&, Property>::value,
                          ContextExecutor> {
    return ContextExecutor(inner_executor_type(boost::asio::require(inner_, p)), cell_);
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<boost::asio::can_prefer<const inner_executor_type&, Property>::value,
                          ContextExecutor> {
    return ContextExecutor(inner_executor_type(boost::asio::prefer(inner_, p)), cell_);
  }

  template <class Function>
  void execute(Function&& f) const {
    inner_.execute([cell = cell_, f = std::forward<Function>(f)]() mutable {
      LoopScope loop;
      task_context::Activation activation(cell.get());
      std::move(f)();
    });
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.cell_ == b.cell_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  inner_executor_type inner_;
  std::shared_ptr<ContextCell> cell_;
};

// An executor for a new task on `ex` whose values start as a copy of the caller's. When `ex`
// is itself a task's executor, the new task runs on that task's inner executor (with its own
// cell), so nested tasks do not stack wrappers.
template <class Executor>
ContextExecutor make_context_executor(const Executor& ex) {
  boost::asio::any_io_executor inner;
  if constexpr (std::is_same_v<Executor, ContextExecutor>) {
    inner = ex.get_inner_executor();
  } else if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
    const ContextExecutor* wrapped = ex.template target<ContextExecutor>();
    inner = wrapped != nullptr ? wrapped->get_inner_executor() : ex;
  } else {
    inner = boost::asio::any_io_executor(ex);
  }
  return ContextExecutor(std::move(inner), std::make_shared<ContextCell>(task_context::current()));
}

// co_spawn on a ContextExecutor with a fresh cell holding a copy of the caller's values.
template <class Executor, class T, class CompletionToken>
auto spawn_with_context(const Executor& ex, Task<T> task, CompletionToken&& token) {
  return boost::asio::co_spawn(make_context_executor(ex), std::move(task),
                               std::forward<CompletionToken>(token));
}

// The same for a function object that returns the task; the object is kept alive until the
// task ends (safe for lambdas with captures).
template <class Executor, class F, class CompletionToken>
requires std::is_invocable_v<F&>
auto spawn_with_context(const Executor& ex, F&& make, CompletionToken&& token) {
  return boost::asio::co_spawn(make_context_executor(ex), std::forward<F>(make),
                               std::forward<CompletionToken>(token));
}

namespace detail {

template <class A>
struct task_value;
template <class T>
struct task_value<boost::asio::awaitable<T>> {
  using type = T;
};

template <class T>
struct Outcome {
  std::optional<T> value;
};
template <>
struct Outcome<void> {
  bool value = false;
};

template <class T>
Task<void> store_outcome(Task<T> task, Outcome<T>* out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out->value = true;
  } else {
    out->value.emplace(co_await std::move(task));
  }
}

template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

// The executor of the shared pool that runs blocking calls made from async code.
boost::asio::any_io_executor blocking_pool_executor();

[[noreturn]] void throw_loop_running();
[[noreturn]] void throw_timeout();

}  // namespace detail

// Runs the task that `make()` returns to completion on a fresh io_context (with a copy of the
// caller's context values) and returns its result; the task's exception is rethrown. Returns
// once every handler the task left behind has run. Throws quorix::Error when called inside a
// running loop.
template <class F>
auto run_sync(F&& make) -> typename detail::task_value<std::invoke_result_t<F&>>::type {
  using T = typename detail::task_value<std::invoke_result_t<F&>>::type;
  if (in_running_loop()) detail::throw_loop_running();
  boost::asio::io_context ioc(1);
  LoopScope loop;
  detail::Outcome<T> outcome;
  std::exception_ptr error;
  bool finished = false;
  spawn_with_context(ioc.get_executor(), detail::store_outcome<T>(make(), &outcome),
                     [&](std::exception_ptr e) {
                       error = e;
                       finished = true;
                     });
  ioc.run();
  if (error) std::rethrow_exception(error);
  if (!finished) throw Error("the event loop stopped before the task finished");
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

// Runs `f()` on the shared thread pool with the caller's context values in effect there and
// resumes the caller on its own executor with the result (or f's exception). Values f sets
// stay on the pool thread's private copy.
template <class F>
auto run_blocking(F f) -> Task<std::decay_t<std::invoke_result_t<F&>>> {
  using R = std::decay_t<std::invoke_result_t<F&>>;
  auto outcome = std::make_shared<detail::Outcome<R>>();
  auto error = std::make_shared<std::exception_ptr>();
  auto initiation = [outcome, error, snapshot = task_context::current(),
                     f = std::move(f)](auto handler) mutable {
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(detail::blocking_pool_executor(),
                      [outcome, error, snapshot = std::move(snapshot), f = std::move(f),
                       handler = std::move(handler), work = std::move(work)]() mutable {
                        {
                          task_context::Scope scope(std::move(snapshot));
                          try {
                            if constexpr (std::is_void_v<R>) {
                              f();
                              outcome->value = true;
                            } else {
                              outcome->value.emplace(f());
                            }
                          } catch (...) {
                            *error = std::current_exception();
                          }
                        }
                        boost::asio::dispatch(work, std::move(handler));
                      });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable);
  if (*error) std::rethrow_exception(*error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

// Awaits `op`, but for at most `limit`: when the time runs out first, `op` is cancelled (and
// awaited until it has stopped) and TimeoutError is thrown. Cancellation of the caller is
// passed to `op` and surfaces as op's own error.
template <class T, class Rep, class Period>
Task<T> with_timeout(std::chrono::duration<Rep, Period> limit, Task<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::duration_cast<asio::steady_timer::duration>(limit));
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
      if (op_error) std::rethrow_exception(op_error);
      co_return;
    }
    if (timer_error) throw boost::system::system_error(timer_error);
    detail::throw_timeout();
  } else {
    auto [order, op_error, value, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, detail::as_optional(std::move(op)), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
      if (op_error) std::rethrow_exception(op_error);
      co_return std::move(*value);
    }
    if (timer_error) throw boost::system::system_error(timer_error);
    detail::throw_timeout();
  }
}

// Runs `f` on a new detached thread and waits at most `limit` for it. Returns f's result
// (true for a function returning void), or nullopt (false) when the time ran out; the thread
// then goes on alone and its result is dropped. f's exception is rethrown. f must not touch
// anything the caller destroys, nor statics that exit destroys.
template <class F, class Rep, class Period>
auto run_daemon_with_timeout(F f, std::chrono::duration<Rep, Period> limit) {
  using R = std::invoke_result_t<F&>;
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> future = promise->get_future();
  std::thread([promise, f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        promise->set_value();
      } else {
        promise->set_value(f());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }).detach();
  bool ready = future.wait_for(limit) == std::future_status::ready;
  if constexpr (std::is_void_v<R>) {
    if (ready) future.get();
    return ready;
  } else {
    if (!ready) return std::optional<R>();
    return std::optional<R>(future.get());
  }
}

}  // namespace quorix::core::async
