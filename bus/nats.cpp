#include "bus/nats.hpp"

#include <algorithm>
#include <chrono>

#include "bus/alipay_methods.hpp"
#include "bus/multi_pay.hpp"
#include "bus/order.hpp"
#include "bus/payment_detail.hpp"
#include "bus/point.hpp"
#include "bus/reconcile.hpp"
#include "bus/single_pay.hpp"

namespace paysvc::bus {

std::vector<comm::NatsMsgReplyer> RegistryReplyers(const pay::DepsPtr& deps,
                                                   std::shared_ptr<reconcile::RunObserver> reconciled) {
  const StrategyPicker pick = PayModOn(deps);
  // A braced list is evaluated left to right, so the banners come out in
  // this order.
  std::vector<comm::NatsMsgReplyer> out = {
      MultiPay::CreateQr(pick, deps), SinglePay::CreateQr(pick, deps), MultiPay::Refund(pick, deps),
      MultiPay::RefundQuery(pick, deps), SinglePay::Refund(pick, deps),     SinglePay::RefundQuery(pick, deps),
      PayPointList(deps),             PayPointDetail(deps),            GetPointAmount(deps),
      PayOrderCreate(deps),           PayOrderDetail(deps),            PaymentDetail(deps),
  };
  for (auto& r : AlipayMethodReplyers(deps)) out.push_back(std::move(r));
  for (auto& r : std::vector<comm::NatsMsgReplyer>{SinglePay::WechatJsapi(deps), MultiPay::WechatJsapi(deps),
                                                    SinglePay::WechatApp(deps), MultiPay::WechatApp(deps),
                                                    SinglePay::WechatH5(deps), RefundDetail(deps)}) {
    out.push_back(std::move(r));
  }
  out.push_back(ReconcileRun(deps, std::move(reconciled)));
  out.push_back(ReconcileDetail(deps));
  return out;
}

std::vector<comm::NatsStreamWather> RegistryWatchers(const pay::DepsPtr& deps) {
  return {SinglePay::SuccPayStream(deps)};
}

comm::Duration DuplicateWindow(const conf::NatsConf& nats) {
  // Beyond a year the window only costs the server memory.
  constexpr int64_t kYearHours = 24 * 366;
  if (nats.DuplicateWindowSecond > 0) {
    return std::chrono::seconds(std::min<int64_t>(nats.DuplicateWindowSecond, kYearHours * 3600));
  }
  return std::chrono::hours(std::clamp<int64_t>(nats.DuplicateWindowHour, 0, kYearHours));
}

utils::Result<std::shared_ptr<comm::NatsBus>> ConnectNatsBus(const conf::NatsConf& nats,
                                                             std::vector<comm::NatsStreamWather> watchers,
                                                             std::vector<comm::NatsMsgReplyer> replyers) {
  auto bus = comm::NewNatsBus2(nats.Url, nats.MaxReconnect, nats.ReconnDelaySecond, std::move(watchers),
                               std::move(replyers));
  if (!bus) return std::unexpected(bus.error());
  (*bus)->SetStreamOptions(comm::StreamOptions{nats.StreamReplicas});
  if (nats.MaxInFlight > 0) (*bus)->SetMaxInFlight(static_cast<std::size_t>(nats.MaxInFlight));
  (*bus)->SetStreamDuplicates(DuplicateWindow(nats));
  return std::shared_ptr<comm::NatsBus>(std::move(*bus));
}

utils::Result<std::shared_ptr<comm::NatsBus>> NewNatsBus(const pay::DepsPtr& deps,
                                                         std::shared_ptr<reconcile::RunObserver> reconciled) {
  auto watchers = RegistryWatchers(deps);
  auto replyers = RegistryReplyers(deps, std::move(reconciled));
  return ConnectNatsBus(deps->Conf->Nats, std::move(watchers), std::move(replyers));
}

void AddRegistry(comm::NatsBus& bus, const pay::DepsPtr& deps, std::shared_ptr<reconcile::RunObserver> reconciled) {
  bus.AddStreamWacher(RegistryWatchers(deps));
  bus.AddReplyers(RegistryReplyers(deps, std::move(reconciled)));
}

}  // namespace paysvc::bus
