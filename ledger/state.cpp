#include "ledger/state.hpp"

namespace paysvc::ledger {

std::string_view StateName(State s) {
  switch (s) {
    case State::kPending: return "pending";
    case State::kPaid: return "paid";
    case State::kFailed: return "failed";
    case State::kRefunded: return "refunded";
  }
  return "pending";
}

// Matches exactly, case included; an unknown name gives none rather than pending, so a caller can
// tell the two apart.
std::optional<State> ParseState(std::string_view name) {
  for (State s : {State::kPending, State::kPaid, State::kFailed, State::kRefunded}) {
    if (StateName(s) == name) return s;
  }
  return std::nullopt;
}

std::optional<State> Next(State from, Report report) {
  switch (report) {
    case Report::kPaid:
      // A trade the provider took money for is paid, even after we had
      // given it up: losing a payment is worse than a late success event.
      if (from == State::kPending || from == State::kFailed) return State::kPaid;
      return std::nullopt;
    case Report::kUnpaid:
      return std::nullopt;
    case Report::kClosed:
      if (from == State::kPending) return State::kFailed;
      if (from == State::kPaid) return State::kRefunded;
      return std::nullopt;
    case Report::kNotPaid:
      // Unlike kClosed, this leaves a paid trade as it is.
      if (from == State::kPending) return State::kFailed;
      return std::nullopt;
    case Report::kRefunded:
      if (from == State::kPending || from == State::kPaid) return State::kRefunded;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace paysvc::ledger
