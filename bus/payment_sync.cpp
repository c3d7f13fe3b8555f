#include "bus/payment_sync.hpp"

#include <algorithm>

#include "bus/multi_ali_pay.hpp"
#include "bus/pay_inf.hpp"
#include "db/store_clock.hpp"
#include "log/logger.hpp"
#include "pay/pay.hpp"

namespace paysvc::bus {
namespace {

using namespace std::chrono_literals;
using ledger::Clock;

// An outbox entry older than this was left behind by its mover.
constexpr auto kOutboxGrace = 10s;

const char* ProviderName(int32_t pay_mode) { return pay_mode == ALIPAY ? "alipay" : "wechat pay"; }
const char* ModeName(int32_t mode) { return mode == MULTI ? "multi-merchant" : "single-merchant"; }

// ctx bounded by the longest a call of the sync waits.
Context Bounded(const Context& ctx) {
  return Context(ctx.StopToken(), Context::Clock::now() + ctx.RemainingAtMost(
                                                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  kSyncCallTimeout)));
}

utils::Error NoClient(const model::Payment& p) {
  return utils::Error{std::string("no ") + ModeName(p.Mode.value_or(SINGLE)) + " " +
                      ProviderName(p.PayMode.value_or(ALIPAY)) + " client"};
}

bool NotFound(const utils::Error& e) { return e.refusal && e.refusal->kind == utils::Refusal::Kind::kNotFound; }

// One call about the payment's trade through its account, for the
// sub-merchant of a multi-merchant payment, whose authorization alone can see it.
template <class Call>
auto OnTrade(const Context& ctx, const pay::Deps& deps, const model::Payment& p, Call call)
    -> decltype(call(std::declval<const pay::Provider&>(), pay::TradeRef{})) {
  const pay::Provider* account = deps.Clients.Find(p.PayMode.value_or(ALIPAY), p.Mode.value_or(SINGLE));
  if (account == nullptr || !account->Built()) return std::unexpected(NoClient(p));
  pay::TradeRef t{p.Id, nullptr};
  std::optional<pay::SubMerchant> seller;
  if (p.Mode.value_or(SINGLE) == MULTI) {
    auto found = FindSubMerchant(ctx, deps, p.SellerKey);
    if (!found) return std::unexpected(found.error());
    seller = std::move(*found);
    t.Seller = &*seller;
  }
  return call(*account, t);
}

// What a close call found: the trade closed, a trade the provider does not
// know, or a close it refused (the trade is no longer unpaid: it may have
// been paid meanwhile).
enum class Close { kClosed, kNoTrade, kRefused };

utils::Result<Close> CloseAt(const Context& ctx, const pay::Deps& deps, const model::Payment& p) {
  auto closed = OnTrade(ctx, deps, p, [&](const pay::Provider& account, const pay::TradeRef& t) {
    return account.Close(Bounded(ctx), t);
  });
  if (closed) return Close::kClosed;
  if (NotFound(closed.error())) return Close::kNoTrade;
  // ACQ.TRADE_STATUS_ERROR, ORDERPAID or another refusal: the query after it tells.
  if (closed.error().refusal) return Close::kRefused;
  return std::unexpected(closed.error());
}

}  // namespace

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

model::Payment AttemptView(const model::Payment& p, size_t attempt) {
  if (attempt >= p.Attempts.size() || !p.Attempts[attempt]) return p;
  const model::PaymentAttempt& a = *p.Attempts[attempt];
  model::Payment v = p;
  v.PayMode = a.PayMode;
  v.Mode = a.Mode;
  v.SellerKey = a.SellerKey;
  v.Amount = a.Amount;
  v.TradeNo = a.TradeNo;
  v.State = a.State;
  v.ExpireTime = a.ExpireTime;
  v.PaidTime = a.PaidTime;
  v.AppId = a.AppId;
  v.MchId = a.MchId;
  v.SubMerchant = a.SubMerchant;
  v.Attempts.clear();
  return v;
}

