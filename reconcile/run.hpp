// Every merchant account's statement of a date, as one instance among
// several runs it: each account and date under a lease (so that one instance
// does it), the outcome recorded in "statements" and told as one event on
// the service's own stream.
//
//   auto run = reconcile::RunDate(*deps, "2027-01-02", {.Owner = instance_id});
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "reconcile/observer.hpp"
#include "reconcile/reconcile.hpp"
#include "utils/error.hpp"

namespace paysvc::app {
struct Deps;
}

namespace paysvc::reconcile {

// One event per statement: {"account","date","state",...} (see StatementEvent).
inline constexpr std::string_view kReconcileEvents = "paysvc-reconcile#paysvc.reconcile";
inline constexpr std::string_view kLeasesCollection = "statement-leases";

// The accounts whose statements are fetched: each single-merchant client
// built, and for a multi-merchant client each sub-merchant of
// "multi-sellers" known to that provider (a WeChat Pay sub_mchid, an
// Alipay app_auth_token).
utils::Result<std::vector<Account>> Accounts(const app::Deps& deps);

// Takes the lease of a statement for owner until `until`; false while another owner holds it.
utils::Result<bool> TakeLease(const db::MongoDB& store, const std::string& id, const std::string& owner,
                              std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point until);

// Gives the lease back once the statement is recorded.
void ReleaseLease(const db::MongoDB& store, const std::string& id, const std::string& owner);

// The event's JSON: account, date, state, both sides' counts and totals, discrepancies and repairs.
std::string StatementEvent(const StatementReport& report);

struct RunOptions {
  std::string Owner;  // this instance, in the leases
  std::chrono::seconds LeaseFor{600};
  // The scheduler's runs: a statement already matched or with differences
  // is done (a failed or not-ready one is run again). On demand, every
  // statement of the date is run again.
  bool SkipDone = false;
  // A statement's fetch asked again after a transient answer, within the
  // first half of its lease (the other half is the matching's and the record's).
  FetchRetry Retry{};
};

struct DateRun {
  std::vector<StatementReport> Reports;  // the statements this instance ran
  std::vector<std::string> Skipped;      // those held by another instance or done
};

// Fails only when the accounts cannot be listed; each account's failure is its report's.
// observer (if any) is told of every statement this instance runs.
utils::Result<DateRun> RunDate(const app::Deps& deps, std::string_view date, const RunOptions& options,
                               RunObserver* observer = nullptr);

}  // namespace paysvc::reconcile
