#include "comm/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/printer.hpp"
#include "utils/thread_name.hpp"

namespace paysvc::comm {
namespace {

// Workers waiting in a source at once. One more than the one the next task
// wakes lets the woken one run its task without first waking a successor,
// which would cost a system call before every task. A successor is woken
// when no reader is left, or when more tasks wait: a source need not wake a
// second waiter for tasks that queue behind the first.
constexpr int kReaders = 2;

}  // namespace

struct WorkerPool::Source {
  explicit Source(TaskSource n) : next(std::move(n)) {}
  TaskSource next;
  int readers = 0;       // workers inside next()
  bool ended = false;    // next() gave an empty task
  bool starved = false;  // on the starved list
};

// Each worker sleeps on its own condition, so that handing a source over
// wakes exactly the worker that takes it.
struct WorkerPool::Worker {
  std::condition_variable cv;
  std::shared_ptr<Source> source;  // handed over while it sleeps
};

struct WorkerPool::State {
  mutable std::mutex m;
  mutable std::condition_variable room_cv;  // a task finished, the limit grew, or stop
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  // The most recently idle last: it is woken first, while its cache is warm.
  std::vector<Worker*> idle;
  // Sources that want a reader while the pool is full and none is idle:
  // the next worker to finish reads them, instead of a new thread.
  std::vector<std::shared_ptr<Source>> starved;
  std::size_t limit = kDefaultMaxInFlight;
  std::size_t in_flight = 0;
  std::size_t sources = 0;  // not yet ended
  bool stopped = false;
  // A new thread is started while there is room for its task, and while
  // the threads do not exceed the running tasks and two readers per source.
  bool MayStart() const { return in_flight < limit && threads.size() < limit + kReaders * sources; }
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

WorkerPool::Worker* WorkerPool::Hand(const std::shared_ptr<State>& s, std::shared_ptr<Source> source) {
  ++source->readers;
  if (!s->idle.empty()) {
    Worker* w = s->idle.back();
    s->idle.pop_back();
    w->source = std::move(source);
    return w;
  }
  Worker& w = *s->workers.emplace_back(std::make_unique<Worker>());
  s->threads.emplace_back([s, &w, source = std::move(source)]() mutable {
    utils::NameThread("bus-work");
    WorkLoop(s, w, std::move(source));
  });
  return nullptr;
}

bool WorkerPool::Serve(TaskSource next) {
  auto source = std::make_shared<Source>(std::move(next));
  std::unique_lock lk(state_->m);
  if (state_->stopped) {
    lk.unlock();
    return false;  // source is dropped here, outside the lock
  }
  ++state_->sources;
  Worker* w = Hand(state_, std::move(source));
  lk.unlock();
  if (w != nullptr) w->cv.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::lock_guard lk(state_->m);
  state_->stopped = true;
  for (Worker* w : state_->idle) w->cv.notify_one();
  state_->idle.clear();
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

// A worker reads its source (counted in its readers) while it has one, and
// sleeps on the idle list while it has none.
void WorkerPool::WorkLoop(const std::shared_ptr<State>& s, Worker& self, std::shared_ptr<Source> source) {
  std::unique_lock lk(s->m, std::defer_lock);
  // A source is let go outside the lock: the last one holding it frees it.
  auto leave = [&] {
    auto gone = std::move(source);
    lk.unlock();
  };
  for (;;) {
    if (!source) {
      lk.lock();
      if (s->stopped) return;
      s->idle.push_back(&self);
      self.cv.wait(lk, [&] { return self.source != nullptr || s->stopped; });
      if (!self.source) return;  // stopped; Stop took it off the idle list
      source = std::move(self.source);
      lk.unlock();
    }
    auto [task, more] = source->next();
    lk.lock();
    --source->readers;
    if (!task) {
      if (!source->ended) --s->sources;
      source->ended = true;
      leave();
      continue;
    }
    s->room_cv.wait(lk, [&] { return s->stopped || s->in_flight < s->limit; });
    if (s->stopped) {
      lk.unlock();
      return;  // the task and the source are dropped here, outside the lock
    }
    ++s->in_flight;
    Worker* next = nullptr;
    if ((source->readers == 0 || more) && !source->ended) {
      if (!s->idle.empty() || s->MayStart()) {
        next = Hand(s, source);
      } else if (!source->starved) {
        source->starved = true;
        s->starved.push_back(source);
      }
    }
    lk.unlock();
    if (next != nullptr) next->cv.notify_one();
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
    // A starved source first (this worker's own, or another's; one that
    // has ended since just ends again), then its own while it has room for
    // a reader.
    if (!s->stopped && !s->starved.empty()) {
      std::shared_ptr<Source> wanting = std::move(s->starved.back());
      s->starved.pop_back();
      wanting->starved = false;
      ++wanting->readers;
      std::swap(source, wanting);
      lk.unlock();
      wanting = nullptr;  // the source it had, let go outside the lock
    } else if (!s->stopped && !source->ended && source->readers < kReaders) {
      ++source->readers;
      lk.unlock();
    } else {
      leave();
    }
  }
}

}  // namespace paysvc::comm
