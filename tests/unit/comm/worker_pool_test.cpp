// The bounded pool behind the bus services: the limit holds, a full pool
// makes the submitter wait instead of dropping, and stopping releases it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "comm/worker_pool.hpp"

namespace paysvc::comm {
namespace {

using namespace std::chrono_literals;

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

TEST(WorkerPoolTest, AFullPoolMakesTheSubmitterWaitAndRunsEverything) {
  WorkerPool pool(2);
  Latch latch;
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      latch.Wait();
      ++ran;
    }));
  }
  auto third = std::async(std::launch::async, [&] { return pool.Submit([&] { ++ran; }); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(pool.InFlight(), 2u);
  EXPECT_FALSE(pool.WaitIdle(std::chrono::steady_clock::now() + 10ms));
  latch.Open();
  EXPECT_TRUE(third.get());
  EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(ran.load(), 3);
  EXPECT_LE(pool.Threads(), 2u);
}

TEST(WorkerPoolTest, StopReleasesAWaitingSubmitterAndRefusesLaterTasks) {
  WorkerPool pool(1);
  Latch latch;
  ASSERT_TRUE(pool.Submit([&] { latch.Wait(); }));
  auto waiting = std::async(std::launch::async, [&] { return pool.Submit([] {}); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  pool.Stop();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(pool.Submit([] {}));
  latch.Open();
  EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + 5s));
}

TEST(WorkerPoolTest, APoolFreedByItsOwnTaskEndsCleanly) {
  // The last owner of the pool is a task running on it: the destructor runs
  // on that worker, which must neither join itself nor touch freed state.
  auto pool = std::make_shared<WorkerPool>(1);
  Latch latch;
  std::promise<void> freed;
  ASSERT_TRUE(pool->Submit([keep = pool, &latch, &freed]() mutable {
    latch.Wait();
    keep.reset();
    freed.set_value();
  }));
  pool.reset();
  latch.Open();
  EXPECT_EQ(freed.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace paysvc::comm
