// A long-lived part of the service that main starts in order and stops in
// the reverse order: first every component stops taking work (StopIntake),
// then each, the last started first, finishes what it took (Stop).
#pragma once

#include <chrono>

#include "utils/error.hpp"

namespace paysvc::utils {

class Component {
 public:
  virtual ~Component() = default;
  // Begins taking work. One that runs from its construction has nothing to do.
  virtual Result<void> Start() { return Ok(); }
  // Takes no new work; what it took goes on. Does not wait.
  virtual void StopIntake() {}
  // Waits until the work it took is done and its threads have ended; false
  // when the deadline came first.
  virtual bool Stop(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace paysvc::utils
