// Cancellation and an optional deadline for one operation, carried from the
// request that asked for it down to the provider call. Copies share the stop
// state; a default-made context is never cancelled and has no deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>

#include "utils/error.hpp"

namespace paysvc::utils {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(std::stop_token stop, std::optional<Clock::time_point> deadline = std::nullopt)
      : stop_(std::move(stop)), deadline_(deadline) {}

  static Context Background() { return Context(); }
  static Context WithTimeout(Clock::duration timeout, std::stop_token stop = {}) {
    return Context(std::move(stop), Clock::now() + timeout);
  }

  const std::stop_token& StopToken() const { return stop_; }
  const std::optional<Clock::time_point>& Deadline() const { return deadline_; }

  // Fails with "context canceled" once stopped, "context deadline exceeded"
  // once the deadline has passed.
  Result<void> Err() const {
    if (stop_.stop_requested()) return Fail("context canceled");
    if (deadline_ && Clock::now() >= *deadline_) return Fail("context deadline exceeded");
    return Ok();
  }
  // What is left of the deadline as a call's time-out (at least 1 ms); none
  // without a deadline.
  std::optional<std::chrono::milliseconds> Remaining() const {
    if (!deadline_) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
  }
  // What is left, at most longest.
  std::chrono::milliseconds RemainingAtMost(std::chrono::milliseconds longest) const {
    const auto left = Remaining();
    return left ? std::min(*left, longest) : longest;
  }

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace paysvc::utils
