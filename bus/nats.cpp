#include "bus/nats.hpp"

#include "bus/multi_pay.hpp"
#include "bus/order.hpp"
#include "bus/point.hpp"
#include "bus/single_pay.hpp"

namespace paysvc::bus {

std::vector<comm::NatsMsgReplyer> RegistryReplyers() {
  // A braced list is evaluated left to right, so the banners come out in
  // this order.
  return {
      MultiPay::CreateQr(),    SinglePay::CreateQr(),   MultiPay::Refund(), MultiPay::RefundQuery(),
      SinglePay::Refund(),     SinglePay::RefundQuery(), PayPointList(),     PayPointDetail(),
      GetPointAmount(),        PayOrderCreate(),         PayOrderDetail(),
  };
}

std::vector<comm::NatsStreamWather> RegistryWatchers() { return {SinglePay::SuccPayStream()}; }

utils::Result<std::shared_ptr<comm::NatsBus>> NewNatsBus(const conf::AppConf& conf) {
  auto watchers = RegistryWatchers();
  auto replyers = RegistryReplyers();
  auto bus = comm::NewNatsBus2(conf.Nats.Url, conf.Nats.MaxReconnect, conf.Nats.ReconnDelaySecond,
                               std::move(watchers), std::move(replyers));
  if (!bus) return std::unexpected(bus.error());
  if (conf.Nats.MaxInFlight > 0) (*bus)->SetMaxInFlight(static_cast<std::size_t>(conf.Nats.MaxInFlight));
  NatsCenter = std::shared_ptr<comm::NatsBus>(std::move(*bus));
  return NatsCenter;
}

}  // namespace paysvc::bus
