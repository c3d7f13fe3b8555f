// SIGINT and SIGTERM end the process: every registered termination context is
// cancelled, and one second later the process exits with status 1.
#pragma once

#include <cstdint>
#include <stop_token>

namespace paysvc::comm {

// Installs the handlers and the waiting thread on first use; returns an id
// for UnwatchTermSignals.
uint64_t WatchTermSignals(std::stop_source term);
void UnwatchTermSignals(uint64_t id);

}  // namespace paysvc::comm
