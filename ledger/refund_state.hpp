// The states of a refund in the ledger and what moves it between them.
//
//   requested --accepted--> processing --success/abnormal/closed--> ...
//      |   \----------success/abnormal/closed--------------------^
//      +--refused--> failed --(asked again, accepted)--> processing
//   abnormal --success/closed--> success | closed
//
// A move into success, abnormal or closed pushes one refund event; the other
// moves push none. success and closed are final.
#pragma once

#include <optional>
#include <string_view>

namespace paysvc::ledger {

enum class RefundState { kRequested, kProcessing, kSuccess, kAbnormal, kClosed, kFailed };

std::string_view RefundStateName(RefundState s);  // "requested", "processing", ...
std::optional<RefundState> ParseRefundState(std::string_view name);
// Whether a move into s is told to the application.
bool RefundEventState(RefundState s);
// Whether a refund in s still holds its amount back from the payment: it may
// yet give (or, abnormal, is owed) the money back.
bool RefundHolds(RefundState s);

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

// The state a report moves `from` into; none when it changes nothing.
std::optional<RefundState> NextRefund(RefundState from, RefundReport report);

// WeChat Pay's refund status texts (the refund answer's "status", the
// notification's "refund_status").
RefundReport WechatRefundStatus(std::string_view status);
// Alipay: an accepted alipay.trade.refund's fund_change, a refund query's
// refund_status.
RefundReport AlipayFundChange(std::string_view fund_change);
RefundReport AlipayRefundStatus(std::string_view refund_status);

}  // namespace paysvc::ledger
