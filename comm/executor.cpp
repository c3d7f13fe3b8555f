#include "comm/executor.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/printer.hpp"
#include "utils/thread_name.hpp"

namespace paysvc::comm {

thread_local Executor::State* Executor::tls_state_ = nullptr;
thread_local Executor::Worker* Executor::tls_worker_ = nullptr;

struct Executor::LaneState {
  std::deque<PoolTask> queue;
  std::size_t limit = 1;
  std::size_t running = 0;
  bool closed = false;
  bool listed = false;  // on the runnable list
  std::condition_variable idle_cv;
  bool Idle() const { return running == 0 && queue.empty(); }
  bool Runnable() const { return !closed && !queue.empty() && running < limit; }
};

// Each thread sleeps on its own condition, so that a task handed over wakes
// exactly the thread that runs it.
struct Executor::Worker {
  std::condition_variable cv;
  PoolTask task;  // handed over while it sleeps, or at its start
  std::shared_ptr<LaneState> lane;
  std::thread thread;
  bool finishing = false;  // its task said so (Finishing)
};

struct Executor::State {
  std::string name;
  std::size_t size = 1;
  std::chrono::milliseconds keep_idle{0};
  mutable std::mutex m;
  std::condition_variable ended_cv;  // a thread ended
  std::list<Worker> workers;         // alive
  // The most recently idle last: it is woken first, while its cache is warm.
  std::vector<Worker*> idle;
  // Lanes with tasks waiting and room to run one, served in turn.
  std::deque<std::shared_ptr<LaneState>> runnable;
  std::vector<std::weak_ptr<LaneState>> lanes;
  std::size_t running = 0;
  // Threads whose task is finishing, and those of them no waiting task has
  // counted on yet: a task finding no idle thread waits for one of those
  // instead of starting a thread.
  std::size_t finishing = 0;
  std::size_t unclaimed = 0;
  bool stopped = false;
  // The thread that ended last, joined by the next one to end or by the
  // destructor: none is left unjoined.
  std::thread ended;
  // Set when the destructor runs on a worker: that one detaches itself.
  std::thread::id detached;
};

// Takes the next task of the first runnable lane for w; false when none.
bool Executor::TakeNext(State& s, Worker& w) {
  while (!s.runnable.empty()) {
    std::shared_ptr<LaneState> lane = std::move(s.runnable.front());
    s.runnable.pop_front();
    if (!lane->Runnable()) {
      lane->listed = false;
      continue;  // closed since; the waiting list's copy is not the last
    }
    w.task = std::move(lane->queue.front());
    lane->queue.pop_front();
    ++lane->running;
    ++s.running;
    if (lane->Runnable()) {
      s.runnable.push_back(lane);  // its next task after the other lanes' turn
    } else {
      lane->listed = false;
    }
    w.lane = std::move(lane);
    return true;
  }
  return false;
}

Executor::Executor(std::string name, std::size_t threads, std::chrono::milliseconds keep_idle)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->size = std::max<std::size_t>(threads, 1);
  state_->keep_idle = keep_idle;
}

Executor::~Executor() {
  Stop();
  std::thread last;
  {
    std::unique_lock lk(state_->m);
    const auto self = std::this_thread::get_id();
    bool on_worker = false;
    for (auto& w : state_->workers) on_worker = on_worker || w.thread.get_id() == self;
    if (on_worker) state_->detached = self;
    state_->ended_cv.wait(lk, [&] { return state_->workers.size() == (on_worker ? 1u : 0u); });
    last = std::move(state_->ended);
  }
  if (last.joinable()) last.join();
}

Executor::Lane Executor::NewLane(std::size_t limit) {
  Lane lane;
  lane.s_ = state_;
  lane.l_ = std::make_shared<LaneState>();
  lane.l_->limit = std::max<std::size_t>(limit, 1);
  std::lock_guard lk(state_->m);
  std::erase_if(state_->lanes, [](const auto& w) { return w.expired(); });
  state_->lanes.push_back(lane.l_);
  if (state_->stopped) lane.l_->closed = true;
  return lane;
}

void Executor::Stop() {
  std::vector<Lane> lanes;
  {
    std::lock_guard lk(state_->m);
    state_->stopped = true;
    for (auto& weak : state_->lanes) {
      if (auto l = weak.lock()) {
        Lane lane;
        lane.s_ = state_;
        lane.l_ = std::move(l);
        lanes.push_back(std::move(lane));
      }
    }
    for (Worker* w : state_->idle) w->cv.notify_one();
  }
  for (auto& lane : lanes) lane.Close();
}

std::size_t Executor::Size() const { return state_->size; }

std::size_t Executor::Threads() const {
  std::lock_guard lk(state_->m);
  return state_->workers.size();
}

std::size_t Executor::Running() const {
  std::lock_guard lk(state_->m);
  return state_->running;
}

// Hands the runnable lanes' tasks to idle threads, then starts up to
// new_threads more while the executor has room; beyond, the running ones take
// them as they finish. A new task (new_threads 1) waits for a finishing
// thread that no other one counts on yet, rather than starting one.
void Executor::Dispatch(const std::shared_ptr<State>& s, std::size_t new_threads) {
  while (!s->runnable.empty() && !s->idle.empty()) {
    Worker* w = s->idle.back();
    if (!TakeNext(*s, *w)) return;
    s->idle.pop_back();
    w->cv.notify_one();
  }
  if (new_threads == 1 && !s->runnable.empty() && s->unclaimed > 0) {
    --s->unclaimed;
    return;
  }
  for (; new_threads > 0 && !s->runnable.empty() && s->workers.size() < s->size; --new_threads) {
    Worker& w = s->workers.emplace_back();
    if (!TakeNext(*s, w)) {
      s->workers.pop_back();
      return;
    }
    // Started under the lock, so that its handle is in place before it runs.
    w.thread = std::thread([s, &w] {
      utils::NameThread(s->name.c_str());
      WorkLoop(s, w);
    });
  }
}

