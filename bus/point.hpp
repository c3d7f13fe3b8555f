// Pay points over the bus: list, detail and the amount for a quantity.
#pragma once

#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "bus/pay_inf.hpp"
#include "comm/nats_bus.hpp"
#include "comm/pay/records.hpp"
#include "db/repo/repo.hpp"
#include "db/repo/value.hpp"
#include "utils/error.hpp"

namespace paysvc::bus {

// "pay.point.list": a query object -> the matching points by "sort"
// ascending, then newest "createTime" first; null when none match.
comm::NatsMsgReplyer PayPointList(pay::DepsPtr deps);
// "pay.point.detail": a query object -> one point, or null.
comm::NatsMsgReplyer PayPointDetail(pay::DepsPtr deps);
// "pay.point.amount": PointAmountReq -> quantity × price with two decimals.
comm::NatsMsgReplyer GetPointAmount(pay::DepsPtr deps);

// The handlers behind them, on the collection "points" of the store.
utils::Result<std::optional<std::vector<comm::pay::Point>>> getPayPoints(const Context& ctx, const pay::Deps& deps,
                                                                         const repo::Map& query);
utils::Result<std::optional<comm::pay::Point>> getPayPoint(const Context& ctx, const pay::Deps& deps,
                                                           const repo::Map& query);
utils::Result<double> getPointAmount(const Context& ctx, const pay::Deps& deps, const comm::pay::PointAmountReq& req);

// A store session on the service's MongoDB holder, stopped with ctx.
repo::RepoSession StoreSession(const Context& ctx, const pay::Deps& deps);

// A query body: a JSON object, every number in it read as a 64-bit float.
// Anything else fails, so the request layer answers "+TERM".
comm::Decoder<boost::json::object> QueryDecoder();

// The amount written with "%.2f" and read back: 3 × 19.9 gives 59.7, a
// stored 2.675 (just below the tie) 2.67, 0.125 (an exact tie) 0.12.
utils::Result<double> TwoDecimals(double amount);

}  // namespace paysvc::bus
