// The status sync: a task on every instance that asks the provider for the
// state of pending payments whose notification is late, and closes at the
// provider those still unpaid after their expiry, so that a late scan cannot
// pay them.
//
// A payment is first checked Sync.FirstCheckSecond after its creation, then
// after Sync.BackoffSecond, doubled after every check up to
// Sync.MaxBackoffSecond; it is closed once Sync.ExpiryMarginSecond have
// passed after its ten-minute expiry. The instances share the work through a
// lease on the record, and a check applies the provider's answer as a
// notification would (ledger::Ledger::Apply), so that the one who comes
// second adds nothing.
//
// The store is looked at for due payments only when the last look's are
// taken and one may have fallen due since (a look tells when the next falls
// due; a payment made after it falls due Sync.FirstCheckSecond after its
// creation at the soonest): where no index serves it, a look reads every
// pending payment.
//
// Every time the sync compares or writes is on the store's clock, read at
// each scan, so that one instance's wrong clock cannot close payments early.
// The lease covers the check: each provider call waits at most until the
// lease's end (less a safety margin), and the lease is renewed between the
// calls; a check whose lease was lost stops. An instance whose clock is off
// the store's by more than Sync.ClockMarginSecond closes nothing (and leaves
// the payments due for a close to the others), says so once in the log, and
// its ClockAgrees check fails until the clocks agree again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/deps.hpp"
#include "bus/pay_inf.hpp"
#include "db/model/records.hpp"
#include "ledger/ledger.hpp"
#include "ledger/sync_observer.hpp"

namespace paysvc::bus {

// What the provider says about a payment when asked.
struct TradeAnswer {
  ledger::Report Report = ledger::Report::kUnpaid;
  std::string TradeNo;
  ledger::Trade Facts;  // what the answer gives to check it by (amount, account)
};

// The provider calls of the sync, through the provider client of the
// payment's account (and, for a sub-merchant, its authorization), each
// within ctx's deadline (the sub-merchant's look-up included).
utils::Result<TradeAnswer> QueryTrade(const Context& ctx, const pay::Deps& deps, const model::Payment& p);
// True when the trade is closed (or was never opened) at the provider; false
// when the provider refused to close it (it may have been paid meanwhile).
utils::Result<bool> CloseTrade(const Context& ctx, const pay::Deps& deps, const model::Payment& p);

// One attempt of p as the provider calls see it: the record with that
// attempt's provider, account, trade number, state and expiry (a record
// without attempts is its own one attempt).
model::Payment AttemptView(const model::Payment& p, size_t attempt);
// The trade a provider's answer about the view reports on, for the ledger.
ledger::Trade TradeOf(const model::Payment& view, const TradeAnswer& a);

// Closes one attempt of p at its provider, then asks what the trade became;
// the report to apply: kClosed, kPaid (paid before the close could be made:
// the answer carries the provider's facts), another final report, or
// kUnpaid when the trade stays open (the provider refused the close and
// still calls it unpaid, or, before the attempt's expiry, the provider does
// not know the trade yet: a QR code nobody scanned can still be paid). call
// gives each provider call its context; none ends the close there (an
// error).
using CallContext = std::function<std::optional<Context>()>;
utils::Result<TradeAnswer> CloseAttempt(const CallContext& call, const pay::Deps& deps, const model::Payment& p,
                                        size_t attempt, bool expired);

// The longest a provider call of the sync waits.
inline constexpr std::chrono::seconds kSyncCallTimeout{30};

// How long a lease runs from its start or its last renewal before another
// instance may take the payment, and what of it is kept back from each
// provider call for the writes after it.
struct LeaseTiming {
  std::chrono::milliseconds Lease{60000};
  std::chrono::milliseconds Safety{5000};
};

// The (provider, mode) pairs whose client is built.
std::vector<ledger::Route> EnabledRoutes(const pay::Pay& clients);

class PaymentSync {
 public:
  // How often the records long final are looked for, and the due payments
  // counted for the observer when a look saw too many to count them (a
  // count reads every pending payment).
  static constexpr std::chrono::hours kRetentionEvery{1};
  static constexpr std::chrono::seconds kDueEvery{30};
  // Payments one look at the store takes in, as Sync.BatchSize times this.
  static constexpr int64_t kLookAhead = 10;

  // Starts the task on deps (its Sync settings, ledger and clients); logs one
  // line for each provider whose payments it leaves alone because its client
  // is not built. The task first makes the ledger's indexes.
  explicit PaymentSync(pay::DepsPtr deps, std::shared_ptr<ledger::SyncObserver> observer = nullptr,
                       LeaseTiming timing = {});
  ~PaymentSync();  // stops the task and waits for it
  PaymentSync(const PaymentSync&) = delete;
  PaymentSync& operator=(const PaymentSync&) = delete;

  // One round: checks up to Sync.BatchSize due payments, looking for them in
  // the store first; how many it took.
  int Scan();

  // Fails, with the reason, while this instance's clock is off the store's by
  // more than the margin, or the store's clock could not be read at the last
  // scan; passes before the first reading.
  utils::Result<void> ClockAgrees() const;

 private:
  // Where this process's clock stands against the store's at a scan.
  struct ClockView {
    std::chrono::milliseconds offset{0};  // the store's time less ours
    bool off = false;                     // by more than the margin
  };
  void Run(std::stop_token stop);
  // A round; with look, the store is asked for due payments even when the
  // last look said none falls due yet.
  int Round(bool look);
  std::optional<ClockView> ReadClock();
  void Check(ledger::Leased& lease, const ClockView& clock);
  void KeepRecords(ledger::Clock::time_point now);
  void CountDue(ledger::Clock::time_point now, const ledger::DueLook* look);
  // True once every `every`, the first time at once.
  bool Time(std::chrono::steady_clock::time_point& next, std::chrono::steady_clock::duration every);
  ledger::Clock::time_point NextCheck(const model::Payment& p, ledger::Clock::time_point now) const;

  pay::DepsPtr deps_;
  ledger::Ledger ledger_;
  std::vector<ledger::Route> routes_;
  std::shared_ptr<ledger::SyncObserver> observer_;
  const LeaseTiming timing_;
  mutable std::mutex clock_mu_;  // the clock's view and the due payments' queue
  std::mutex due_mu_;            // the times of the retention and the count
  std::string clock_problem_;  // empty while the clocks agree
  bool logged_off_ = false;
  std::chrono::steady_clock::time_point next_retention_{};
  std::chrono::steady_clock::time_point next_due_{};
  bool counted_by_look_ = false;  // the last look saw every due payment
  // The due payments of the last look not taken yet, and when, on the
  // store's clock, the store must be looked at again even with none left.
  std::deque<std::string> due_;
  ledger::Clock::time_point next_look_{};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread worker_;  // last: stopped and joined before the members above go
};

// The sync of this process when Sync.Enabled, none otherwise (logged).
std::unique_ptr<PaymentSync> StartPaymentSync(pay::DepsPtr deps, std::shared_ptr<ledger::SyncObserver> observer = nullptr);

}  // namespace paysvc::bus
