/*
 * Turns a provider's status text into a state move in two steps: AlipayReport or WechatReport
 * reduces the text to a report, and Next decides whether that report moves the current state.
 * Nothing is stored here, so a caller has to record the returned state itself. Refunded is final,
 * and failed is left only through a paid report.
 */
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

Report AlipayReport(std::string_view trade_status, Source source) {
  if (trade_status == "TRADE_SUCCESS" || trade_status == "TRADE_FINISHED") return Report::kPaid;
  if (source == Source::kQuery && trade_status == "WAIT_BUYER_PAY") return Report::kUnpaid;
  if (trade_status == "TRADE_CLOSED") return Report::kClosed;
  return Report::kNotPaid;
}

Report WechatReport(std::string_view trade_state, Source source) {
  if (trade_state == "SUCCESS") return Report::kPaid;
  // Must stay ahead of the query states: a notified NOTPAY ends here as kNotPaid, while a queried
  // one becomes kUnpaid and moves nothing.
  if (source == Source::kNotification) return Report::kNotPaid;
  if (trade_state == "NOTPAY" || trade_state == "USERPAYING") return Report::kUnpaid;
  if (trade_state == "REFUND") return Report::kRefunded;
  return Report::kNotPaid;
}

}  // namespace paysvc::ledger
