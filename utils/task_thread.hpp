// A named thread that runs one task until it is asked to stop, and whose
// owner may wait for its end with a deadline.
//
//   utils::TaskThread worker("sync", [this](std::stop_token stop) { Run(stop); });
//   worker.Stop(deadline);   // asks, then waits at most until the deadline
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace paysvc::utils {

class TaskThread {
 public:
  TaskThread() = default;
  // Starts body on a thread named name (up to 15 characters).
  TaskThread(const char* name, std::function<void(std::stop_token)> body);
  // Asks the task to stop and waits for it, however long it takes.
  ~TaskThread() = default;
  TaskThread(TaskThread&&) noexcept = default;
  TaskThread& operator=(TaskThread&&) noexcept = default;

  std::stop_token Token() const { return thread_.get_stop_token(); }
  // Started and not yet joined.
  bool Running() const { return thread_.joinable(); }
  void RequestStop() { thread_.request_stop(); }
  // Asks the task to stop and waits until it has ended; false when the
  // deadline came first (it still ends on its own, and the destructor waits).
  bool Stop(std::chrono::steady_clock::time_point deadline);

 private:
  struct Ended;
  std::shared_ptr<Ended> ended_;
  std::jthread thread_;  // last: joined before the state above goes
};

}  // namespace paysvc::utils
