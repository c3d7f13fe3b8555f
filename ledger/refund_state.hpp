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

#include "ledger/report/report.hpp"

namespace paysvc::ledger {

enum class RefundState { kRequested, kProcessing, kSuccess, kAbnormal, kClosed, kFailed };

std::string_view RefundStateName(RefundState s);  // "requested", "processing", ...
std::optional<RefundState> ParseRefundState(std::string_view name);
// Whether a move into s is told to the application.
bool RefundEventState(RefundState s);
// Whether a refund in s still holds its amount back from the payment: it may
// yet give (or, abnormal, is owed) the money back.
bool RefundHolds(RefundState s);

// The state a report moves `from` into; none when it changes nothing.
std::optional<RefundState> NextRefund(RefundState from, RefundReport report);


}  // namespace paysvc::ledger