utils::Result<TradeAnswer> CloseAttempt(const CallContext& call, const pay::Deps& deps, const model::Payment& p,
                                        size_t attempt, bool expired) {
  const model::Payment view = AttemptView(p, attempt);
  auto ctx = call();
  if (!ctx) return utils::Fail("no time left for the close");
  auto closed = CloseAt(*ctx, deps, view);
  // A trade paid in the last moment refuses the close; what it became is
  // what the provider says now.
  if (!(ctx = call())) return utils::Fail("no time left for the query after the close");
  auto after = QueryTrade(*ctx, deps, view);
  if (after && after->Report == ledger::Report::kPaid) return *after;
  // A trade the provider does not know (an Alipay QR code nobody scanned,
  // an order whose creation has not reached its provider yet) cannot be
  // paid once it has expired; before that it still can be.
  if (closed && (*closed == Close::kClosed || (*closed == Close::kNoTrade && expired))) {
    return TradeAnswer{ledger::Report::kClosed, after ? after->TradeNo : std::string(), {}};
  }
  if (after && after->Report != ledger::Report::kUnpaid) return *after;
  if (!closed) return std::unexpected(closed.error());
  if (!after) return std::unexpected(after.error());
  return TradeAnswer{};
}

utils::Result<TradeAnswer> QueryTrade(const Context& ctx, const pay::Deps& deps, const model::Payment& p) {
  auto answer = OnTrade(ctx, deps, p, [&](const pay::Provider& account, const pay::TradeRef& t) {
    return account.Query(Bounded(ctx), t);
  });
  // A pre-created trade exists at the provider only once the buyer has scanned it.
  if (!answer && NotFound(answer.error())) return TradeAnswer{};
  return answer;
}

utils::Result<bool> CloseTrade(const Context& ctx, const pay::Deps& deps, const model::Payment& p) {
  auto closed = CloseAt(ctx, deps, p);
  if (!closed) return std::unexpected(closed.error());
  return *closed != Close::kRefused;
}

std::vector<ledger::Route> EnabledRoutes(const pay::Registry& accounts) {
  std::vector<ledger::Route> routes;
  for (const auto& e : accounts.Entries()) {
    if (e.Account->Built()) routes.emplace_back(e.Account->Key().PayMode, e.Account->Key().Mode);
  }
  return routes;
}

PaymentSync::PaymentSync(pay::DepsPtr deps, std::shared_ptr<ledger::SyncObserver> observer, LeaseTiming timing)
    : deps_(std::move(deps)),
      ledger_(pay::LedgerOf(*deps_)),
      routes_(EnabledRoutes(deps_->Clients)),
      observer_(std::move(observer)),
      timing_(timing) {
  for (int32_t mode : {SINGLE, MULTI}) {
    for (int32_t pay_mode : {ALIPAY, WECHATPAY}) {
      if (std::find(routes_.begin(), routes_.end(), ledger::Route{pay_mode, mode}) == routes_.end()) {
        log::Info(std::string("payment sync: the ") + ModeName(mode) + " " + ProviderName(pay_mode) +
                  " client is not built; its payments are left alone");
      }
    }
  }
  worker_ = utils::TaskThread("sync", [this](std::stop_token stop) { Run(stop); });
}

PaymentSync::~PaymentSync() {
  worker_.RequestStop();
  cv_.notify_all();
}

bool PaymentSync::Stop(std::chrono::steady_clock::time_point deadline) {
  worker_.RequestStop();
  cv_.notify_all();
  return worker_.Stop(deadline);
}

