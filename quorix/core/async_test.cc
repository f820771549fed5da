/*
 * Tests for ContextVar values that belong to a coroutine task rather than to the thread running
 * it. They cover spawn_with_context, which copies the spawner's values into a new task, and
 * run_blocking, which carries them to a pool thread and brings the task back with its own values.
 * They also cover run_sync, which drives one task from plain code, and the with_timeout and
 * run_daemon_with_timeout limits. Tests that own an io_context check their results only after
 * run() returns, since the tasks write them while the loop runs. The two variables below are
 * shared by every test, so any value set on the test thread is reset before that test ends.
 */
#include "quorix/core/async.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <thread>
#include <vector>

namespace quorix::core::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// No default, so get() gives nullopt wherever nothing was set; tests compare against std::nullopt
// to see that values did not leak.
ContextVar<std::string> caller("caller");
// Default 7, which get() returns where nothing set it; "request-2/7" and the checks for 7 rely on
// it.
ContextVar<int> counter("counter", 7);

// Waits on the task's own executor, so the task is suspended and resumed through it; a cancelled
// wait throws system_error with operation_aborted, which the timeout tests catch.
Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Many tasks on one thread, each setting its own value and then yielding to the others
// (timers of different lengths and plain posts) before reading it back. With the value in a
// plain thread_local, every task would read what the last task wrote.
TEST(SpawnWithContextTest, InterleavedTasksOnOneThreadKeepTheirOwnValues) {
  asio::io_context ioc;
  constexpr int kTasks = 50;
  std::vector<std::string> seen(kTasks);
  std::vector<std::optional<int>> seen_counter(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    auto task = [](int i, std::string* out, std::optional<int>* out_counter) -> Task<void> {
      auto token = caller.set("task-" + std::to_string(i));
      counter.set(i);
      // Delays of (i*7)%13 ms, for example i=3 gives 21%13=8, so tasks wake in an order unlike the
      // one they were spawned in.
      co_await sleep_for(std::chrono::milliseconds((i * 7) % 13));
      // A post with no delay still lets every other ready handler run before this task continues.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await sleep_for(std::chrono::milliseconds((i * 3) % 5));
      *out = caller.get().value_or("<none>");
      *out_counter = counter.get();
      // The token restores what the task started with; nothing was set on the test thread at spawn
      // time, so caller ends empty.
      caller.reset(token);
      EXPECT_EQ(caller.get(), std::nullopt);
    };
    // Each task gets pointers to its own slots, so no two tasks write the same element.
    spawn_with_context(ioc.get_executor(), task(i, &seen[i], &seen_counter[i]), asio::detached);
  }
  ioc.run();
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(seen[i], "task-" + std::to_string(i));
    EXPECT_EQ(seen_counter[i], i);
  }
  // Nothing leaked into the thread that ran the loop.
  EXPECT_EQ(caller.get(), std::nullopt);
  // Tasks set counter and never reset it, yet the loop's thread still reads the default.
  EXPECT_EQ(counter.get(), 7);
}

TEST(SpawnWithContextTest, ChildStartsWithCopyAndParentDoesNotSeeChildValues) {
  asio::io_context ioc;
  std::optional<std::string> child_saw, parent_after;
  auto parent = [&]() -> Task<void> {
    caller.set("parent");
    auto child = [&]() -> Task<void> {
      child_saw = caller.get();
      caller.set("child");
      co_await sleep_for(1ms);
    };
    co_await spawn_with_context(co_await asio::this_coro::executor, child(), asio::use_awaitable);
    parent_after = caller.get();
  };
  // The spawner's values are copied into the task at spawn time.
  auto outer = caller.set("outer");
  spawn_with_context(ioc.get_executor(), parent(), asio::detached);
  // Reset before run(), so spawn must already have taken its copy; the parent overwrites it with
  // "parent" anyway.
  caller.reset(outer);
  ioc.run();
  EXPECT_EQ(child_saw, "parent");
  EXPECT_EQ(parent_after, "parent");
}

TEST(SpawnWithContextTest, NestedTasksDoNotStackWrappers) {
  asio::io_context ioc;
  std::vector<std::optional<std::string>> seen;
  spawn_with_context(
      ioc.get_executor(),
      [&]() -> Task<void> {
        caller.set("a");
        auto ex = co_await asio::this_coro::executor;
        auto nested = make_context_executor(ex);
        // A context executor is not wrapped a second time, so its inner executor is not itself a
        // ContextExecutor.
        EXPECT_EQ(nested.get_inner_executor().target<ContextExecutor>(), nullptr);
        co_await spawn_with_context(
            ex,
            [&]() -> Task<void> {
              caller.set("b");
              co_await spawn_with_context(
                  co_await asio::this_coro::executor,
                  [&]() -> Task<void> {
                    co_await sleep_for(1ms);
                    seen.push_back(caller.get());
                    caller.set("c");
                  },
                  asio::use_awaitable);
              seen.push_back(caller.get());
            },
            asio::use_awaitable);
        seen.push_back(caller.get());
      },
      asio::detached);
  ioc.run();
  // The innermost task pushes first (after its sleep) and sees "b" from the middle task; its own
  // "c" stays in it, so the middle then reads "b" and the outer task reads "a".
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"b", "b", "a"}));
}

