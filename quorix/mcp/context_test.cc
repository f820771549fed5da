/*
 * Checks that the caller identity acts as a stack of set and reset calls on one thread. It also
 * checks that tasks spawned with their own context keep separate identities across timer
 * suspensions and across work handed to the blocking pool.
 */
#include "quorix/mcp/context.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "quorix/core/async.h"

namespace quorix::mcp::context {
namespace {

namespace asio = boost::asio;

TEST(McpContext, SetAndResetRestoreTheEarlierIdentity) {
  EXPECT_EQ(get_current_api_key(), std::nullopt);
  // Each set returns a token; resetting with the tokens in reverse order restores the identity
  // that was in effect before each set.
  auto outer = mcp_request_ctx().set({"k1", "u_1", "a@example.com"});
  EXPECT_EQ(get_current_api_key(), "k1");
  auto inner = mcp_request_ctx().set({"k2"});
  EXPECT_EQ(get_current_api_key(), "k2");
  EXPECT_EQ(mcp_request_ctx().get()->to_json().dump(),
            R"({"api_key":"k2","user_id":null,"email":null})");
  mcp_request_ctx().reset(inner);
  EXPECT_EQ(get_current_api_key(), "k1");
  mcp_request_ctx().reset(outer);
  EXPECT_EQ(get_current_api_key(), std::nullopt);
}

asio::awaitable<void> request(std::string key, int delay_ms, std::vector<std::string>* seen) {
  // No reset is needed: the value lives in this task's own context and ends with it.
  mcp_request_ctx().set({key});
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay_ms));
  co_await timer.async_wait(asio::use_awaitable);
  seen->push_back(key + "=" + get_current_api_key().value_or("none"));
  // This runs on a pool thread, which must still see this task's key.
  auto pooled = co_await core::async::run_blocking([] { return get_current_api_key(); });
  seen->push_back(key + "=" + pooled.value_or("none"));
}

// Interleaved tasks on one thread each keep their own identity; the loop's thread keeps none.
TEST(McpContext, EachTaskSeesItsOwn) {
  asio::io_context ioc(1);
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    // The delays are 8, 6, 4 and 2 ms, so k3 resumes first although it started last and the four
    // tasks interleave.
    core::async::spawn_with_context(
        ioc.get_executor(), request("k" + std::to_string(i), 8 - 2 * i, &seen), asio::detached);
  }
  ioc.run();
  ASSERT_EQ(seen.size(), 8u);
  // Each entry reads "kN=value": the key before the '=' must equal the value after it, and "none"
  // would fail the check.
  for (const std::string& s : seen) EXPECT_EQ(s.substr(0, 2), s.substr(3)) << s;
  // The test thread itself never gained an identity.
  EXPECT_EQ(get_current_api_key(), std::nullopt);
}

}  // namespace
}  // namespace quorix::mcp::context
