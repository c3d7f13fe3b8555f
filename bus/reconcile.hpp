// The daily reconciliation on demand: "pay.reconcile.run" runs every
// account's statement of a date now (again, replacing its records) and
// answers the date's records; "pay.reconcile.detail" answers them as they
// stand. Both take {"date":"YYYY-MM-DD"}. A run tells observer (if any) of
// each statement it runs.
#pragma once

#include "app/deps.hpp"
#include "comm/nats_bus.hpp"
#include "reconcile/observer.hpp"

namespace paysvc::bus {

comm::NatsMsgReplyer ReconcileRun(pay::DepsPtr deps, std::shared_ptr<reconcile::RunObserver> observer = nullptr);
comm::NatsMsgReplyer ReconcileDetail(pay::DepsPtr deps);

}  // namespace paysvc::bus
