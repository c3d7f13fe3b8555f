#include "bus/nats.hpp"

#include "bus/multi_pay.hpp"
#include "bus/order.hpp"
#include "bus/point.hpp"
#include "bus/single_pay.hpp"

namespace paysvc::bus {

std::vector<comm::NatsMsgReplyer> RegistryReplyers(const pay::DepsPtr& deps) {
  const StrategyPicker pick = PayModOn(deps);
  // A braced list is evaluated left to right, so the banners come out in
  // this order.
  return {
      MultiPay::CreateQr(pick),    SinglePay::CreateQr(pick),    MultiPay::Refund(pick),
      MultiPay::RefundQuery(pick), SinglePay::Refund(pick),      SinglePay::RefundQuery(pick),
      PayPointList(deps),          PayPointDetail(deps),         GetPointAmount(deps),
      PayOrderCreate(deps),        PayOrderDetail(deps),
  };
}

std::vector<comm::NatsStreamWather> RegistryWatchers(const pay::DepsPtr& deps) {
  return {SinglePay::SuccPayStream(deps)};
}

utils::Result<std::shared_ptr<comm::NatsBus>> NewNatsBus(const pay::DepsPtr& deps) {
  auto watchers = RegistryWatchers(deps);
  auto replyers = RegistryReplyers(deps);
  const auto& nats = deps->Conf->Nats;
  auto bus = comm::NewNatsBus2(nats.Url, nats.MaxReconnect, nats.ReconnDelaySecond, std::move(watchers),
                               std::move(replyers));
  if (!bus) return std::unexpected(bus.error());
  if (nats.MaxInFlight > 0) (*bus)->SetMaxInFlight(static_cast<std::size_t>(nats.MaxInFlight));
  return std::shared_ptr<comm::NatsBus>(std::move(*bus));
}

}  // namespace paysvc::bus
