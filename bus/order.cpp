#include "bus/order.hpp"

#include "bus/console_format.hpp"
#include "bus/point.hpp"
#include "db/repo/repo.hpp"

namespace paysvc::bus {
namespace {

constexpr const char* kOrders = "orders";

}  // namespace

utils::Result<utils::ObjectId> createOrder(const Context& ctx, const pay::Deps& deps, const comm::pay::Order& order) {
  auto id = repo::RepoAddDoc(StoreSession(ctx, deps), kOrders, order);
  if (!id) return std::unexpected(id.error());
  return utils::ObjectId::FromHex(*id);
}

utils::Result<std::optional<comm::pay::Order>> getPayOrder(const Context& ctx, const pay::Deps& deps,
                                                           const repo::Map& query) {
  comm::pay::Order order;
  auto found = repo::RepoSeachDoc(StoreSession(ctx, deps), repo::DocSearchOptions{kOrders, query, {}, std::nullopt}, order);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  if (order.RealAmount) {
    auto real = TwoDecimals(*order.RealAmount);
    if (!real) return std::unexpected(real.error());
    order.RealAmount = *real;
  }
  return order;
}

comm::NatsMsgReplyer PayOrderCreate(pay::DepsPtr deps) {
  return comm::MakeReplyer<comm::pay::Order, std::string>(
      "pay.order.create", [](std::string_view body) { return comm::pay::OrderFromJson(body); },
      [deps = std::move(deps)](const comm::Msg&, comm::pay::Order& order) -> utils::Result<std::string> {
        auto id = createOrder(Context::Background(), *deps, order);
        if (!id) return std::unexpected(id.error());
        return id->Hex();
      });
}

comm::NatsMsgReplyer PayOrderDetail(pay::DepsPtr deps) {
  return comm::MakeReplyer<boost::json::object, std::optional<comm::pay::Order>>(
      "pay.order.detail", QueryDecoder(), [deps = std::move(deps)](const comm::Msg&, boost::json::object& query) {
        return getPayOrder(Context::Background(), *deps, repo::MapFromJson(query));
      });
}

}  // namespace paysvc::bus
