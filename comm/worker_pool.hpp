// A bounded pool of worker threads for request handlers that may block (the
// stores, the providers). Work comes from sources that the workers read
// themselves: a worker takes a task and runs it, and before it does, sees
// that another worker reads the source. A task so starts on the thread that
// was woken for it, with no second hand-off, and a slow one holds up none of
// the tasks after it. At most Limit() tasks run at once; while the pool is
// full a worker keeps the task it took, and the source is read no further,
// so that what arrives meanwhile waits there instead of being dropped.
// Threads are started as the load needs them, at most Limit() plus two per
// source, and only while the pool has room: beyond, the workers read for
// each other as they finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace paysvc::comm {

inline constexpr std::size_t kDefaultMaxInFlight = 64;

using PoolTask = std::move_only_function<void()>;
// What a source gives a worker: its next task (none once the source has
// ended), and whether more wait behind it already.
struct SourceItem {
  PoolTask task;
  bool more = false;
};
// Waits for the next task of the source. Called by up to two workers at once.
using TaskSource = std::function<SourceItem()>;

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t limit = kDefaultMaxInFlight);
  // Stops the pool and joins its workers; one waiting in a source is joined
  // once the source has ended. A task that is still running keeps what it captured; its
  // worker ends on its own after it. When the destructor runs on a worker
  // (its task held the last owner), that worker is detached instead of joined.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // 0 counts as 1.
  void SetLimit(std::size_t limit);
  std::size_t Limit() const;

  // Reads source until it ends. False, with the source dropped, once the pool
  // was stopped.
  bool Serve(TaskSource source);

  // No further tasks start: a worker holding one drops it, and no source is
  // read again. Running tasks finish.
  void Stop();

  // Waits until no task runs; false when the deadline came first.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) const;

  std::size_t InFlight() const;
  std::size_t Threads() const;

 private:
  struct State;
  struct Source;
  struct Worker;
  static Worker* Hand(const std::shared_ptr<State>& s, std::shared_ptr<Source> source);
  static void WorkLoop(const std::shared_ptr<State>& s, Worker& self, std::shared_ptr<Source> source);

  std::shared_ptr<State> state_;
};

}  // namespace paysvc::comm
