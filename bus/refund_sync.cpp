#include "bus/refund_sync.hpp"

#include <algorithm>

#include "bus/multi_ali_pay.hpp"
#include "bus/multi_wechat_pay.hpp"
#include "bus/pay_inf.hpp"
#include "bus/payment_sync.hpp"
#include "bus/refund_payment.hpp"
#include "log/logger.hpp"
#include "pay/alipay/errors.hpp"
#include "pay/alipay/report.hpp"
#include "pay/pay.hpp"

namespace paysvc::bus {
namespace {

using namespace std::chrono_literals;
using ledger::Clock;

constexpr auto kCallTimeout = 30s;
constexpr auto kOutboxGrace = 10s;
constexpr int kWechatNotFound = 404;
// A refund still requested this long after it was asked for never reached
// its provider when the provider does not know it.
constexpr auto kLostAfter = RefundSync::kLease;

const char* ProviderName(int32_t pay_mode) { return pay_mode == ALIPAY ? "alipay" : "wechat pay"; }
const char* ModeName(int32_t mode) { return mode == MULTI ? "multi-merchant" : "single-merchant"; }

utils::Result<model::MultiSeller> SellerOf(const pay::Deps& deps, const model::Refund& r) {
  auto seller = FindMultiSeller(Context::WithTimeout(kCallTimeout), deps, r.SellerKey);
  if (!seller) return std::unexpected(seller.error());
  if (!*seller) return utils::Fail(SellerNotConnected(r.SellerKey));
  return std::move(**seller);
}

utils::Error NoClient(const model::Refund& r) {
  return utils::Error{std::string("no ") + ModeName(r.Mode.value_or(SINGLE)) + " " +
                      ProviderName(r.PayMode.value_or(ALIPAY)) + " client"};
}

utils::Result<pay::wechatpay::RefundReported> QueryAlipayRefund(const pay::Deps& deps, const model::Refund& r) {
  const bool multi = r.Mode.value_or(SINGLE) == MULTI;
  const auto client = multi ? deps.Clients.MultiAlipayClient : deps.Clients.SingleAlipayClient;
  if (!client) return std::unexpected(NoClient(r));
  pay::alipay::CallOptions o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout);
  if (multi) {
    // The trade is the sub-merchant's: only its authorization can see it.
    auto seller = SellerOf(deps, r);
    if (!seller) return std::unexpected(seller.error());
    o.app_auth_token = seller->AlipayAuthToken;
  }
  pay::alipay::BodyMap bm;
  bm.Set("out_trade_no", r.OutTradeNo).Set("out_request_no", r.Id);
  auto rsp = client->TradeFastPayRefundQuery(bm, o);
  if (!rsp) return std::unexpected(rsp.error());
  pay::wechatpay::RefundReported out;
  out.Facts.Id = r.Id;
  out.Outcome = ledger::AlipayRefundStatus(rsp->RefundStatus);
  // An answer that shows no refund: Alipay never took this one.
  if (rsp->OutRequestNo.empty() && rsp->RefundStatus.empty()) out.Outcome = ledger::RefundReport::kRefused;
  if (auto fen = pay::alipay::YuanTextFen(rsp->RefundAmount); fen && out.Outcome == ledger::RefundReport::kSuccess) {
    out.Facts.AmountFen = *fen;
  }
  return out;
}

utils::Result<pay::wechatpay::RefundReported> QueryWechatRefund(const pay::Deps& deps, const model::Refund& r) {
  const bool multi = r.Mode.value_or(SINGLE) == MULTI;
  const auto client = multi ? deps.Clients.MultiWechatpayClient : deps.Clients.SingleWechatpayClient;
  if (!client) return std::unexpected(NoClient(r));
  pay::wechatpay::QueryParams query;
  if (multi) {
    // The sub-merchant the refund was asked under, as the refund call names it.
    auto settings = MultiPaySettings(deps);
    if (!settings) return std::unexpected(settings.error());
    query.emplace_back("sub_mchid", settings->WechatPay.SubMchId);
  }
  const pay::wechatpay::CallOptions opts{std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout)};
  auto answer = client->RefundQuery(r.Id, query, opts);
  if (!answer) return std::unexpected(answer.error());
  if (answer->Code == kWechatNotFound) {
    pay::wechatpay::RefundReported out;
    out.Facts.Id = r.Id;
    out.Outcome = ledger::RefundReport::kRefused;
    return out;
  }
  if (answer->Code != 0) return utils::Fail(answer->Error);
  auto rep = pay::wechatpay::RefundReport(answer->Response);
  if (!rep) return std::unexpected(rep.error());
  if (!*rep) return utils::Fail("the refund query's answer names no refund");
  return std::move(**rep);
}

}  // namespace

