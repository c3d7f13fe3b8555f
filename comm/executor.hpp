// The threads for work that may block (request handlers waiting on the
// stores, the bus and the providers), one pool shared by every client of the
// process: the bus services and the HTTP handlers post to the same threads.
// A thread is started when a task finds none idle, up to the executor's size,
// and ends after it has been idle for a while, so that an idle service holds
// only what its work needs. Every thread carries the executor's name.
//
// Each client posts through a lane of its own: at most the lane's limit of
// its tasks run at once, the others wait in the lane in the order posted, so
// that a flood of bus requests cannot take every thread from the provider
// notifications, nor the other way round. Lanes with waiting tasks are served
// in turn.
//
//   auto work = std::make_shared<comm::Executor>("work", 128);
//   comm::Executor::Lane lane = work->NewLane(64);
//   lane.Post([] { ... });                              // never blocks
//   lane.WaitIdle(std::chrono::steady_clock::now() + 1s);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace paysvc::comm {

inline constexpr std::size_t kDefaultMaxInFlight = 64;
// How long a thread waits for work before it ends.
inline constexpr std::chrono::milliseconds kExecutorKeepIdle{30'000};

using PoolTask = std::move_only_function<void()>;

class Executor {
  struct State;
  struct LaneState;
  struct Worker;

 public:
  // name: every thread's (up to 15 characters, as ps and
  // /proc/PID/task/*/comm show it); threads: the most at once, 0 counts as 1.
  Executor(std::string name, std::size_t threads, std::chrono::milliseconds keep_idle = kExecutorKeepIdle);
  // Stop, then waits for every thread to end. A task still running keeps what
  // it captured; when the destructor runs on one of the threads (its task
  // held the last owner), that thread ends on its own after the task.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // One client's share of the threads. Copies post to the same lane.
  class Lane {
   public:
    Lane() = default;  // posts nothing: Post refuses
    // Runs task on a thread of the executor, now or once the lane and the
    // executor have room. False, with the task dropped, once the lane was
    // closed or the executor stopped.
    bool Post(PoolTask task) const;
    // 0 counts as 1.
    void SetLimit(std::size_t limit) const;
    std::size_t Limit() const;
    // Tasks of the lane running now, and waiting.
    std::size_t InFlight() const;
    std::size_t Queued() const;
    // Waits until none runs and none waits; false when the deadline came first.
    bool WaitIdle(std::chrono::steady_clock::time_point deadline) const;
    // The waiting tasks are dropped and no further one is taken; those
    // running finish.
    void Close() const;

   private:
    friend class Executor;
    std::shared_ptr<State> s_;
    std::shared_ptr<LaneState> l_;
  };

  Lane NewLane(std::size_t limit);
  // Called by a task that has answered and is about to return: a task posted
  // meanwhile waits for its thread instead of starting another one. Does
  // nothing outside an executor's thread.
  static void Finishing();
  // Every lane closed: no further task starts, the threads end once idle.
  void Stop();

  std::size_t Size() const;
  // Threads alive now (running a task or idle), and tasks running.
  std::size_t Threads() const;
  std::size_t Running() const;

 private:
  static bool TakeNext(State& s, Worker& w);
  // The executor thread the calling code runs on, if any.
  static thread_local State* tls_state_;
  static thread_local Worker* tls_worker_;
  static void Dispatch(const std::shared_ptr<State>& s, std::size_t new_threads);
  static void WorkLoop(const std::shared_ptr<State>& s, Worker& w);

  std::shared_ptr<State> state_;
};

}  // namespace paysvc::comm