TEST(SpawnWithContextTest, TaskInheritsSpawnersValue) {
  asio::io_context ioc;
  auto outer = caller.set("spawner");
  std::optional<std::string> seen;
  auto task = [&]() -> Task<void> {
    co_await sleep_for(1ms);
    seen = caller.get();
  };
  spawn_with_context(ioc.get_executor(), task(), asio::detached);
  caller.reset(outer);
  ioc.run();
  EXPECT_EQ(seen, "spawner");
}

TEST(RunBlockingTest, CarriesCallerValueToPoolAndDoesNotLeakBetweenJobs) {
  std::thread::id loop_thread = std::this_thread::get_id();
  auto result = run_sync([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> log;
    caller.set("request-1");
    auto first = co_await run_blocking([&] {
      EXPECT_NE(std::this_thread::get_id(), loop_thread);
      EXPECT_FALSE(in_running_loop());
      std::string seen = caller.get().value_or("<none>");
      caller.set("set-on-pool");
      counter.set(99);
      return seen;
    });
    log.push_back(first);
    // Resumed on the loop's thread with the task's own values.
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    log.push_back(caller.get().value_or("<none>"));
    caller.set("request-2");
    // Run many jobs so that the pool threads that ran the first one run these too.
    for (int i = 0; i < 40; ++i) {
      auto seen = co_await run_blocking(
          [] { return caller.get().value_or("<none>") + "/" + std::to_string(*counter.get()); });
      if (seen != "request-2/7") log.push_back("leak: " + seen);
    }
    co_return log;
  });
  EXPECT_THAT(result, ::testing::ElementsAre("request-1", "request-1"));
}

TEST(RunBlockingTest, PropagatesExceptionsAndVoidResults) {
  std::atomic<int> calls{0};
  EXPECT_THROW(run_sync([&]() -> Task<void> {
                 co_await run_blocking([&] { ++calls; });
                 co_await run_blocking([]() -> int { throw ValueError("bad value"); });
               }),
               ValueError);
  EXPECT_EQ(calls, 1);
}

TEST(RunSyncTest, ReturnsResultAndRethrows) {
  EXPECT_EQ(run_sync([]() -> Task<int> {
              co_await sleep_for(1ms);
              co_return 42;
            }),
            42);
  try {
    run_sync([]() -> Task<void> {
      co_await sleep_for(1ms);
      throw KeyError("missing");
    });
    FAIL() << "no exception";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "missing");
  }
}

TEST(RunSyncTest, RefusesInsideARunningLoop) {
  bool refused = false;
  run_sync([&]() -> Task<void> {
    // Inside run_sync's task a loop is running, so the nested run_sync must throw Error rather
    // than block the loop.
    EXPECT_TRUE(in_running_loop());
    try {
      run_sync([]() -> Task<int> { co_return 1; });
    } catch (const Error&) {
      refused = true;
    }
    co_return;
  });
  EXPECT_TRUE(refused);
  // The flag is cleared once run_sync returns.
  EXPECT_FALSE(in_running_loop());
  // Also inside a task spawned on a loop that run_sync did not start.
  asio::io_context ioc;
  bool refused_in_task = false;
  spawn_with_context(
      ioc.get_executor(),
      [&]() -> Task<void> {
        try {
          run_sync([]() -> Task<int> { co_return 1; });
        } catch (const Error&) {
          refused_in_task = true;
        }
        co_return;
      },
      asio::detached);
  ioc.run();
  EXPECT_TRUE(refused_in_task);
}

// The job runs on a pool thread without a running loop, where run_sync is allowed; 5 comes back
// through both layers.
TEST(RunSyncTest, WorksFromAPoolThread) {
  int v = run_sync([]() -> Task<int> {
    co_return co_await run_blocking([] { return run_sync([]() -> Task<int> { co_return 5; }); });
  });
  EXPECT_EQ(v, 5);
}