void PaymentSync::Run(std::stop_token stop) {
  if (ledger_.HasStore()) {
    // Once per start: an index that exists as asked is left as it is.
    auto notes = ledger_.EnsureIndexes();
    if (!notes) {
      log::Errorf("payment sync: the ledger's indexes: %v", notes.error());
    } else {
      for (const auto& note : *notes) log::Info("payment sync: " + note);
    }
  }
  const auto scan = std::chrono::seconds(std::max<int64_t>(ledger_.Sync().ScanSecond, 1));
  while (!stop.stop_requested()) {
    Round(false);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, scan, [] { return false; });
  }
}

std::optional<PaymentSync::ClockView> PaymentSync::ReadClock() {
  if (!deps_->Mongo) return std::nullopt;
  auto reading = db::ReadStoreClock(deps_->Mongo->Client);
  std::lock_guard lock(clock_mu_);
  if (!reading) {
    clock_problem_ = "the store's clock could not be read";
    log::Errorf("payment sync: %v", reading.error());
    return std::nullopt;
  }
  deps_->Mongo->Clock.Note(reading->Offset);
  const auto margin = std::chrono::seconds(std::max<int64_t>(ledger_.Sync().ClockMarginSecond, 0));
  ClockView v{reading->Offset, std::chrono::abs(reading->Offset) > margin};
  if (v.off) {
    // To the nearest second: the reading's round-trip correction leaves it a
    // few milliseconds either side of a whole-second step.
    const auto off_by = std::chrono::round<std::chrono::seconds>(std::chrono::abs(v.offset)).count();
    clock_problem_ = "this instance's clock is " + std::to_string(off_by) + " s " +
                     (v.offset.count() < 0 ? "ahead of" : "behind") + " the store's";
    if (!logged_off_) {
      log::Errorf("payment sync: %s (more than %d s): it closes no payment until they agree", clock_problem_,
                  margin.count());
    }
  } else {
    if (logged_off_) log::Info("payment sync: this instance's clock agrees with the store's again");
    clock_problem_.clear();
  }
  logged_off_ = v.off;
  if (observer_) observer_->ClockOff(v.off);
  return v;
}

utils::Result<void> PaymentSync::ClockAgrees() const {
  std::lock_guard lock(clock_mu_);
  if (!clock_problem_.empty()) return utils::Fail(clock_problem_);
  return utils::Ok();
}

int PaymentSync::Scan() { return Round(true); }

int PaymentSync::Round(bool look) {
  const auto clock = ReadClock();
  if (!clock) return 0;
  const auto store_now = [&] { return Clock::now() + clock->offset; };
  KeepRecords(store_now());
  // Events whose mover never cleared them (a crash, a lost bus) go out again
  // under their own message ids.
  if (auto r = ledger_.Republish(store_now(), kOutboxGrace, std::max<int64_t>(ledger_.Sync().BatchSize, 1)); !r) {
    log::Errorf("payment sync: outbox: %v", r.error());
  }
  // An instance whose clock is off takes none whose close is due: another
  // closes it on time.
  const auto close_margin = std::chrono::seconds(ledger_.Sync().ExpiryMarginSecond);
  const auto unclosable = [&](Clock::time_point now) {
    return clock->off ? std::optional<Clock::time_point>(now - close_margin) : std::nullopt;
  };
  const int64_t batch = std::max<int64_t>(ledger_.Sync().BatchSize, 1);
  std::vector<std::string> ids;
  {
    std::lock_guard lock(clock_mu_);
    const auto now = store_now();
    // The store is read only when the payments of the last look are all
    // taken and one may have fallen due since: a look reads every pending
    // payment where no index serves it.
    if (due_.empty() && (look || now >= next_look_)) {
      auto found = ledger_.LookDue(routes_, now, batch * kLookAhead, unclosable(now));
      if (!found) {
        log::Errorf("payment sync: %v", found.error());
        return 0;
      }
      due_.assign(found->Free.begin(), found->Free.end());
      // A payment made after this look falls due FirstCheckSecond after its
      // creation at the soonest; one checked after it by another instance
      // BackoffSecond after the check.
      const auto& s = ledger_.Sync();
      auto next = now + std::chrono::seconds(std::max<int64_t>(std::min(s.FirstCheckSecond, s.BackoffSecond), 1));
      if (found->Next) next = std::min(next, *found->Next);
      // Past its limit there may be more due than it saw.
      next_look_ = found->Complete ? next : now;
      CountDue(now, &*found);
    }
    while (!due_.empty() && static_cast<int64_t>(ids.size()) < batch) {
      ids.push_back(std::move(due_.front()));
      due_.pop_front();
    }
  }
  CountDue(store_now(), nullptr);
  int taken = 0;
  for (const std::string& id : ids) {
    if (worker_.Token().stop_requested()) break;
    const auto now = store_now();
    auto lease = ledger_.Lease(id, now, now + timing_.Lease, unclosable(now));
    if (!lease) {
      log::Errorf("payment sync: %v", lease.error());
      break;
    }
    if (!*lease) continue;  // another instance was first
    ++taken;
    Check(**lease, *clock);
  }
  return taken;
}

