/*
 * Gives repair outcomes their names and passes one finished statement report to a run's observer:
 * first its state, then its discrepancies, then its repairs.
 */
#include "reconcile/observer.hpp"

namespace paysvc::reconcile {

std::string_view RepairOutcomeName(RepairOutcome outcome) {
  switch (outcome) {
    case RepairOutcome::kPushed: return "pushed";
    case RepairOutcome::kUnchanged: return "unchanged";
    case RepairOutcome::kFailed: return "failed";
  }
  return "failed";
}

void Tell(RunObserver* observer, const StatementReport& report) {
  if (observer == nullptr) return;
  const std::string_view provider = report.For.PayMode == 1 ? "wechatpay" : "alipay";
  const std::string_view mode = report.For.Mode == 1 ? "multi" : "single";
  observer->Statement(provider, mode, report.State);
  for (const auto& d : report.Result.Discrepancies) observer->Discrepancy(provider, mode, d.Kind);
  for (const auto& r : report.Repairs) {
    // An error outranks the Pushed flag, so a repair that carries an error text is told as failed
    // whatever the flag says.
    observer->Repaired(provider, mode,
                       !r.Error.empty() ? RepairOutcome::kFailed
                       : r.Pushed       ? RepairOutcome::kPushed
                                        : RepairOutcome::kUnchanged);
  }
}

}  // namespace paysvc::reconcile
