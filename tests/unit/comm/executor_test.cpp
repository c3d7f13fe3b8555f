// The shared executor behind the bus services and the HTTP handlers: threads
// start as tasks need them, up to its size, and end once idle; a slow task
// holds up none after it; a full lane keeps further tasks waiting in order
// instead of dropping them; lanes take turns on the shared threads; closing
// and stopping let everything go.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/executor.hpp"
#include "tests/support/gate.hpp"

namespace paysvc::comm {
namespace {

using namespace std::chrono_literals;
using paysvc::testing::Gate;

std::chrono::steady_clock::time_point In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Waits (at most ten seconds) until cond holds.
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = In(10s);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A task that passes the gate.
PoolTask Passing(Gate& gate) {
  return [&gate] {
    gate.Pass();
    gate.Finished();
  };
}

TEST(ExecutorTest, ThreadsStartAsTasksNeedThemUpToTheSizeAndEndOnceIdle) {
  constexpr std::size_t kSize = 4;
  Executor work("test-work", kSize, 200ms);
  auto lane = work.NewLane(64);
  EXPECT_EQ(work.Threads(), 0u) << "none before the first task";

  // One task at a time: the thread that ran the last one runs the next.
  for (int i = 0; i < 5; ++i) {
    std::promise<std::string> named;
    ASSERT_TRUE(lane.Post([&named] {
      char name[16] = {0};
      pthread_getname_np(pthread_self(), name, sizeof name);
      named.set_value(name);
    }));
    EXPECT_EQ(named.get_future().get(), "test-work");
    ASSERT_TRUE(lane.WaitIdle(In(5s)));
    EXPECT_EQ(work.Threads(), 1u) << "task " << i;
  }

  // A burst of slow tasks: one thread each up to the size, the rest wait.
  Gate gate;
  constexpr int kTasks = 10;
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(lane.Post(Passing(gate)));
  ASSERT_TRUE(gate.WaitFor([&] { return gate.entered == static_cast<int>(kSize); }));
  EXPECT_EQ(work.Threads(), kSize);
  EXPECT_EQ(work.Running(), kSize);
  EXPECT_EQ(lane.Queued(), kTasks - kSize);
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([&] { return gate.finished == kTasks; }));
  ASSERT_TRUE(lane.WaitIdle(In(5s)));
  EXPECT_EQ(gate.most_inside, static_cast<int>(kSize));

