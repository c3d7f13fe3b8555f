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

namespace paysvc::ledger {

enum class State { kPending, kPaid, kFailed, kRefunded };

std::string_view StateName(State s);  // "pending", "paid", "failed", "refunded"
std::optional<State> ParseState(std::string_view name);

// What a provider says about a trade, in a notification or a query answer.
// Each provider's client maps its own state texts (ledger/alipay_report.hpp,
// ledger/wechatpay_report.hpp); a state it does not know, or a missing one, is
// kUnpaid: it moves nothing.
enum class Report {
  kPaid,      // Alipay TRADE_SUCCESS or TRADE_FINISHED, WeChat Pay SUCCESS or REFUND
  kUnpaid,    // still payable, not found, or unknown: Alipay WAIT_BUYER_PAY, WeChat Pay NOTPAY or USERPAYING
  kClosed,    // Alipay TRADE_CLOSED, a close of ours: on a paid trade it was refunded in full
  kNotPaid,   // WeChat Pay's final unpaid states: CLOSED, REVOKED, PAYERROR
  kRefunded,  // a WeChat Pay refund notification
};

// The state a report moves `from` into; none when it changes nothing.
std::optional<State> Next(State from, Report report);

}  // namespace paysvc::ledger
