#include "bus/payment_sync.hpp"

#include <algorithm>

#include "bus/multi_ali_pay.hpp"
#include "bus/pay_inf.hpp"
#include "log/logger.hpp"
#include "pay/alipay/errors.hpp"
#include "pay/alipay/report.hpp"
#include "pay/wechatpay/report.hpp"
#include "pay/pay.hpp"
#include "utils/thread_name.hpp"

namespace paysvc::bus {
namespace {

using namespace std::chrono_literals;
using ledger::Clock;

// A provider call of the sync never waits longer than this.
constexpr auto kCallTimeout = 30s;
// An outbox entry older than this was left behind by its mover.
constexpr auto kOutboxGrace = 10s;
constexpr std::string_view kAlipayNoTrade = "ACQ.TRADE_NOT_EXIST";
constexpr int kWechatNoOrder = 404;

const char* ProviderName(int32_t pay_mode) { return pay_mode == ALIPAY ? "alipay" : "wechat pay"; }
const char* ModeName(int32_t mode) { return mode == MULTI ? "multi-merchant" : "single-merchant"; }

Context CallContext() { return Context::WithTimeout(kCallTimeout); }

// The sub-merchant of a multi-merchant payment.
utils::Result<model::MultiSeller> SellerOf(const pay::Deps& deps, const model::Payment& p) {
  auto seller = FindMultiSeller(CallContext(), deps, p.SellerKey);
  if (!seller) return std::unexpected(seller.error());
  if (!*seller) return utils::Fail(SellerNotConnected(p.SellerKey));
  return std::move(**seller);
}

utils::Result<pay::alipay::CallOptions> AlipayOptions(const pay::Deps& deps, const model::Payment& p) {
  pay::alipay::CallOptions o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout);
  if (p.Mode.value_or(SINGLE) == MULTI) {
    // The trade is the sub-merchant's: only its authorization can see it.
    auto seller = SellerOf(deps, p);
    if (!seller) return std::unexpected(seller.error());
    o.app_auth_token = seller->AlipayAuthToken;
  }
  return o;
}

bool AlipayNoTrade(const utils::Error& e) {
  auto biz = pay::alipay::AsBizError(e);
  return biz && biz->SubCode == kAlipayNoTrade;
}

std::shared_ptr<const pay::alipay::Client> AlipayClientOf(const pay::Deps& deps, const model::Payment& p) {
  return p.Mode.value_or(SINGLE) == MULTI ? deps.Clients.MultiAlipayClient : deps.Clients.SingleAlipayClient;
}
std::shared_ptr<const pay::wechatpay::Client> WechatClientOf(const pay::Deps& deps, const model::Payment& p) {
  return p.Mode.value_or(SINGLE) == MULTI ? deps.Clients.MultiWechatpayClient : deps.Clients.SingleWechatpayClient;
}

utils::Error NoClient(const model::Payment& p) {
  return utils::Error{std::string("no ") + ModeName(p.Mode.value_or(SINGLE)) + " " +
                      ProviderName(p.PayMode.value_or(ALIPAY)) + " client"};
}

// One Alipay call about the payment's trade, through its account's client.
template <class Rsp>
utils::Result<Rsp> CallAlipay(const pay::Deps& deps, const model::Payment& p,
                              utils::Result<Rsp> (pay::alipay::Client::*op)(const pay::alipay::BodyMap&,
                                                                            const pay::alipay::CallOptions&) const) {
  const auto client = AlipayClientOf(deps, p);
  if (!client) return std::unexpected(NoClient(p));
  auto opts = AlipayOptions(deps, p);
  if (!opts) return std::unexpected(opts.error());
  pay::alipay::BodyMap bm;
  bm.Set("out_trade_no", p.Id);
  return ((*client).*op)(bm, *opts);
}

utils::Result<TradeAnswer> QueryAlipay(const pay::Deps& deps, const model::Payment& p) {
  auto rsp = CallAlipay(deps, p, &pay::alipay::Client::TradeQuery);
  if (!rsp) {
    // A pre-created trade exists at Alipay only once the buyer has scanned it.
    if (AlipayNoTrade(rsp.error())) return TradeAnswer{};
    return std::unexpected(rsp.error());
  }
  const ledger::Reported r = pay::alipay::QueryReport(*rsp);
  return TradeAnswer{r.Outcome, rsp->TradeNo, r.Facts};
}

utils::Result<bool> CloseAlipay(const pay::Deps& deps, const model::Payment& p) {
  auto rsp = CallAlipay(deps, p, &pay::alipay::Client::TradeClose);
  if (rsp) return true;
  // Never scanned: nobody can pay it any more once it has expired.
  if (AlipayNoTrade(rsp.error())) return true;
  if (pay::alipay::IsBizError(rsp.error())) return false;
  return std::unexpected(rsp.error());
}

// One WeChat Pay call about the payment's order: the direct form for the
// single-merchant account, the partner form with the sub-merchant's id.
template <class Direct, class Partner>
utils::Result<pay::wechatpay::Answer> CallWechat(const pay::Deps& deps, const model::Payment& p, Direct direct,
                                                 Partner partner) {
  const auto client = WechatClientOf(deps, p);
  if (!client) return std::unexpected(NoClient(p));
  const pay::wechatpay::CallOptions opts{std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout)};
  if (p.Mode.value_or(SINGLE) != MULTI) return direct(*client, opts);
  auto seller = SellerOf(deps, p);
  if (!seller) return std::unexpected(seller.error());
  return partner(*client, seller->WechatSellerId, opts);
}

