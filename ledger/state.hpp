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
enum class Report {
  kPaid,      // Alipay TRADE_SUCCESS or TRADE_FINISHED, WeChat Pay SUCCESS
  kUnpaid,    // still payable: Alipay WAIT_BUYER_PAY, WeChat Pay NOTPAY or USERPAYING, not found
  kClosed,    // Alipay TRADE_CLOSED, a close of ours: on a paid trade it was refunded in full
  kNotPaid,   // any other state that ends the payment unpaid
  kRefunded,  // a WeChat Pay refund notification
};

// The state a report moves `from` into; none when it changes nothing.
std::optional<State> Next(State from, Report report);

// Where a trade state text comes from. A notification is only sent for a
// trade that ended, so any state it names that is not paid ends the payment
// unpaid; a query also sees trades that can still be paid.
enum class Source { kNotification, kQuery };

// Alipay's "trade_status" and WeChat Pay's "trade_state" as reports.
Report AlipayReport(std::string_view trade_status, Source source);
Report WechatReport(std::string_view trade_state, Source source);

}  // namespace paysvc::ledger
