#include "bus/nats.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include "bus/console_format.hpp"
#include "bus/payment_methods.hpp"
#include "bus/multi_pay.hpp"
#include "bus/order.hpp"
#include "bus/payment_detail.hpp"
#include "bus/point.hpp"
#include "bus/reconcile.hpp"
#include "bus/single_pay.hpp"

namespace paysvc::bus {

// The services' subjects in the order RegistryReplyers builds them.
constexpr std::string_view kServiceSubjects[] = {
    "comm.pay.multiPay.createqr", "pay.single.crateQr", "comm.pay.multiPay.refund", "comm.pay.multiPay.refundQuery",
    "pay.single.refund", "pay.single.refundQuery", "pay.point.list", "pay.point.detail", "pay.point.amount",
    "pay.order.create", "pay.order.detail", "pay.payment.detail", "pay.single.alipayApp", "pay.single.alipayWap",
    "pay.single.alipayPage", "comm.pay.multiPay.alipayApp", "comm.pay.multiPay.alipayWap",
    "comm.pay.multiPay.alipayPage", "pay.single.wechatJsapi", "comm.pay.multiPay.wechatJsapi", "pay.single.wechatApp",
    "comm.pay.multiPay.wechatApp", "pay.single.wechatH5", "pay.refund.detail", "pay.reconcile.run",
    "pay.reconcile.detail"};

void PrintServiceBanners() {
  for (const auto subject : kServiceSubjects) ConsoleFormat(subject);
}

std::vector<comm::NatsMsgReplyer> RegistryReplyers(const pay::DepsPtr& deps,
                                                   std::shared_ptr<reconcile::RunObserver> reconciled) {
  const StrategyPicker pick = PayModOn(deps);
  auto method = [&](const PaymentMethod& m) { return [&deps, &m] { return MethodReplyer(m, deps); }; };
  // Every service, one line each, in the order their banners come out; a
  // payment method is its row of bus/payment_methods.hpp.
  const std::function<comm::NatsMsgReplyer()> services[] = {
      method(kMultiQr),
      method(kSingleQr),
      [&] { return MultiPay::Refund(pick, deps); },
      [&] { return MultiPay::RefundQuery(pick, deps); },
      [&] { return SinglePay::Refund(pick, deps); },
      [&] { return SinglePay::RefundQuery(pick, deps); },
      [&] { return PayPointList(deps); },
      [&] { return PayPointDetail(deps); },
      [&] { return GetPointAmount(deps); },
      [&] { return PayOrderCreate(deps); },
      [&] { return PayOrderDetail(deps); },
      [&] { return PaymentDetail(deps); },
      method(kAlipayApp),
      method(kAlipayWap),
      method(kAlipayPage),
      method(kMultiAlipayApp),
      method(kMultiAlipayWap),
      method(kMultiAlipayPage),
      method(kWechatJsapi),
      method(kMultiWechatJsapi),
      method(kWechatApp),
      method(kMultiWechatApp),
      method(kWechatH5),
      [&] { return RefundDetail(deps); },
      [&] { return ReconcileRun(deps, reconciled); },
      [&] { return ReconcileDetail(deps); },
  };
  std::vector<comm::NatsMsgReplyer> out;
  for (const auto& make : services) out.push_back(make());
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
                                                             std::vector<comm::NatsMsgReplyer> replyers,
                                                             comm::BusOptions options) {
  if (nats.MaxInFlight > 0) options.MaxInFlight = static_cast<std::size_t>(nats.MaxInFlight);
  auto bus = comm::NewNatsBus2(nats.Url, nats.MaxReconnect, nats.ReconnDelaySecond, std::move(watchers),
                               std::move(replyers), std::move(options));
  if (!bus) return std::unexpected(bus.error());
  (*bus)->SetStreamOptions(comm::StreamOptions{nats.StreamReplicas});
  if (nats.RequestCapSecond > 0) (*bus)->SetRequestCap(std::chrono::seconds(nats.RequestCapSecond));
  (*bus)->SetStreamDuplicates(DuplicateWindow(nats));
  return std::shared_ptr<comm::NatsBus>(std::move(*bus));
}

utils::Result<std::shared_ptr<comm::NatsBus>> NewNatsBus(const pay::DepsPtr& deps,
                                                         std::shared_ptr<reconcile::RunObserver> reconciled) {
  PrintServiceBanners();
  auto watchers = RegistryWatchers(deps);
  auto replyers = RegistryReplyers(deps, std::move(reconciled));
  return ConnectNatsBus(deps->Conf->Nats, std::move(watchers), std::move(replyers));
}

void AddRegistry(comm::NatsBus& bus, const pay::DepsPtr& deps, std::shared_ptr<reconcile::RunObserver> reconciled) {
  bus.AddStreamWacher(RegistryWatchers(deps));
  bus.AddReplyers(RegistryReplyers(deps, std::move(reconciled)));
}

}  // namespace paysvc::bus
