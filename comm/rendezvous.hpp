// An unbuffered hand-over: Send waits until a receiver has taken the value,
// so events pass one at a time and in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace paysvc::comm {

template <class T>
class Rendezvous {
 public:
  // Blocks until Receive takes v. False when the hand-over was closed first.
  bool Send(T v) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return closed_ || !slot_.has_value(); });
    if (closed_) return false;
    slot_ = std::move(v);
    const uint64_t ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || taken_ >= ticket; });
    return taken_ >= ticket;
  }

  // Blocks until a sender offers a value; nullopt once closed.
  std::optional<T> Receive() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return closed_ || slot_.has_value(); });
    if (closed_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  // Wakes every waiter; later sends and receives return at once.
  void Close() {
    std::lock_guard lk(m_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace paysvc::comm
