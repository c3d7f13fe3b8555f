// `paysvc -reconcile DATE -conf FILE`: an operator's run of a date from a
// shell. Builds what the reconciliation needs (the configuration, the bus
// for the configuration service and the events, the store, the provider
// clients), runs every account's statement of the date, prints one line per
// account with its discrepancies below it, and answers the exit status: 0
// when every account matched, 1 with differences, 2 when it could not run
// (a start-up step failed, or a statement failed or is not ready yet).
#pragma once

#include <string>
#include <vector>

#include "conf/options.hpp"
#include "reconcile/run.hpp"

namespace paysvc::reconcile {

int ReconcileCommand(const conf::Options& options);

// The table of a run, as printed.
std::string ReconcileTable(const std::vector<StatementReport>& reports, const std::vector<std::string>& skipped);
// The status of a run: 0 matched, 1 differences, 2 could not run.
int ReconcileStatus(const std::vector<StatementReport>& reports, const std::vector<std::string>& skipped);

}  // namespace paysvc::reconcile
