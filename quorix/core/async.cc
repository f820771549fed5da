#include "quorix/core/async.h"

#include <algorithm>
#include <boost/asio/thread_pool.hpp>

namespace quorix::core::async {

namespace {
thread_local int loop_depth = 0;
}  // namespace

bool in_running_loop() { return loop_depth > 0; }

LoopScope::LoopScope() { ++loop_depth; }

LoopScope::~LoopScope() { --loop_depth; }

namespace detail {

boost::asio::any_io_executor blocking_pool_executor() {
  // Never destroyed: work may still be queued or running when the process exits, and its
  // threads must not be joined by an exit handler.
  static boost::asio::thread_pool* pool = new boost::asio::thread_pool(
      std::clamp<std::size_t>(std::thread::hardware_concurrency() + 4, 8, 32));
  return pool->get_executor();
}

void throw_loop_running() { throw Error("run_sync() cannot be called from a running event loop"); }

void throw_timeout() { throw TimeoutError("the operation timed out"); }

}  // namespace detail

}  // namespace quorix::core::async
