#include "bus/order.hpp"

#include "bus/console_format.hpp"
#include "bus/point.hpp"
#include "db/mongo_db.hpp"
#include "db/repo/repo.hpp"

namespace paysvc::bus {
namespace {

constexpr const char* kOrders = "orders";

repo::RepoSession Session() { return repo::RepoSession{{}, db::GMongoDb, nullptr}; }

}  // namespace

utils::Result<utils::ObjectId> createOrder(const Context&, const comm::pay::Order& order) {
  auto id = repo::RepoAddDoc(Session(), kOrders, order);
  if (!id) return std::unexpected(id.error());
  return utils::ObjectId::FromHex(*id);
}

utils::Result<std::optional<comm::pay::Order>> getPayOrder(const Context&, const repo::Map& query) {
  comm::pay::Order order;
  auto found = repo::RepoSeachDoc(Session(), repo::DocSearchOptions{kOrders, query, {}, std::nullopt}, order);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  if (order.RealAmount) {
    auto real = TwoDecimals(*order.RealAmount);
    if (!real) return std::unexpected(real.error());
    order.RealAmount = *real;
  }
  return order;
}

comm::NatsMsgReplyer PayOrderCreate() {
  ConsoleFormat("pay.order.create");
  return comm::MakeReplyer<comm::pay::Order, std::string>(
      "pay.order.create", [](std::string_view body) { return comm::pay::OrderFromJson(body); },
      [](const comm::Msg&, comm::pay::Order& order) -> utils::Result<std::string> {
        auto id = createOrder(Context::Background(), order);
        if (!id) return std::unexpected(id.error());
        return id->Hex();
      });
}

comm::NatsMsgReplyer PayOrderDetail() {
  ConsoleFormat("pay.order.detail");
  return comm::MakeReplyer<boost::json::object, std::optional<comm::pay::Order>>(
      "pay.order.detail", QueryDecoder(), [](const comm::Msg&, boost::json::object& query) {
        return getPayOrder(Context::Background(), repo::MapFromJson(query));
      });
}

}  // namespace paysvc::bus
