// The refund sync: a task on every instance that asks the provider about
// refunds still requested or processing whose outcome has not come (WeChat
// Pay's refund notification withheld or lost, an Alipay refund answered
// without the money moving, an answer that never came), and applies the
// answer as a notification would (ledger::RefundLedger::Apply).
//
// It follows the payment sync's scheme: a refund is first checked
// Sync.FirstCheckSecond after it was asked for, then after
// Sync.BackoffSecond, doubled after every check up to Sync.MaxBackoffSecond;
// the instances share the work through a lease on the record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/deps.hpp"
#include "db/model/records.hpp"
#include "ledger/refunds.hpp"
#include "pay/wechatpay/report.hpp"

namespace paysvc::bus {

// The provider's answer about one refund: its report and facts.
utils::Result<pay::wechatpay::RefundReported> QueryRefund(const pay::Deps& deps, const model::Refund& r);

class RefundSync {
 public:
  // How long a check may take before another instance may take the refund.
  static constexpr std::chrono::seconds kLease{60};

  explicit RefundSync(pay::DepsPtr deps);
  ~RefundSync();  // stops the task and waits for it
  RefundSync(const RefundSync&) = delete;
  RefundSync& operator=(const RefundSync&) = delete;

  // One round: checks up to Sync.BatchSize due refunds; how many it took.
  int Scan();

 private:
  void Run(std::stop_token stop);
  void Check(const model::Refund& r, ledger::Clock::time_point now);
  ledger::Clock::time_point NextCheck(const model::Refund& r, ledger::Clock::time_point now) const;

  pay::DepsPtr deps_;
  ledger::RefundLedger ledger_;
  std::vector<ledger::Route> routes_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread worker_;  // last: stopped and joined before the members above go
};

// The refund sync of this process when Sync.Enabled, none otherwise.
std::unique_ptr<RefundSync> StartRefundSync(pay::DepsPtr deps);

}  // namespace paysvc::bus