  // A task posted while the one running has answered and is about to return
  // waits for that thread instead of starting another.
  EXPECT_TRUE(Eventually([&] { return work.Threads() == 0; }));
  std::promise<void> answered;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  ASSERT_TRUE(lane.Post([&answered, going] {
    Executor::Finishing();
    answered.set_value();
    going.wait();
  }));
  answered.get_future().wait();
  std::promise<void> next;
  ASSERT_TRUE(lane.Post([&next] { next.set_value(); }));
  EXPECT_EQ(work.Threads(), 1u);
  go.set_value();
  EXPECT_EQ(next.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(lane.WaitIdle(In(5s)));
  EXPECT_EQ(work.Threads(), 1u);

  // Idle, every thread ends; the next task starts one again.
  EXPECT_TRUE(Eventually([&] { return work.Threads() == 0; }));
  std::promise<void> ran;
  ASSERT_TRUE(lane.Post([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(lane.WaitIdle(In(5s)));
  EXPECT_EQ(work.Threads(), 1u);
}

TEST(ExecutorTest, ASlowTaskDoesNotHoldUpTheNextOfItsLane) {
  Executor work("test-work", 16);
  auto lane = work.NewLane(16);
  Gate slow;
  ASSERT_TRUE(lane.Post(Passing(slow)));
  ASSERT_TRUE(slow.WaitFor([&] { return slow.entered == 1; }));
  // One at a time, and bursts: all of a burst run at the same time, while the
  // slow one still runs.
  for (const int burst : {1, 1, 4, 1, 6}) {
    SCOPED_TRACE("burst of " + std::to_string(burst));
    Gate gate;
    for (int i = 0; i < burst; ++i) ASSERT_TRUE(lane.Post(Passing(gate)));
    EXPECT_TRUE(gate.WaitFor([&] { return gate.entered == burst; }));
    gate.Open();
    ASSERT_TRUE(gate.WaitFor([&] { return gate.finished == burst; }));
  }
  EXPECT_FALSE(lane.WaitIdle(In(50ms))) << "the slow one still runs";
  slow.Open();
  EXPECT_TRUE(lane.WaitIdle(In(5s)));
}

TEST(ExecutorTest, FullLanesKeepFurtherTasksWaitingAndRunEverything) {
  // Two lanes on fewer threads than their limits together: each runs at most
  // its limit, both together at most the executor's size, and nothing posted
  // is lost.
  struct Case {
    std::size_t size, limit_a, limit_b;
  };
  for (const Case c : {Case{8, 2, 3}, Case{3, 2, 3}, Case{1, 4, 4}}) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", limits " + std::to_string(c.limit_a) + " and " +
                 std::to_string(c.limit_b));
    Executor work("test-work", c.size);
    auto a = work.NewLane(c.limit_a);
    auto b = work.NewLane(c.limit_b);
    Gate gate_a;
    Gate gate_b;
    constexpr int kTasks = 40;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(a.Post(Passing(gate_a)));
      ASSERT_TRUE(b.Post(Passing(gate_b)));
    }
    const auto inside_a = std::min(c.limit_a, c.size);
    ASSERT_TRUE(gate_a.WaitFor([&] { return gate_a.entered == static_cast<int>(inside_a); }));
    EXPECT_EQ(a.InFlight(), inside_a);
    EXPECT_LE(work.Running(), c.size);
    EXPECT_FALSE(a.WaitIdle(In(50ms)));
    gate_a.Open();
    gate_b.Open();
    ASSERT_TRUE(gate_a.WaitFor([&] { return gate_a.finished == kTasks; }));
    ASSERT_TRUE(gate_b.WaitFor([&] { return gate_b.finished == kTasks; }));
    EXPECT_TRUE(a.WaitIdle(In(5s)));
    EXPECT_TRUE(b.WaitIdle(In(5s)));
    EXPECT_LE(gate_a.most_inside, static_cast<int>(c.limit_a));
    EXPECT_LE(gate_b.most_inside, static_cast<int>(c.limit_b));
    EXPECT_LE(work.Threads(), c.size);
  }
}

TEST(ExecutorTest, AFloodedLaneTakesTurnsWithTheOthers) {
  // One thread: the tasks a lane posted before another's wait behind it only
  // until the other's turn.
  Executor work("test-work", 1);
  auto flooded = work.NewLane(8);
  auto other = work.NewLane(8);
  Gate first;
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lk(m);
      order.push_back(what);
    };
  };
  ASSERT_TRUE(flooded.Post(Passing(first)));
  ASSERT_TRUE(first.WaitFor([&] { return first.entered == 1; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(flooded.Post(note("flooded")));
  ASSERT_TRUE(other.Post(note("other")));
  first.Open();
  ASSERT_TRUE(flooded.WaitIdle(In(5s)));
  ASSERT_TRUE(other.WaitIdle(In(5s)));
  EXPECT_EQ(order, (std::vector<std::string>{"flooded", "other", "flooded", "flooded"}));
}

TEST(ExecutorTest, CloseDropsTheWaitingTasksAndTakesNoFurther) {
  Executor work("test-work", 4);
  auto lane = work.NewLane(1);
  auto kept = work.NewLane(1);
  Gate gate;
  ASSERT_TRUE(lane.Post(Passing(gate)));
  ASSERT_TRUE(gate.WaitFor([&] { return gate.entered == 1; }));
  std::atomic<int> later{0};
  ASSERT_TRUE(lane.Post([&] { ++later; }));
  EXPECT_EQ(lane.Queued(), 1u);
  lane.Close();
  EXPECT_EQ(lane.Queued(), 0u);
  EXPECT_FALSE(lane.Post([&] { ++later; }));
  EXPECT_FALSE(lane.WaitIdle(In(50ms))) << "the running one still runs";
  // Another lane is not affected.
  std::promise<void> ran;
  ASSERT_TRUE(kept.Post([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([&] { return gate.finished == 1; }));
  EXPECT_TRUE(lane.WaitIdle(In(5s)));
  EXPECT_EQ(later.load(), 0);

  // Stop closes every lane.
  work.Stop();
  EXPECT_FALSE(kept.Post([&] { ++later; }));
  EXPECT_FALSE(work.NewLane(1).Post([&] { ++later; }));
  EXPECT_TRUE(Eventually([&] { return work.Threads() == 0; }));
  EXPECT_EQ(later.load(), 0);
}

TEST(ExecutorTest, AnExecutorFreedByItsOwnTaskEndsCleanly) {
  // The last owner of the executor is a task running on it: the destructor
  // runs on that thread, which must neither join itself nor touch freed state.
  auto work = std::make_shared<Executor>("test-work", 2);
  auto lane = work->NewLane(2);
  std::promise<void> go;
  std::promise<void> freed;
  std::shared_future<void> started = go.get_future().share();
  ASSERT_TRUE(lane.Post([keep = work, started, &freed]() mutable {
    started.wait();
    keep.reset();
    freed.set_value();
  }));
  work.reset();
  go.set_value();
  EXPECT_EQ(freed.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace paysvc::comm
