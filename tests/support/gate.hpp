// Holds concurrent handlers until opened, counting them in and out, for the
// tests of what runs at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace paysvc::testing {

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  int inside = 0;
  int most_inside = 0;
  int finished = 0;
  bool open = false;

  // Waits until the gate is open.
  void Pass() {
    std::unique_lock lk(m);
    ++entered;
    most_inside = std::max(most_inside, ++inside);
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    --inside;
  }
  void Finished() {
    std::lock_guard lk(m);
    ++finished;
    cv.notify_all();
  }
  void Open() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
  // Waits (at most ten seconds) until cond holds over the counts.
  bool WaitFor(std::function<bool()> cond) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(10), cond);
  }
};

}  // namespace paysvc::testing
