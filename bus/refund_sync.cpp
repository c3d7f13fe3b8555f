/*
 * Runs a background task that in each round has the ledger republish its outbox, then leases due
 * refunds one by one and checks them. A check asks the provider through QueryRefund, lets the
 * ledger apply the answer and sets the next check at a growing distance. The failed refund of a
 * second payment is asked for again instead of queried. The mutex and condition variable serve
 * only the pause between rounds; the work itself is shared out through the leases.
 */
#include "bus/refund_sync.hpp"

#include <algorithm>

#include "bus/multi_ali_pay.hpp"
#include "bus/multi_wechat_pay.hpp"
#include "bus/pay_inf.hpp"
#include "bus/payment_sync.hpp"
#include "bus/refund_payment.hpp"
#include "log/logger.hpp"
#include "pay/pay.hpp"

namespace paysvc::bus {
namespace {

using namespace std::chrono_literals;
using ledger::Clock;

// One context bounds the seller lookup and the provider query together, at half of the 60 s lease,
// so both should be over before another instance may take the refund.
constexpr auto kCallTimeout = 30s;
constexpr auto kOutboxGrace = 10s;
// A refund still requested this long after it was asked for never reached
// its provider when the provider does not know it.
constexpr auto kLostAfter = RefundSync::kLease;

const char* ProviderName(int32_t pay_mode) { return pay_mode == ALIPAY ? "alipay" : "wechat pay"; }
const char* ModeName(int32_t mode) { return mode == MULTI ? "multi-merchant" : "single-merchant"; }

utils::Error NoClient(const model::Refund& r) {
  return utils::Error{std::string("no ") + ModeName(r.Mode.value_or(SINGLE)) + " " +
                      ProviderName(r.PayMode.value_or(ALIPAY)) + " client"};
}

}  // namespace

// A refund the provider does not know comes back as a success with kRefused, not as an error. The
// caller has to weigh that against the refund's state and age, as Check does.
utils::Result<pay::wechatpay::RefundReported> QueryRefund(const pay::Deps& deps, const model::Refund& r) {
  const pay::Provider* account = deps.Clients.Find(r.PayMode.value_or(ALIPAY), r.Mode.value_or(SINGLE));
  if (account == nullptr || !account->Built()) return std::unexpected(NoClient(r));
  const Context ctx = Context::WithTimeout(kCallTimeout);
  pay::RefundRequest req;
  req.Id = r.Id;
  req.OutTradeNo = r.OutTradeNo;
  std::optional<pay::SubMerchant> seller;
  if (r.Mode.value_or(SINGLE) == MULTI && account->RefundsActForSeller()) {
    auto found = FindSubMerchant(ctx, deps, r.SellerKey);
    if (!found) return std::unexpected(found.error());
    seller = std::move(*found);
    // req holds a pointer into seller, which is therefore declared outside this block: it must
    // outlive the RefundQuery call.
    req.Seller = &*seller;
  }
  auto queried = account->RefundQuery(ctx, req);
  pay::wechatpay::RefundReported out;
  out.Facts.Id = r.Id;
  if (!queried) {
    // The provider does not know it: it never took this one.
    if (!queried.error().refusal || queried.error().refusal->kind != utils::Refusal::Kind::kNotFound) {
      return std::unexpected(queried.error());
    }
    out.Outcome = ledger::RefundReport::kRefused;
    return out;
  }
  // An answer with an unread part is an error as a whole, so its outcome and facts are not
  // applied.
  if (!queried->Unread.empty()) return utils::Fail(queried->Unread);
  out.Outcome = queried->Outcome;
  out.Facts = std::move(queried->Facts);
  return out;
}

// ledger_ is built from *deps_, so deps_ must stay declared before it. The task starts in the
// body, when the members it uses are ready.
RefundSync::RefundSync(pay::DepsPtr deps)
    : deps_(std::move(deps)), ledger_(pay::RefundLedgerOf(*deps_)), routes_(EnabledRoutes(deps_->Clients)) {
  worker_ = utils::TaskThread("refund-sync", [this](std::stop_token stop) { Run(stop); });
}

RefundSync::~RefundSync() {
  worker_.RequestStop();
  cv_.notify_all();
}

bool RefundSync::Stop(std::chrono::steady_clock::time_point deadline) {
  worker_.RequestStop();
  cv_.notify_all();
  return worker_.Stop(deadline);
}

void RefundSync::Run(std::stop_token stop) {
  if (ledger_.HasStore()) {
    // Once per start: an index that exists as asked is left as it is.
    auto notes = ledger_.EnsureIndexes();
    // Failing to make the indexes is logged and the rounds start all the same.
    if (!notes) {
      log::Errorf("refund sync: the refunds' indexes: %v", notes.error());
    } else {
      for (const auto& note : *notes) log::Info("refund sync: " + note);
    }
  }
  // At least one second, since a configured 0 would make the loop run without a pause.
  const auto scan = std::chrono::seconds(std::max<int64_t>(ledger_.Sync().ScanSecond, 1));
  while (!stop.stop_requested()) {
    Scan();
    std::unique_lock lock(mu_);
    // The predicate is constantly false, so a bare wake-up does not start a round early: the wait
    // ends when the interval is over or a stop is requested.
    cv_.wait_for(lock, stop, scan, [] { return false; });
  }
}

int RefundSync::Scan() {
  const int64_t batch = std::max<int64_t>(ledger_.Sync().BatchSize, 1);
  if (auto r = ledger_.Republish(Clock::now(), kOutboxGrace, batch); !r) log::Errorf("refund sync: outbox: %v", r.error());
  int taken = 0;
  // Leasing one at a time with a fresh now starts each lease just before its own check. Leased as
  // a batch, the last refunds could lose theirs while waiting.
  while (taken < batch) {
    const auto now = Clock::now();
    auto r = ledger_.Lease(routes_, now, now + kLease);
    if (!r) {
      log::Errorf("refund sync: %v", r.error());
      break;
    }
    if (!*r) break;
    // Counted before the check, so a refund whose check fails uses up its place in the batch too.
    ++taken;
    Check(**r, now);
  }
  return taken;
}

// With a backoff of 60 s and a maximum of 1000 s, the waits for 0, 1 and 4 earlier checks are 60,
// 120 and 960 s; for 5 the doubling gives 1920 and the cap 1000. The loop stops once the maximum
// is reached, so wait does not keep growing with the number of checks.
Clock::time_point RefundSync::NextCheck(const model::Refund& r, Clock::time_point now) const {
  const auto& s = ledger_.Sync();
  const int checks = std::clamp(r.Checks.value_or(0), 0, 30);
  const auto longest = std::chrono::seconds(std::max<int64_t>(s.MaxBackoffSecond, 1));
  auto wait = std::chrono::seconds(std::max<int64_t>(s.BackoffSecond, 1));
  for (int i = 0; i < checks && wait < longest; ++i) wait *= 2;
  return now + std::min(wait, longest);
}

// Both paths end in Checked, whether the provider answered or not, so a refund that keeps failing
// is put off further each time.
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
    // A failed recovery is only logged; the provider is still asked below.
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
      // With the limit at 60 s, a requested refund made 20 s ago becomes kUnknown here, while one
      // made 90 s ago stays kRefused. One in any other state becomes kUnknown whatever its age.
      report = ledger::RefundReport::kUnknown;
    }
    // QueryRefund replaces its facts with the provider's, id included, so the record's own id is
    // set again before the ledger looks at them.
    answer->Facts.Id = r.Id;
    if (auto applied = ledger_.Apply(answer->Facts, report); !applied) {
      log::Errorf("refund sync: %s: %v", r.Id, applied.error());
    }
  }
  if (auto c = ledger_.Checked(r, now, NextCheck(r, now)); !c) log::Errorf("refund sync: %s: %v", r.Id, c.error());
}

std::unique_ptr<RefundSync> StartRefundSync(pay::DepsPtr deps) {
  // Null means the sync is switched off. Otherwise the caller must keep the object, as destroying
  // it stops the task.
  if (!deps->Conf->Sync.Enabled) return nullptr;
  return std::make_unique<RefundSync>(std::move(deps));
}

}  // namespace paysvc::bus
