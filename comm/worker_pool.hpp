// A bounded pool of worker threads for request handlers that may block (the
// stores, the providers). At most Limit() tasks are in flight (queued or
// running); Submit waits while the pool is full, so a caller on the client's
// delivery thread leaves further messages queued in the client instead of
// dropping them. Threads are started as the load needs them, up to the limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace paysvc::comm {

inline constexpr std::size_t kDefaultMaxInFlight = 64;

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t limit = kDefaultMaxInFlight);
  // Stops the pool and joins its idle workers. A task that is still running
  // keeps what it captured; its worker ends on its own after it. When the
  // destructor runs on a worker (its task held the last owner), that worker
  // is detached instead of joined.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // 0 counts as 1.
  void SetLimit(std::size_t limit);
  std::size_t Limit() const;

  // Runs task on a worker, waiting while the pool is full. False, with the
  // task dropped, once the pool was stopped.
  bool Submit(std::move_only_function<void()> task);

  // No further tasks are taken; queued ones still run. Wakes a waiting Submit.
  void Stop();

  // Waits until no task is in flight; false when the deadline came first.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) const;

  std::size_t InFlight() const;
  std::size_t Threads() const;

 private:
  struct State;
  static void WorkLoop(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
};

}  // namespace paysvc::comm
