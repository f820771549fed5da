#include "quorix/core/task_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorix::core {
namespace {

ContextVar<std::string> name_var("name");
ContextVar<int> number_var("number", 7);

TEST(ContextVarTest, SetGetResetRestoresEarlierValues) {
  EXPECT_EQ(name_var.get(), std::nullopt);
  EXPECT_EQ(number_var.get(), 7);
  auto t1 = name_var.set("a");
  auto t2 = name_var.set("b");
  EXPECT_EQ(name_var.get(), "b");
  name_var.reset(t2);
  EXPECT_EQ(name_var.get(), "a");
  name_var.reset(t1);
  EXPECT_EQ(name_var.get(), std::nullopt);
  auto t3 = number_var.set(1);
  EXPECT_EQ(number_var.get(), 1);
  number_var.reset(t3);
  EXPECT_EQ(number_var.get(), 7);
  EXPECT_EQ(task_context::current().size(), 0u);
}

TEST(ContextVarTest, ResetOutOfOrderKeepsOtherVariables) {
  auto name_token = name_var.set("a");
  auto number_token = number_var.set(1);
  // Setting a variable again that has others in front of it keeps each key once.
  auto again = name_var.set("b");
  EXPECT_EQ(task_context::current().size(), 2u);
  EXPECT_EQ(name_var.get(), "b");
  EXPECT_EQ(number_var.get(), 1);
  // Undone in another order than set: each reset touches its own variable only.
  number_var.reset(number_token);
  EXPECT_EQ(name_var.get(), "b");
  EXPECT_EQ(number_var.get(), 7);
  name_var.reset(again);
  EXPECT_EQ(name_var.get(), "a");
  EXPECT_EQ(task_context::current().size(), 1u);
  name_var.reset(name_token);
  EXPECT_EQ(task_context::current().size(), 0u);

  // Snapshots taken along the way keep their own values.
  auto t = name_var.set("x");
  ContextSnapshot kept = task_context::current();
  name_var.reset(t);
  ASSERT_NE(kept.find(&name_var), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*kept.find(&name_var)), "x");
  EXPECT_EQ(kept.with(&name_var, std::nullopt).size(), 0u);
  EXPECT_EQ(kept.with(&number_var, std::nullopt).size(), 1u);
}

TEST(ContextVarTest, SharedValuesReadLikeCopies) {
  auto shared = std::make_shared<const std::string>("shared");
  {
    auto outer = name_var.set("outer");
    auto token = name_var.set_shared(shared);
    EXPECT_EQ(name_var.get(), "shared");
    {
      task_context::Scope scope(task_context::current());
      EXPECT_EQ(name_var.get(), "shared");
    }
    name_var.reset(token);
    EXPECT_EQ(name_var.get(), "outer");
    name_var.reset(outer);
    EXPECT_EQ(name_var.get(), std::nullopt);
  }
  // Nothing holds on to it once the tokens are gone.
  EXPECT_EQ(shared.use_count(), 1);

  // A shared value restored by a reset out of order is still held.
  std::weak_ptr<const std::string> weak = shared;
  {
    auto first = name_var.set_shared(std::move(shared));
    auto number = number_var.set(2);
    auto second = name_var.set("second");
    number_var.reset(number);
    name_var.reset(second);  // not the latest change: restores the earlier value as such
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(name_var.get(), "shared");
    name_var.reset(first);
    EXPECT_EQ(name_var.get(), std::nullopt);
  }
  EXPECT_TRUE(weak.expired());
}

TEST(ContextVarTest, ReadyValuesShareOneSnapshotAndRestoreLikeSharedOnes) {
  auto shared = std::make_shared<const std::string>("ready");
  std::weak_ptr<const std::string> weak = shared;
  {
    const auto ready = name_var.make_ready(std::move(shared));
    // Nothing else set: every set shares the one snapshot made ready.
    auto t1 = name_var.set_ready(ready);
    ContextSnapshot first = task_context::current();
    name_var.reset(std::move(t1));
    EXPECT_EQ(name_var.get(), std::nullopt);
    auto t2 = name_var.set_ready(ready);
    EXPECT_TRUE(task_context::current().same_as(first));
    EXPECT_EQ(name_var.get(), "ready");
    name_var.reset(std::move(t2));

    // Beside another variable, and over an earlier value of its own.
    auto number = number_var.set(3);
    auto outer = name_var.set("outer");
    auto t3 = name_var.set_ready(ready);
    EXPECT_EQ(name_var.get(), "ready");
    EXPECT_EQ(number_var.get(), 3);
    EXPECT_EQ(task_context::current().size(), 2u);
    name_var.reset(std::move(t3));
    EXPECT_EQ(name_var.get(), "outer");
    name_var.reset(outer);
    number_var.reset(number);
    EXPECT_EQ(task_context::current().size(), 0u);
  }
  EXPECT_TRUE(weak.expired());
}

TEST(ContextVarTest, CellUpdatesFromManyThreadsExcludeEachOther) {
  ContextCell cell;
  long updates = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        cell.update([&](ContextSnapshot& snapshot) {
          ++updates;
          snapshot = snapshot.with(&number_var, std::any(i));
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(updates, 80000);
  EXPECT_EQ(cell.load().size(), 1u);
}

TEST(ContextVarTest, ThreadsHaveTheirOwnValues) {
  auto token = name_var.set("main");
  std::optional<std::string> other;
  std::thread([&] { other = name_var.get(); }).join();
  EXPECT_EQ(other, std::nullopt);
  EXPECT_EQ(name_var.get(), "main");
  name_var.reset(token);
}

TEST(ContextVarTest, ValuesOutliveTheThreadThatSetThem) {
  // Snapshots made on short-lived threads are dropped elsewhere, after those threads ended;
  // threads that end with values still set free them on the way out.
  std::vector<ContextSnapshot> kept;
  std::mutex kept_mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto token = number_var.set(t * 1000 + i);
        name_var.set("left set " + std::to_string(i));
        if (i % 50 == 0) {
          std::lock_guard lock(kept_mu);
          kept.push_back(task_context::current());
        }
        number_var.reset(std::move(token));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(kept.size(), 32u);
  for (const ContextSnapshot& snapshot : kept) {
    task_context::Scope scope(snapshot);
    EXPECT_TRUE(number_var.get().has_value());
    EXPECT_EQ(name_var.get()->rfind("left set ", 0), 0u);
  }
  kept.clear();
  EXPECT_EQ(number_var.get(), 7);
}

TEST(TaskContextTest, ScopeAndActivationConfineChanges) {
  auto token = name_var.set("outer");
  {
    task_context::Scope scope(task_context::current());
    EXPECT_EQ(name_var.get(), "outer");
    name_var.set("inner");
    number_var.set(3);
    EXPECT_EQ(name_var.get(), "inner");
  }
  EXPECT_EQ(name_var.get(), "outer");
  EXPECT_EQ(number_var.get(), 7);

  ContextCell cell(ContextSnapshot().with(&name_var, std::any(std::string("cell"))));
  {
    task_context::Activation a(&cell);
    EXPECT_EQ(name_var.get(), "cell");
    name_var.set("changed");
  }
  EXPECT_EQ(name_var.get(), "outer");
  {
    // The cell keeps what was set while it was active.
    task_context::Activation a(&cell);
    EXPECT_EQ(name_var.get(), "changed");
  }
  name_var.reset(token);
}

}  // namespace
}  // namespace quorix::core