utils::Result<pay::wechatpay::RefundReported> QueryRefund(const pay::Deps& deps, const model::Refund& r) {
  return r.PayMode.value_or(ALIPAY) == ALIPAY ? QueryAlipayRefund(deps, r) : QueryWechatRefund(deps, r);
}

RefundSync::RefundSync(pay::DepsPtr deps)
    : deps_(std::move(deps)), ledger_(pay::RefundLedgerOf(*deps_)), routes_(EnabledRoutes(deps_->Clients)) {
  worker_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

RefundSync::~RefundSync() {
  worker_.request_stop();
  cv_.notify_all();
}

void RefundSync::Run(std::stop_token stop) {
  if (ledger_.HasStore()) {
    // Once per start: an index that exists as asked is left as it is.
    auto notes = ledger_.EnsureIndexes();
    if (!notes) {
      log::Errorf("refund sync: the refunds' indexes: %v", notes.error());
    } else {
      for (const auto& note : *notes) log::Info("refund sync: " + note);
    }
  }
  const auto scan = std::chrono::seconds(std::max<int64_t>(ledger_.Sync().ScanSecond, 1));
  while (!stop.stop_requested()) {
    Scan();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, scan, [] { return false; });
  }
}

int RefundSync::Scan() {
  const int64_t batch = std::max<int64_t>(ledger_.Sync().BatchSize, 1);
  if (auto r = ledger_.Republish(Clock::now(), kOutboxGrace, batch); !r) log::Errorf("refund sync: outbox: %v", r.error());
  int taken = 0;
  while (taken < batch) {
    const auto now = Clock::now();
    auto r = ledger_.Lease(routes_, now, now + kLease);
    if (!r) {
      log::Errorf("refund sync: %v", r.error());
      break;
    }
    if (!*r) break;
    ++taken;
    Check(**r, now);
  }
  return taken;
}

Clock::time_point RefundSync::NextCheck(const model::Refund& r, Clock::time_point now) const {
  const auto& s = ledger_.Sync();
  const int checks = std::clamp(r.Checks.value_or(0), 0, 30);
  const auto longest = std::chrono::seconds(std::max<int64_t>(s.MaxBackoffSecond, 1));
  auto wait = std::chrono::seconds(std::max<int64_t>(s.BackoffSecond, 1));
  for (int i = 0; i < checks && wait < longest; ++i) wait *= 2;
  return now + std::min(wait, longest);
}

void RefundSync::Check(const model::Refund& leased, Clock::time_point now) {
  model::Refund r = leased;
  if (r.Second.value_or(0) == 1 && r.State == ledger::RefundStateName(ledger::RefundState::kFailed)) {
    // The same refund number: a provider that made it the first time makes
    // no second one.
    auto again = RetrySecondPaymentRefund(deps_, r);
    if (!again) {
      log::Errorf("refund sync: %s: the second payment's refund is refused again: %v", r.Id, again.error());
    } else {
      log::Info("refund sync: " + r.Id + ": the second payment's refund asked again");
    }
    if (auto c = ledger_.Checked(r, now, NextCheck(r, now)); !c) log::Errorf("refund sync: %s: %v", r.Id, c.error());
    return;
  }
  // Its request may have ended between its record and its hold on the payment.
  if (r.State == ledger::RefundStateName(ledger::RefundState::kRequested) && r.Held.value_or(0) != 1) {
    if (auto ok = ledger_.Recover(r, false); !ok) log::Errorf("refund sync: %s: %v", r.Id, ok.error());
  }
  auto answer = QueryRefund(*deps_, r);
  if (!answer) {
    log::Errorf("refund sync: %s: %v", r.Id, answer.error());
  } else {
    ledger::RefundReport report = answer->Outcome;
    // Not known at the provider: only a refund whose call has long ended
    // never reached it; a processing one the provider took is not undone.
    if (report == ledger::RefundReport::kRefused &&
        (r.State != ledger::RefundStateName(ledger::RefundState::kRequested) ||
         now - r.CreateTime.TimePoint() < kLostAfter)) {
      report = ledger::RefundReport::kUnknown;
    }
    answer->Facts.Id = r.Id;
    if (auto applied = ledger_.Apply(answer->Facts, report); !applied) {
      log::Errorf("refund sync: %s: %v", r.Id, applied.error());
    }
  }
  if (auto c = ledger_.Checked(r, now, NextCheck(r, now)); !c) log::Errorf("refund sync: %s: %v", r.Id, c.error());
}

std::unique_ptr<RefundSync> StartRefundSync(pay::DepsPtr deps) {
  if (!deps->Conf->Sync.Enabled) return nullptr;
  return std::make_unique<RefundSync>(std::move(deps));
}

}  // namespace paysvc::bus
