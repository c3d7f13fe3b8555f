#include "bus/nats.hpp"

#include <algorithm>
#include <chrono>

#include "bus/multi_pay.hpp"
#include "bus/order.hpp"
#include "bus/payment_detail.hpp"
#include "bus/point.hpp"
#include "bus/single_pay.hpp"

namespace paysvc::bus {

std::vector<comm::NatsMsgReplyer> RegistryReplyers(std::shared_ptr<ledger::Ledger> ledger) {
  // A braced list is evaluated left to right, so the banners come out in
  // this order.
  return {
      MultiPay::CreateQr(&PayMod, ledger), SinglePay::CreateQr(&PayMod, ledger),
      MultiPay::Refund(),                  MultiPay::RefundQuery(),
      SinglePay::Refund(),                 SinglePay::RefundQuery(),
      PayPointList(),                      PayPointDetail(),
      GetPointAmount(),                    PayOrderCreate(),
      PayOrderDetail(),                    PaymentDetail(ledger),
  };
}

std::vector<comm::NatsStreamWather> RegistryWatchers() { return {SinglePay::SuccPayStream()}; }

utils::Result<std::shared_ptr<comm::NatsBus>> NewNatsBus(const conf::AppConf& conf,
                                                         std::shared_ptr<ledger::Ledger> ledger) {
  auto watchers = RegistryWatchers();
  auto replyers = RegistryReplyers(std::move(ledger));
  auto bus = comm::NewNatsBus2(conf.Nats.Url, conf.Nats.MaxReconnect, conf.Nats.ReconnDelaySecond,
                               std::move(watchers), std::move(replyers));
  if (!bus) return std::unexpected(bus.error());
  // Beyond a year the window only costs the server memory.
  const int64_t hours = std::clamp<int64_t>(conf.Nats.DuplicateWindowHour, 0, 24 * 366);
  (*bus)->SetStreamDuplicates(std::chrono::hours(hours));
  NatsCenter = std::shared_ptr<comm::NatsBus>(std::move(*bus));
  return NatsCenter;
}

}  // namespace paysvc::bus
