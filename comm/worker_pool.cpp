#include "comm/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/printer.hpp"

namespace paysvc::comm {

struct WorkerPool::State {
  mutable std::mutex m;
  std::condition_variable work_cv;          // a task was queued, or stop
  mutable std::condition_variable room_cv;  // a slot was freed, or stop
  std::deque<std::move_only_function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t limit = kDefaultMaxInFlight;
  std::size_t in_flight = 0;
  std::size_t idle = 0;
  bool stopped = false;
};

WorkerPool::WorkerPool(std::size_t limit) : state_(std::make_shared<State>()) { SetLimit(limit); }

WorkerPool::~WorkerPool() {
  Stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(state_->m);
    threads.swap(state_->threads);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void WorkerPool::SetLimit(std::size_t limit) {
  std::lock_guard lk(state_->m);
  state_->limit = std::max<std::size_t>(limit, 1);
  state_->room_cv.notify_all();
}

std::size_t WorkerPool::Limit() const {
  std::lock_guard lk(state_->m);
  return state_->limit;
}

bool WorkerPool::Submit(std::move_only_function<void()> task) {
  std::unique_lock lk(state_->m);
  state_->room_cv.wait(lk, [&] { return state_->stopped || state_->in_flight < state_->limit; });
  if (state_->stopped) {
    lk.unlock();
    return false;  // task is dropped here, outside the lock
  }
  ++state_->in_flight;
  state_->queue.push_back(std::move(task));
  if (state_->idle == 0 && state_->threads.size() < state_->limit) {
    state_->threads.emplace_back([s = state_] { WorkLoop(s); });
  } else {
    state_->work_cv.notify_one();
  }
  return true;
}

void WorkerPool::Stop() {
  std::lock_guard lk(state_->m);
  state_->stopped = true;
  state_->work_cv.notify_all();
  state_->room_cv.notify_all();
}

bool WorkerPool::WaitIdle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(state_->m);
  return state_->room_cv.wait_until(lk, deadline, [&] { return state_->in_flight == 0; });
}

std::size_t WorkerPool::InFlight() const {
  std::lock_guard lk(state_->m);
  return state_->in_flight;
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lk(state_->m);
  return state_->threads.size();
}

void WorkerPool::WorkLoop(const std::shared_ptr<State>& s) {
  std::unique_lock lk(s->m);
  for (;;) {
    ++s->idle;
    s->work_cv.wait(lk, [&] { return s->stopped || !s->queue.empty(); });
    --s->idle;
    if (s->queue.empty()) return;  // stopped, nothing left to run
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      // Tasks guard themselves; this keeps the worker alive if one does not.
      utils::Println("catch error ", e.what());
    }
    // What the task captured goes before its slot is freed, so that an idle
    // pool holds nothing of a finished request.
    task = nullptr;
    lk.lock();
    --s->in_flight;
    s->room_cv.notify_all();
  }
}

}  // namespace paysvc::comm