utils::Result<TradeAnswer> QueryWechat(const pay::Deps& deps, const model::Payment& p) {
  using pay::wechatpay::CallOptions;
  using pay::wechatpay::Client;
  auto answer = CallWechat(
      deps, p, [&](const Client& c, const CallOptions& o) { return c.QueryOrderByOutTradeNo(p.Id, o); },
      [&](const Client& c, const std::string& sub, const CallOptions& o) {
        return c.PartnerQueryOrderByOutTradeNo(p.Id, sub, o);
      });
  if (!answer) return std::unexpected(answer.error());
  if (answer->Code == kWechatNoOrder) return TradeAnswer{};
  if (answer->Code != 0) return utils::Fail(answer->Error);
  auto r = pay::wechatpay::TransactionReport(answer->Response);
  if (!r) return std::unexpected(r.error());
  return TradeAnswer{r->Outcome, r->Facts.TradeNo, r->Facts};
}

utils::Result<bool> CloseWechat(const pay::Deps& deps, const model::Payment& p) {
  using pay::wechatpay::CallOptions;
  using pay::wechatpay::Client;
  auto answer = CallWechat(
      deps, p, [&](const Client& c, const CallOptions& o) { return c.TransactionCloseOrder(p.Id, o); },
      [&](const Client& c, const std::string& sub, const CallOptions& o) {
        return c.PartnerCloseOrder(p.Id, pay::wechatpay::BodyMap{{"sub_mchid", sub}}, o);
      });
  if (!answer) return std::unexpected(answer.error());
  return answer->Code == 0 || answer->Code == kWechatNoOrder;
}

ledger::Trade TradeOf(const model::Payment& p, const TradeAnswer& a) {
  ledger::Trade t = a.Facts;
  t.Project = p.Project;
  t.OrderId = p.OrderId;
  t.PayMode = p.PayMode.value_or(ALIPAY);
  t.Mode = p.Mode.value_or(SINGLE);
  t.OutTradeNo = p.Id;
  t.TradeNo = a.TradeNo.empty() ? p.TradeNo : a.TradeNo;
  return t;
}

}  // namespace

utils::Result<TradeAnswer> QueryTrade(const pay::Deps& deps, const model::Payment& p) {
  return p.PayMode.value_or(ALIPAY) == ALIPAY ? QueryAlipay(deps, p) : QueryWechat(deps, p);
}

utils::Result<bool> CloseTrade(const pay::Deps& deps, const model::Payment& p) {
  return p.PayMode.value_or(ALIPAY) == ALIPAY ? CloseAlipay(deps, p) : CloseWechat(deps, p);
}

std::vector<ledger::Route> EnabledRoutes(const pay::Pay& clients) {
  std::vector<ledger::Route> routes;
  if (clients.SingleAlipayClient) routes.emplace_back(ALIPAY, SINGLE);
  if (clients.SingleWechatpayClient) routes.emplace_back(WECHATPAY, SINGLE);
  if (clients.MultiAlipayClient) routes.emplace_back(ALIPAY, MULTI);
  if (clients.MultiWechatpayClient) routes.emplace_back(WECHATPAY, MULTI);
  return routes;
}

