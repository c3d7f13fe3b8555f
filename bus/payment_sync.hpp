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
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "db/model/records.hpp"
#include "ledger/ledger.hpp"
#include "pay/deps.hpp"

namespace paysvc::bus {

// What the provider says about a payment when asked.
struct TradeAnswer {
  ledger::Report Report = ledger::Report::kUnpaid;
  std::string TradeNo;
  ledger::Trade Facts;  // what the answer gives to check it by (amount, account)
};

// The provider calls of the sync, through the provider client of the
// payment's account (and, for a sub-merchant, its authorization).
utils::Result<TradeAnswer> QueryTrade(const pay::Deps& deps, const model::Payment& p);
// True when the trade is closed (or was never opened) at the provider; false
// when the provider refused to close it (it may have been paid meanwhile).
utils::Result<bool> CloseTrade(const pay::Deps& deps, const model::Payment& p);

// The (provider, mode) pairs whose client is built.
std::vector<ledger::Route> EnabledRoutes(const pay::Pay& clients);

class PaymentSync {
 public:
  // How long a check may take before another instance may take the payment.
  static constexpr std::chrono::seconds kLease{60};

  // Starts the task on deps (its Sync settings, ledger and clients); logs one
  // line for each provider whose payments it leaves alone because its client
  // is not built.
  explicit PaymentSync(pay::DepsPtr deps);
  ~PaymentSync();  // stops the task and waits for it
  PaymentSync(const PaymentSync&) = delete;
  PaymentSync& operator=(const PaymentSync&) = delete;

  // One round: checks up to Sync.BatchSize due payments; how many it took.
  int Scan();

 private:
  void Run(std::stop_token stop);
  void Check(const model::Payment& p, ledger::Clock::time_point now);
  ledger::Clock::time_point NextCheck(const model::Payment& p, ledger::Clock::time_point now) const;

  pay::DepsPtr deps_;
  ledger::Ledger ledger_;
  std::vector<ledger::Route> routes_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread worker_;  // last: stopped and joined before the members above go
};

// The sync of this process when Sync.Enabled, none otherwise (logged).
std::unique_ptr<PaymentSync> StartPaymentSync(pay::DepsPtr deps);

}  // namespace paysvc::bus
