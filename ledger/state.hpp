// The states of a payment in the ledger and what moves it between them.
//
//   pending --paid--> paid --closed/refund--> refunded
//      |                ^
//      +--closed/not paid--> failed --paid--+
//
// Every move pushes one event: into paid the success event, into failed or
// refunded the failure event. Whatever does not move the state pushes nothing.
#pragma once

#include <optional>
#include <string_view>

#include "ledger/report/report.hpp"

namespace paysvc::ledger {

enum class State { kPending, kPaid, kFailed, kRefunded };

std::string_view StateName(State s);  // "pending", "paid", "failed", "refunded"
std::optional<State> ParseState(std::string_view name);

// The state a report moves `from` into; none when it changes nothing.
std::optional<State> Next(State from, Report report);

}  // namespace paysvc::ledger