TEST(WithTimeoutTest, ThrowsTimeoutErrorAndCancelsTheSlowOperation) {
  bool cancelled = false;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_sync([&]() -> Task<int> {
                 // A limit of 50 ms against a 10 s sleep: the sleep must be cancelled with
                 // operation_aborted and rethrown, and with_timeout reports TimeoutError instead.
                 co_return co_await with_timeout(50ms, [&]() -> Task<int> {
                   try {
                     co_await sleep_for(10s);
                   } catch (const boost::system::system_error& e) {
                     cancelled = e.code() == asio::error::operation_aborted;
                     throw;
                   }
                   co_return 1;
                 }());
               }),
               TimeoutError);
  EXPECT_TRUE(cancelled);
  // Well under the 10 s sleep, so the operation was stopped rather than awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WithTimeoutTest, ReturnsResultOrErrorOfAFastOperation) {
  EXPECT_EQ(run_sync([]() -> Task<std::string> {
              co_return co_await with_timeout(5s, []() -> Task<std::string> {
                co_await sleep_for(1ms);
                co_return "done";
              }());
            }),
            "done");
  // An error of the operation comes through at once, not after the time limit.
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_sync([]() -> Task<void> {
                 co_await with_timeout(10s, []() -> Task<void> {
                   co_await sleep_for(1ms);
                   throw ValueError("broken");
                 }());
               }),
               ValueError);
  // The error arrives after about 1 ms, not after the 10 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WithTimeoutTest, CancellationOfTheCallerPassesThrough) {
  asio::io_context ioc;
  asio::cancellation_signal signal;
  bool inner_cancelled = false;
  std::exception_ptr outcome;
  auto task = [&]() -> Task<void> {
    co_await with_timeout(10s, [&]() -> Task<void> {
      try {
        co_await sleep_for(10s);
      } catch (const boost::system::system_error& e) {
        inner_cancelled = e.code() == asio::error::operation_aborted;
        throw;
      }
    }());
  };
  spawn_with_context(
      ioc.get_executor(), task(),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { outcome = e; }));
  asio::steady_timer trigger(ioc, 20ms);
  // Terminal cancellation at 20 ms, long before either 10 s timer fires.
  trigger.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  auto start = std::chrono::steady_clock::now();
  ioc.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(inner_cancelled);
  ASSERT_TRUE(outcome);
  // The outcome must be the caller's cancellation (operation_aborted), never mistaken for the time
  // limit.
  try {
    std::rethrow_exception(outcome);
  } catch (const TimeoutError&) {
    FAIL() << "cancellation reported as a timeout";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST(RunDaemonWithTimeoutTest, ResultTimeoutAndError) {
  EXPECT_EQ(run_daemon_with_timeout([] { return 3; }, 2s), 3);
  // The job blocks on a shared_future it holds by value, so it can outlive this test's stack while
  // it waits.
  auto release = std::make_shared<std::promise<void>>();
  auto start = std::chrono::steady_clock::now();
  auto slow = run_daemon_with_timeout(
      [gate = release->get_future().share()] {
        gate.wait();
        return std::string("late");
      },
      100ms);
  // After 100 ms the job is still blocked, so the call gives nullopt and does not wait for it.
  EXPECT_EQ(slow, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Releases the abandoned job so its thread can finish.
  release->set_value();
  EXPECT_THROW(run_daemon_with_timeout([]() -> int { throw PermissionError("denied"); }, 2s),
               PermissionError);
  // A void job that finishes in time yields a value that tests true.
  EXPECT_TRUE(run_daemon_with_timeout([] {}, 2s));
}

// Beast's composed operations complete through the coroutine's executor, so each task keeps
// its value across real socket waits.
TEST(ContextExecutorTest, TasksKeepValuesAcrossBeastSocketOperations) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context ioc;
  // Port 0 lets the system choose a free port; local_endpoint gives the port actually bound.
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto endpoint = acceptor.local_endpoint();
  std::optional<std::string> server_saw, client_saw, client_body;

  auto server = [&]() -> Task<void> {
    caller.set("server");
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(5s);
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buffer, req, asio::use_awaitable);
    // Delays the reply so the client truly waits in its read.
    co_await sleep_for(5ms);
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = "hello " + std::string(req.target());
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::use_awaitable);
    server_saw = caller.get();
  };
  auto client = [&]() -> Task<void> {
    caller.set("client");
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(5s);
    co_await stream.async_connect(endpoint, asio::use_awaitable);
    http::request<http::string_body> req{http::verb::get, "/x", 11};
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    client_body = res.body();
    client_saw = caller.get();
  };
  // Rethrowing from the completion handler makes a failure in either task escape ioc.run() instead
  // of being dropped.
  spawn_with_context(ioc.get_executor(), server(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  spawn_with_context(ioc.get_executor(), client(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  EXPECT_EQ(client_body, "hello /x");
  EXPECT_EQ(server_saw, "server");
  EXPECT_EQ(client_saw, "client");
  EXPECT_EQ(caller.get(), std::nullopt);
}

// A loop with several threads: tasks hop between threads and still see their own values.
TEST(ContextExecutorTest, ValuesFollowTasksAcrossLoopThreads) {
  asio::io_context ioc;
  constexpr int kTasks = 40;
  std::vector<std::string> seen(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    spawn_with_context(
        ioc.get_executor(),
        [](int i, std::string* out) -> Task<void> {
          caller.set(std::to_string(i));
          for (int k = 0; k < 5; ++k) {
            co_await sleep_for(std::chrono::milliseconds(i % 3));
            // Any read that does not match the task's own value marks the slot "mixed" for good.
            if (caller.get() != std::to_string(i)) *out = "mixed";
          }
          if (out->empty()) *out = *caller.get();
        }(i, &seen[i]),
        asio::detached);
  }
  std::vector<std::thread> threads;
  // Three threads run one io_context, so a task may resume on a different thread after each sleep.
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[i], std::to_string(i));
}

}  // namespace
}  // namespace quorix::core::async
