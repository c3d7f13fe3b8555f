// A task thread stops when asked and its owner waits for it at most until a
// deadline: a task that does not look at its token is waited for no longer.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "utils/task_thread.hpp"

namespace paysvc::utils {
namespace {

using namespace std::chrono_literals;

TEST(TaskThreadTest, StopsWhenAskedAndWaitsNoLongerThanTheDeadline) {
  std::promise<std::string> named;
  TaskThread listening("test-task", [&named](std::stop_token stop) {
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    named.set_value(name);
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  EXPECT_EQ(named.get_future().get(), "test-task");
  EXPECT_TRUE(listening.Stop(std::chrono::steady_clock::now() + 5s));
  EXPECT_FALSE(listening.Running());
  EXPECT_TRUE(listening.Stop(std::chrono::steady_clock::now())) << "nothing left to wait for";

  // One that ends only when let go: the deadline passes first, and the
  // destructor waits for the rest.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ended{false};
  {
    TaskThread deaf("test-deaf", [released, &ended](std::stop_token) {
      released.wait();
      ended = true;
    });
    EXPECT_FALSE(deaf.Stop(std::chrono::steady_clock::now() + 20ms));
    EXPECT_FALSE(ended);
    release.set_value();
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace paysvc::utils
