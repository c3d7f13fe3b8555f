// What a provider says about a trade or a refund, in the ledger's words: the
// report, and the facts the ledger checks it by. The provider clients read
// their answers into these (pay/alipay/report.hpp, pay/wechatpay/report.hpp)
// below the ledger that applies them, so they depend on nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace paysvc::ledger {

// What a provider says about a trade, in a notification or a query answer.
// Each provider's client maps its own state texts (pay/alipay/report.hpp,
// pay/wechatpay/report.hpp); a state it does not know, or a missing one, is
// kUnpaid: it moves nothing.
enum class Report {
  kPaid,      // Alipay TRADE_SUCCESS or TRADE_FINISHED, WeChat Pay SUCCESS or REFUND
  kUnpaid,    // still payable, not found, or unknown: Alipay WAIT_BUYER_PAY, WeChat Pay NOTPAY or USERPAYING
  kClosed,    // Alipay TRADE_CLOSED, a close of ours: on a paid trade it was refunded in full
  kNotPaid,   // WeChat Pay's final unpaid states: CLOSED, REVOKED, PAYERROR
  kRefunded,  // a WeChat Pay refund notification
};

// The trade a report is about, as far as its sender knows it, and the facts
// the report gives (empty or none: not given). PayMode and Mode fill a record
// the ledger has never seen. Project and OrderId are empty when the trade
// number does not tell them apart (more than one underscore): then only a
// record of the trade number can.
struct Trade {
  std::string Project;
  std::string OrderId;
  int32_t PayMode = 0;
  int32_t Mode = 0;
  std::string TradeNo;  // the provider's, when the report carries it
  std::string OutTradeNo;  // empty: "<project>_<order id>"
  std::optional<int64_t> AmountFen;
  std::string AppId;
  std::string MchId;
  std::string SubMerchant;
};

// A provider's report as its client reads it (pay/alipay, pay/wechatpay).
struct Reported {
  Report Outcome = Report::kUnpaid;
  Trade Facts;  // Project, OrderId, PayMode and Mode left to the caller
};

// What a provider says of a refund: in the refund call's answer, a
// notification or a query answer. Each provider's client maps its own texts.
enum class RefundReport {
  kUnknown,   // no answer, or one that tells nothing: moves nothing
  kAccepted,  // taken, the money still on its way (WeChat Pay PROCESSING, Alipay fund_change "N")
  kSuccess,   // WeChat Pay SUCCESS, Alipay fund_change "Y" or REFUND_SUCCESS
  kAbnormal,  // WeChat Pay ABNORMAL: the buyer's account could not take it
  kClosed,    // WeChat Pay CLOSED
  kRefused,   // the provider refused the request
};

// What a report says of a refund besides its state. The trade's facts fill
// a record the ledger has never seen (a refund asked for before the ledger).
struct RefundFacts {
  std::string Id;
  std::string RefundNo;              // the provider's, when the report carries it
  std::optional<int64_t> AmountFen;  // checked against the record
  std::string OutTradeNo;
  std::optional<int64_t> TotalFen;
  int32_t PayMode = 0;
  int32_t Mode = 0;
};

// WeChat Pay's refund status texts (the refund answer's "status", the
// notification's "refund_status").
inline RefundReport WechatRefundStatus(std::string_view status) {
  if (status == "SUCCESS") return RefundReport::kSuccess;
  if (status == "PROCESSING") return RefundReport::kAccepted;
  if (status == "ABNORMAL") return RefundReport::kAbnormal;
  if (status == "CLOSED") return RefundReport::kClosed;
  return RefundReport::kUnknown;
}
// Alipay: an accepted alipay.trade.refund's fund_change, a refund query's
// refund_status.
inline RefundReport AlipayFundChange(std::string_view fund_change) {
  return fund_change == "Y" ? RefundReport::kSuccess : RefundReport::kAccepted;
}
inline RefundReport AlipayRefundStatus(std::string_view refund_status) {
  return refund_status == "REFUND_SUCCESS" ? RefundReport::kSuccess : RefundReport::kUnknown;
}

}  // namespace paysvc::ledger
