// The bounded pool behind the bus services: workers read a source in turn, a
// slow task holds up none after it, a full pool leaves further tasks in the
// source instead of dropping them, and stopping lets everything go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/worker_pool.hpp"
#include "tests/support/gate.hpp"

namespace paysvc::comm {
namespace {

using namespace std::chrono_literals;
using paysvc::testing::Gate;

struct Latch {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
};

// A source as the bus's subscriptions are one: tasks queue until a worker
// takes them, and, as the client does, a push wakes one waiting reader only
// when it finds the queue empty. Closing it ends it.
class Queue {
 public:
  void Push(std::vector<PoolTask> tasks) {
    std::lock_guard lk(m_);
    const bool was_empty = tasks_.empty();
    for (auto& t : tasks) tasks_.push_back(std::move(t));
    if (was_empty) cv_.notify_one();
  }
  void Push(PoolTask t) {
    std::vector<PoolTask> one;
    one.push_back(std::move(t));
    Push(std::move(one));
  }
  void Close() {
    std::lock_guard lk(m_);
    closed_ = true;
    cv_.notify_all();
  }
  std::size_t Queued() {
    std::lock_guard lk(m_);
    return tasks_.size();
  }
  bool WaitEmpty() {
    std::unique_lock lk(m_);
    return taken_cv_.wait_for(lk, 10s, [&] { return tasks_.empty(); });
  }
  SourceItem Next() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return closed_ || !tasks_.empty(); });
    if (tasks_.empty()) return {};
    SourceItem item{std::move(tasks_.front()), tasks_.size() > 1};
    tasks_.pop_front();
    taken_cv_.notify_all();
    return item;
  }
  TaskSource Source() {
    return [this] { return Next(); };
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable taken_cv_;
  std::deque<PoolTask> tasks_;
  bool closed_ = false;
};

// A task that passes the gate.
PoolTask Passing(Gate& gate) {
  return [&gate] {
    gate.Pass();
    gate.Finished();
  };
}

TEST(WorkerPoolTest, ASlowTaskDoesNotHoldUpTheNextOfItsSource) {
  Queue q;
  WorkerPool pool(16);
  ASSERT_TRUE(pool.Serve(q.Source()));
  Gate slow;
  q.Push(Passing(slow));
  ASSERT_TRUE(slow.WaitFor([&] { return slow.entered == 1; }));
  // One at a time, and bursts queued at once behind a single wake-up: all of
  // a burst run at the same time, while the slow one still runs.
  for (const int burst : {1, 1, 4, 1, 6}) {
    SCOPED_TRACE("burst of " + std::to_string(burst));
    Gate gate;
    std::vector<PoolTask> tasks;
    for (int i = 0; i < burst; ++i) tasks.push_back(Passing(gate));
    q.Push(std::move(tasks));
    EXPECT_TRUE(gate.WaitFor([&] { return gate.entered == burst; }));
    gate.Open();
    ASSERT_TRUE(gate.WaitFor([&] { return gate.finished == burst; }));
  }
  slow.Open();
  q.Close();
  EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + 5s));
}

TEST(WorkerPoolTest, AFullPoolLeavesFurtherTasksInItsSourcesAndRunsEverything) {
  constexpr int kLimit = 2;
  constexpr int kTasks = 80;
  Queue a;
  Queue b;
  WorkerPool pool(kLimit);
  ASSERT_TRUE(pool.Serve(a.Source()));
  ASSERT_TRUE(pool.Serve(b.Source()));
  Gate gate;
  for (int i = 0; i < kTasks / 2; ++i) {
    a.Push(Passing(gate));
    b.Push(Passing(gate));
  }
  ASSERT_TRUE(gate.WaitFor([&] { return gate.entered == kLimit; }));
  EXPECT_EQ(pool.InFlight(), static_cast<std::size_t>(kLimit));
  EXPECT_FALSE(pool.WaitIdle(std::chrono::steady_clock::now() + 50ms));
  {
    // A worker of each source may hold one task while it waits for room;
    // the rest are still in the sources.
    std::lock_guard lk(gate.m);
    EXPECT_EQ(gate.entered, kLimit);
  }
  EXPECT_GE(a.Queued() + b.Queued(), static_cast<std::size_t>(kTasks - kLimit - 2));
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([&] { return gate.finished == kTasks; }));
  EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(gate.most_inside, kLimit);
  // Workers of a full pool read for each other instead of new threads.
  EXPECT_LE(pool.Threads(), static_cast<std::size_t>(kLimit + 2 * 2));
  a.Close();
  b.Close();
}

TEST(WorkerPoolTest, StopDropsAHeldTaskAndReadsNoFurther) {
  Queue a;
  Queue b;
  WorkerPool pool(1);
  ASSERT_TRUE(pool.Serve(a.Source()));
  ASSERT_TRUE(pool.Serve(b.Source()));
  Gate gate;
  a.Push(Passing(gate));
  ASSERT_TRUE(gate.WaitFor([&] { return gate.entered == 1; }));
  std::atomic<int> later{0};
  // Taken by the reader of the other source, which waits for room with it.
  b.Push([&] { ++later; });
  ASSERT_TRUE(b.WaitEmpty());
  a.Push([&] { ++later; });
  pool.Stop();
  EXPECT_FALSE(pool.Serve(a.Source()));
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([&] { return gate.finished == 1; }));
  EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + 5s));
  a.Close();
  b.Close();
  EXPECT_EQ(later.load(), 0);
  EXPECT_EQ(a.Queued(), 1u);
}

TEST(WorkerPoolTest, APoolFreedByItsOwnTaskEndsCleanly) {
  // The last owner of the pool is a task running on it: the destructor runs
  // on that worker, which must neither join itself nor touch freed state.
  Queue q;
  auto pool = std::make_shared<WorkerPool>(1);
  ASSERT_TRUE(pool->Serve(q.Source()));
  Latch latch;
  std::promise<void> freed;
  q.Push([keep = pool, &latch, &freed, &q]() mutable {
    latch.Wait();
    q.Close();  // the other reader ends, so that the destructor can join it
    keep.reset();
    freed.set_value();
  });
  pool.reset();
  latch.Open();
  EXPECT_EQ(freed.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace paysvc::comm
