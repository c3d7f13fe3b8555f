// Orders over the bus: create and detail.
#pragma once

#include <optional>

#include "bus/pay_inf.hpp"
#include "comm/nats_bus.hpp"
#include "comm/pay/records.hpp"
#include "db/repo/value.hpp"
#include "utils/error.hpp"
#include "utils/object_id.hpp"

namespace paysvc::bus {

// "pay.order.create": an Order, stored as received -> its id in hex.
comm::NatsMsgReplyer PayOrderCreate(pay::DepsPtr deps);
// "pay.order.detail": a query object -> one order (its realAmount with two
// decimals), or null.
comm::NatsMsgReplyer PayOrderDetail(pay::DepsPtr deps);

// The handlers behind them, on the collection "orders" of the store. A failed
// insert gives the all-zero id beside the error.
utils::Result<utils::ObjectId> createOrder(const Context& ctx, const pay::Deps& deps, const comm::pay::Order& order);
utils::Result<std::optional<comm::pay::Order>> getPayOrder(const Context& ctx, const pay::Deps& deps,
                                                           const repo::Map& query);

}  // namespace paysvc::bus