bool Executor::Lane::Post(PoolTask task) const {
  if (!s_) return false;
  State& s = *s_;
  std::unique_lock lk(s.m);
  if (s.stopped || l_->closed) {
    lk.unlock();
    return false;  // the task is dropped here, outside the lock
  }
  l_->queue.push_back(std::move(task));
  // At its limit, the lane's next task waits for one of its own to end.
  if (!l_->Runnable()) return true;
  if (!l_->listed) {
    l_->listed = true;
    s.runnable.push_back(l_);
  }
  Dispatch(s_, 1);
  return true;
}

void Executor::Lane::SetLimit(std::size_t limit) const {
  if (!s_) return;
  std::lock_guard lk(s_->m);
  l_->limit = std::max<std::size_t>(limit, 1);
  if (l_->Runnable() && !l_->listed) {
    l_->listed = true;
    s_->runnable.push_back(l_);
  }
  Dispatch(s_, s_->size);
}

std::size_t Executor::Lane::Limit() const {
  if (!s_) return 0;
  std::lock_guard lk(s_->m);
  return l_->limit;
}

std::size_t Executor::Lane::InFlight() const {
  if (!s_) return 0;
  std::lock_guard lk(s_->m);
  return l_->running;
}

std::size_t Executor::Lane::Queued() const {
  if (!s_) return 0;
  std::lock_guard lk(s_->m);
  return l_->queue.size();
}

bool Executor::Lane::WaitIdle(std::chrono::steady_clock::time_point deadline) const {
  if (!s_) return true;
  std::unique_lock lk(s_->m);
  return l_->idle_cv.wait_until(lk, deadline, [&] { return l_->Idle(); });
}

void Executor::Lane::Close() const {
  if (!s_) return;
  std::deque<PoolTask> dropped;
  {
    std::lock_guard lk(s_->m);
    l_->closed = true;
    dropped.swap(l_->queue);
    if (l_->Idle()) l_->idle_cv.notify_all();
  }
  // What the tasks captured goes outside the lock.
}

// A thread runs the task it was given, then the next of a runnable lane, and
// sleeps on the idle list while there is none; it ends after keep_idle
// there, or once the executor stops.
void Executor::Finishing() {
  State* s = tls_state_;
  Worker* w = tls_worker_;
  if (s == nullptr || w == nullptr) return;
  std::lock_guard lk(s->m);
  if (w->finishing) return;
  w->finishing = true;
  ++s->finishing;
  ++s->unclaimed;
}

void Executor::WorkLoop(const std::shared_ptr<State>& s, Worker& self) {
  tls_state_ = s.get();
  tls_worker_ = &self;
  std::unique_lock lk(s->m);
  // The lane of the task that ran last. Lanes and tasks are let go outside
  // the lock: the last one holding them frees what they captured, which may
  // be this executor's owner.
  std::shared_ptr<LaneState> lane;
  for (;;) {
    while (self.task) {
      PoolTask task = std::move(self.task);
      std::shared_ptr<LaneState> before = std::exchange(lane, std::move(self.lane));
      lk.unlock();
      before = nullptr;
      try {
        task();
      } catch (const std::exception& e) {
        // Tasks guard themselves; this keeps the thread alive if one does not.
        utils::Println("catch error ", e.what());
      }
      // What the task captured goes before its slot is freed, so that an
      // idle lane holds nothing of a finished request.
      task = nullptr;
      lk.lock();
      if (self.finishing) {
        self.finishing = false;
        --s->finishing;
        s->unclaimed = std::min(s->unclaimed, s->finishing);
      }
      --lane->running;
      --s->running;
      if (lane->Idle()) lane->idle_cv.notify_all();
      if (lane->Runnable() && !lane->listed) {
        lane->listed = true;
        s->runnable.push_back(lane);
      }
      if (!s->stopped) (void)TakeNext(*s, self);
    }
    // Idle before the lane is let go, so that a task posted meanwhile (the
    // caller's next one) is handed to this thread instead of a new one.
    if (!s->stopped) s->idle.push_back(&self);
    if (lane) {
      lk.unlock();
      lane = nullptr;
      lk.lock();
    }
    if (self.task) continue;  // handed one meanwhile
    if (s->stopped) {
      std::erase(s->idle, &self);
      break;
    }
    const bool woken = self.cv.wait_for(lk, s->keep_idle, [&] { return self.task != nullptr || s->stopped; });
    if (!self.task) {
      std::erase(s->idle, &self);
      if (!woken || s->stopped) break;
    }
  }
  // Ends: joins the thread that ended before it and leaves itself to the
  // next one, or to the destructor.
  std::thread before;
  if (self.thread.get_id() == s->detached) {
    self.thread.detach();
  } else {
    before = std::exchange(s->ended, std::move(self.thread));
  }
  s->workers.remove_if([&](const Worker& w) { return &w == &self; });
  s->ended_cv.notify_all();
  lk.unlock();
  if (before.joinable()) before.join();
}

}  // namespace paysvc::comm