PaymentSync::PaymentSync(pay::DepsPtr deps)
    : deps_(std::move(deps)), ledger_(pay::LedgerOf(*deps_)), routes_(EnabledRoutes(deps_->Clients)) {
  for (int32_t mode : {SINGLE, MULTI}) {
    for (int32_t pay_mode : {ALIPAY, WECHATPAY}) {
      if (std::find(routes_.begin(), routes_.end(), ledger::Route{pay_mode, mode}) == routes_.end()) {
        log::Info(std::string("payment sync: the ") + ModeName(mode) + " " + ProviderName(pay_mode) +
                  " client is not built; its payments are left alone");
      }
    }
  }
  worker_ = std::jthread([this](std::stop_token stop) {
    utils::NameThread("sync");
    Run(stop);
  });
}

PaymentSync::~PaymentSync() {
  worker_.request_stop();
  cv_.notify_all();
}

void PaymentSync::Run(std::stop_token stop) {
  const auto scan = std::chrono::seconds(std::max<int64_t>(ledger_.Sync().ScanSecond, 1));
  while (!stop.stop_requested()) {
    Scan();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, scan, [] { return false; });
  }
}

int PaymentSync::Scan() {
  // Events whose mover never cleared them (a crash, a lost bus) go out again
  // under their own message ids.
  if (auto r = ledger_.Republish(Clock::now(), kOutboxGrace, std::max<int64_t>(ledger_.Sync().BatchSize, 1)); !r) {
    log::Errorf("payment sync: outbox: %v", r.error());
  }
  int taken = 0;
  const int64_t batch = std::max<int64_t>(ledger_.Sync().BatchSize, 1);
  while (taken < batch) {
    const auto now = Clock::now();
    auto p = ledger_.Lease(routes_, now, now + kLease);
    if (!p) {
      log::Errorf("payment sync: %v", p.error());
      break;
    }
    if (!*p) break;
    ++taken;
    Check(**p, now);
  }
  return taken;
}

Clock::time_point PaymentSync::NextCheck(const model::Payment& p, Clock::time_point now) const {
  const auto& s = ledger_.Sync();
  const int checks = std::clamp(p.Checks.value_or(0), 0, 30);
  const auto longest = std::chrono::seconds(std::max<int64_t>(s.MaxBackoffSecond, 1));
  auto wait = std::chrono::seconds(std::max<int64_t>(s.BackoffSecond, 1));
  for (int i = 0; i < checks && wait < longest; ++i) wait *= 2;
  wait = std::min(wait, longest);
  // The close comes on time even when the backoff has grown past it.
  const auto close_at = p.ExpireTime.TimePoint() + std::chrono::seconds(s.ExpiryMarginSecond);
  if (now < close_at) return std::min(now + wait, close_at);
  return now + wait;
}

void PaymentSync::Check(const model::Payment& p, Clock::time_point now) {
  auto apply = [&](const TradeAnswer& a) {
    if (auto r = ledger_.Apply(TradeOf(p, a), a.Report); !r) log::Errorf("payment sync: %s: %v", p.Id, r.error());
  };
  auto answer = QueryTrade(*deps_, p);
  if (!answer) {
    log::Errorf("payment sync: %s: %v", p.Id, answer.error());
  } else if (answer->Report != ledger::Report::kUnpaid) {
    apply(*answer);
  } else if (now >= p.ExpireTime.TimePoint() + std::chrono::seconds(ledger_.Sync().ExpiryMarginSecond)) {
    auto closed = CloseTrade(*deps_, p);
    if (!closed) log::Errorf("payment sync: %s: %v", p.Id, closed.error());
    // A trade paid in the last moment refuses the close; what it became is
    // what the provider says now.
    auto after = QueryTrade(*deps_, p);
    if (after && after->Report == ledger::Report::kPaid) {
      apply(*after);
    } else if (closed && *closed) {
      apply(TradeAnswer{ledger::Report::kClosed, after ? after->TradeNo : std::string(), {}});
    } else if (after && after->Report != ledger::Report::kUnpaid) {
      apply(*after);
    }
  }
  if (auto r = ledger_.Checked(p, now, NextCheck(p, now)); !r) log::Errorf("payment sync: %s: %v", p.Id, r.error());
}

std::unique_ptr<PaymentSync> StartPaymentSync(pay::DepsPtr deps) {
  if (!deps->Conf->Sync.Enabled) {
    log::Info("payment sync: disabled");
    return nullptr;
  }
  return std::make_unique<PaymentSync>(std::move(deps));
}

}  // namespace paysvc::bus
