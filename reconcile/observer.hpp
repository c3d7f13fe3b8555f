// What a reconciliation run tells an observer of each statement it ran: the
// account's provider and mode (never the sub-merchant, whose keys come from
// the store), the statement's state, each discrepancy's kind and each
// repair's outcome. A run without an observer tells no one.
#pragma once

#include <string_view>

#include "reconcile/match.hpp"
#include "reconcile/reconcile.hpp"

namespace paysvc::reconcile {

enum class RepairOutcome {
  kPushed,     // the success event went out now
  kUnchanged,  // the ledger had moved already
  kFailed,     // the next run tries again
};
std::string_view RepairOutcomeName(RepairOutcome outcome);  // "pushed", "unchanged", "failed"

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // Run on the reconciling thread once the statement is recorded; must not block.
  // provider: "alipay" or "wechatpay"; mode: "single" or "multi".
  virtual void Statement(std::string_view /*provider*/, std::string_view /*mode*/, StatementState) {}
  virtual void Discrepancy(std::string_view /*provider*/, std::string_view /*mode*/, DiscrepancyKind) {}
  virtual void Repaired(std::string_view /*provider*/, std::string_view /*mode*/, RepairOutcome) {}
};

// Tells observer (if any) of one report: its state, its discrepancies, its repairs.
void Tell(RunObserver* observer, const StatementReport& report);

}  // namespace paysvc::reconcile
