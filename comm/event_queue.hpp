// A hand-over queue whose sender never waits: the client's connection
// handlers run on one event thread shared by every connection of the process,
// so a loop that is busy, or not running yet, must not hold them up. The
// receiver takes the events one at a time and in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace paysvc::comm {

template <class T>
class EventQueue {
 public:
  // Queues v; false (v dropped) once the queue was closed.
  bool Push(T v) {
    std::lock_guard lk(m_);
    if (closed_) return false;
    items_.push_back(std::move(v));
    cv_.notify_one();
    return true;
  }

  // Waits for the next value; nullopt once closed. Values still queued at the
  // close are dropped: the only receiver is gone.
  std::optional<T> Pop() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  void Close() {
    std::lock_guard lk(m_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace paysvc::comm