bool PaymentSync::Time(std::chrono::steady_clock::time_point& next, std::chrono::steady_clock::duration every) {
  std::lock_guard lock(due_mu_);
  const auto at = std::chrono::steady_clock::now();
  if (at < next) return false;
  next = at + every;
  return true;
}

void PaymentSync::CountDue(Clock::time_point now, const ledger::DueLook* look) {
  if (!observer_) return;
  ledger::DueSummary due;
  if (look != nullptr) {
    // A look that saw them all counted them; one that reached its limit did not.
    std::lock_guard lock(due_mu_);
    counted_by_look_ = look->Complete;
    if (!look->Complete) return;
    due = {look->DueCount, look->Oldest};
  } else {
    {
      std::lock_guard lock(due_mu_);
      if (counted_by_look_) return;
    }
    if (!Time(next_due_, kDueEvery)) return;
    auto counted = ledger_.Due(routes_, now);
    if (!counted) {
      log::Errorf("payment sync: %v", counted.error());
      return;
    }
    due = *counted;
  }
  const auto waited = due.Oldest ? std::chrono::floor<std::chrono::seconds>(now - *due.Oldest) : 0s;
  observer_->DuePayments(due.Count, std::max(waited, std::chrono::seconds(0)));
}

void PaymentSync::KeepRecords(Clock::time_point now) {
  const int64_t days = ledger_.Sync().RetentionDay;
  if (days <= 0 || !Time(next_retention_, kRetentionEvery)) return;
  auto removed = ledger_.RemoveFinal(now - std::chrono::days(days));
  if (!removed) {
    log::Errorf("payment sync: the retention: %v", removed.error());
  } else if (*removed > 0) {
    log::Info("payment sync: " + std::to_string(*removed) + " records final for more than " + std::to_string(days) +
              " days removed");
  }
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

void PaymentSync::Check(ledger::Leased& lease, const ClockView& clock) {
  const model::Payment& p = lease.Payment;
  const auto store_now = [&] { return Clock::now() + clock.offset; };
  // A provider call may use what is left of the lease but the safety margin,
  // so that the writes after it are still made under the lease.
  const auto call = [&]() -> std::optional<Context> {
    const auto left = std::chrono::duration_cast<Context::Clock::duration>(lease.Until - store_now() - timing_.Safety);
    if (left < 100ms) {
      log::Errorf("payment sync: %s: the lease ends before a provider call could", p.Id);
      return std::nullopt;
    }
    return Context::WithTimeout(left, worker_.Token());
  };
  // Between two calls: the lease runs its whole length again from now, or the check
  // stops when another instance holds the payment by now.
  const auto renew = [&] {
    auto renewed = ledger_.Renew(lease, store_now() + timing_.Lease);
    if (!renewed) {
      log::Errorf("payment sync: %s: %v", p.Id, renewed.error());
      return false;
    }
    if (!*renewed) log::Errorf("payment sync: %s: the lease was lost; the check stops", p.Id);
    return *renewed;
  };
  bool stopped = false;
  const CallContext next_call = [&]() -> std::optional<Context> {
    if (stopped || !renew()) {
      stopped = true;
      return std::nullopt;
    }
    auto c = call();
    if (!c) stopped = true;
    return c;
  };
  const auto margin = std::chrono::seconds(ledger_.Sync().ExpiryMarginSecond);
  // Each attempt still pending: asked for, and closed once it has expired,
  // or once a later attempt or a payment of the order made it useless but
  // for a second payment. A record without attempts is its own one.
  const size_t count = std::max<size_t>(p.Attempts.size(), 1);
  std::vector<std::string> states(count);
  for (size_t i = 0; i < p.Attempts.size(); ++i) states[i] = p.Attempts[i] ? p.Attempts[i]->State : "";
  const auto paid_by_other = [&](size_t i) {
    for (size_t k = 0; k < p.Attempts.size(); ++k) {
      if (k != i && p.Attempts[k] && states[k] == ledger::StateName(ledger::State::kPaid) && !p.Attempts[k]->Duplicate) {
        return true;
      }
    }
    return false;
  };
  const auto superseded = [&](size_t i) {
    for (size_t k = 0; k < p.Attempts.size(); ++k) {
      if (k != i && states[k] != ledger::StateName(ledger::State::kFailed) && ledger::AskedAfter(p, k, i)) return true;
    }
    return false;
  };
  std::optional<Context> ctx;
  for (size_t i = 0; i < count && !stopped; ++i) {
    if (!p.Attempts.empty() && states[i] != ledger::StateName(ledger::State::kPending)) continue;
    const model::Payment view = AttemptView(p, i);
    auto apply = [&](const TradeAnswer& a) {
      auto r = ledger_.Apply(TradeOf(view, a), a.Report);
      if (!r) {
        log::Errorf("payment sync: %s: %v", p.Id, r.error());
        return;
      }
      if (a.Report == ledger::Report::kPaid) states[i] = ledger::StateName(ledger::State::kPaid);
      if (a.Report == ledger::Report::kClosed || a.Report == ledger::Report::kNotPaid) {
        states[i] = ledger::StateName(ledger::State::kFailed);
      }
    };
    ctx = ctx ? next_call() : call();
    if (!ctx) return;
    auto answer = QueryTrade(*ctx, *deps_, view);
    if (!answer) {
      log::Errorf("payment sync: %s: %v", p.Id, answer.error());
      continue;
    }
    if (answer->Report != ledger::Report::kUnpaid) {
      apply(*answer);
      continue;
    }
    const bool expired = store_now() >= view.ExpireTime.TimePoint() + margin;
    if (clock.off || !(expired || superseded(i) || paid_by_other(i))) continue;
    auto closed = CloseAttempt(next_call, *deps_, p, i, expired);
    if (stopped) return;
    if (!closed) {
      log::Errorf("payment sync: %s: %v", p.Id, closed.error());
    } else if (closed->Report != ledger::Report::kUnpaid) {
      apply(*closed);
    }
  }
  const auto now = store_now();
  const auto next = NextCheck(p, now);
  if (auto r = ledger_.Checked(lease, now, next); !r) {
    log::Errorf("payment sync: %s: %v", p.Id, r.error());
    return;
  }
  // The next look comes by the time this instance set for the next check.
  std::lock_guard lock(clock_mu_);
  next_look_ = std::min(next_look_, next);
}

std::unique_ptr<PaymentSync> StartPaymentSync(pay::DepsPtr deps, std::shared_ptr<ledger::SyncObserver> observer) {
  if (!deps->Conf->Sync.Enabled) {
    log::Info("payment sync: disabled");
    return nullptr;
  }
  return std::make_unique<PaymentSync>(std::move(deps), std::move(observer));
}

}  // namespace paysvc::bus
