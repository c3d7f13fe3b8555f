// SIGINT and SIGTERM: every registered termination context is cancelled, then
// the action the program set runs on the signal thread. How the process ends
// is the program's decision, so the action comes from main:
//
//   comm::OnTermSignals([] { stop the components; std::quick_exit(1); });   // before the loop runs
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

namespace paysvc::comm {

// Sets the action that follows the cancellation; without one, a signal only
// cancels the contexts.
void OnTermSignals(std::function<void()> end);

// Installs the handlers and the waiting thread on first use; returns an id
// for UnwatchTermSignals.
uint64_t WatchTermSignals(std::stop_source term);
void UnwatchTermSignals(uint64_t id);

}  // namespace paysvc::comm
