// A refund the service makes of its own accord: all of a payment the ledger
// holds given back, through the same strategies, refund ledger and events
// as a refund asked over the bus.
//
//   bus::RefundInFull(deps, "mall_6587a1f0c2b3d4e5f6a7b8c9", refund_id, "duplicate payment");
#pragma once

#include <string_view>

#include "pay/deps.hpp"
#include "utils/error.hpp"

namespace paysvc::bus {

// Refunds the payment of out_trade_no in full under refund_id (24 hex
// digits; the same id makes no second refund), with reason. True when the
// provider accepted the refund; an error when the ledger does not hold the
// payment or its amount, or the refund is refused.
utils::Result<bool> RefundInFull(const pay::DepsPtr& deps, std::string_view out_trade_no, std::string_view refund_id,
                                 std::string_view reason);

}  // namespace paysvc::bus
