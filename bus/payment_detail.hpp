// "pay.payment.detail": a payment's ledger record by project and order id.
#pragma once

#include <memory>

#include "app/deps.hpp"
#include "comm/nats_bus.hpp"

namespace paysvc::bus {

// {"project":"mall","_id":"<order id>"} -> the record, or null when the
// ledger has none. Prints its banner.
comm::NatsMsgReplyer PaymentDetail(pay::DepsPtr deps);

// "pay.refund.detail": {"_id":"<refund id>"} -> the refund ledger's record,
// or null when it has none. Prints its banner.
comm::NatsMsgReplyer RefundDetail(pay::DepsPtr deps);

}  // namespace paysvc::bus
