// The payment ledger: one record per merchant trade number in the collection
// "payments", written when a payment is created and moved by the providers'
// notifications and by the status sync (ledger/state.hpp).
//
// A move is: push the event (awaiting JetStream's acknowledgement), then
// record the new state with a compare-and-set on the old one, then answer.
// Each event carries the Nats-Msg-Id "<out_trade_no>:<new state>", so a move
// repeated after a crash between the two steps, or made by two instances at
// once, is stored once by the stream's duplicate window.
//
// A Ledger is a view on the store and the bus, cheap to make for each use
// (pay::LedgerOf(deps)); it holds nothing of its own.
//
//   ledger::Ledger l(conf.Sync, store, bus);
//   l.Created({"mall", orderId, 0, 0, "", 1250});
//   l.Apply({"mall", orderId, 0, 0}, ledger::Report::kPaid);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conf/app_conf.hpp"
#include "db/model/records.hpp"
#include "ledger/state.hpp"
#include "utils/error.hpp"

namespace paysvc::comm {
class NatsBus;
}
namespace paysvc::db {
class MongoDB;
}

namespace paysvc::ledger {

inline constexpr std::string_view kPaymentsCollection = "payments";
// The providers stop taking a payment this long after its creation (the
// strategies ask for it).
inline constexpr std::chrono::minutes kPaymentExpiry{10};

using Clock = std::chrono::system_clock;

// A payment the provider has just accepted. Mode is the merchant account
// that made it (a multi-merchant WeChat Pay payment without a sub-merchant is
// made by the single-merchant account).
struct NewPayment {
  std::string Project;
  std::string OrderId;  // 24 hex digits
  int32_t PayMode = 0;  // 0 Alipay, 1 WeChat Pay
  int32_t Mode = 0;     // 0 single-merchant, 1 multi-merchant
  std::string SellerKey;
  int64_t AmountFen = 0;
};

// The trade a report is about, as far as its sender knows it; PayMode and
// Mode fill a record the ledger has never seen.
struct Trade {
  std::string Project;
  std::string OrderId;
  int32_t PayMode = 0;
  int32_t Mode = 0;
  std::string TradeNo;  // the provider's, when the report carries it
};

std::string OutTradeNo(std::string_view project, std::string_view order_id);  // "<project>_<order id>"

enum class Applied { kUnchanged, kPushed };

// A provider and merchant mode (PayMode, Mode) whose payments the sync checks.
using Route = std::pair<int32_t, int32_t>;

// A payment the sync of this instance holds. Every write under the lease is
// guarded by its id, so that one made after the lease was lost matches
// nothing.
struct Leased {
  model::Payment Payment;
  std::string Id;
  Clock::time_point Until;  // on the store's clock
};

// What one look at the pending payments found.
struct DueLook {
  std::vector<std::string> Free;  // due and not leased, longest due first
  int64_t DueCount = 0;           // due, leased or not
  std::optional<Clock::time_point> Oldest;
  // When the first of those seen and not free falls due or its lease runs
  // out; none when there was none.
  std::optional<Clock::time_point> Next;
  bool Complete = false;  // the look saw every due payment (it did not reach its limit)
};

struct DueSummary {
  int64_t Count = 0;
  std::optional<Clock::time_point> Oldest;  // the longest due's next check time
};

// The names of the indexes the ledger makes on "payments".
inline constexpr std::string_view kDueIndex = "payments_due";
inline constexpr std::string_view kRetentionIndex = "payments_retention";

class Ledger {
 public:
  // Without a store nothing is remembered: every report is applied as on a
  // pending payment, and only the stream's duplicate window keeps a repeated
  // event out. Without a bus no event can be pushed.
  Ledger(conf::SyncConf sync, std::shared_ptr<db::MongoDB> store, comm::NatsBus* bus);
  bool HasStore() const { return store_ != nullptr; }
  const conf::SyncConf& Sync() const { return sync_; }

  // The call after every successful payment creation: upserts the pending
  // record (a second creation of the same order keeps one record and its state).
  utils::Result<void> Created(const NewPayment& p, Clock::time_point now = Clock::now());

  // The record of a merchant trade number; none when unknown.
  utils::Result<std::optional<model::Payment>> Find(std::string_view out_trade_no) const;

  // Applies a provider's report: pushes the event of the move it makes and
  // records it. A trade without a record is taken as pending. An error when
  // the event could not be pushed or the move not recorded (the provider's
  // retry then applies it again, and JetStream keeps one event).
  // before_push, when set, is called with the new state just before its
  // event is pushed.
  utils::Result<Applied> Apply(const Trade& trade, Report report,
                               const std::function<void(State)>& before_push = nullptr);

  // The status sync's side; every time is on the store's clock. The first
  // `limit` pending payments of routes by their next check (due or not, so
  // that the look also tells when the next one falls due); with
  // expiring_after, those expiring by then are left out of Free.
  utils::Result<DueLook> LookDue(const std::vector<Route>& routes, Clock::time_point now, int64_t limit,
                                 std::optional<Clock::time_point> expiring_after = std::nullopt) const;
  // Takes one of them for the sync of this instance alone until `until`;
  // none when another instance took it first or it is no longer due.
  utils::Result<std::optional<Leased>> Lease(std::string_view out_trade_no, Clock::time_point now,
                                             Clock::time_point until,
                                             std::optional<Clock::time_point> expiring_after = std::nullopt);
  // Moves the end of a lease still held; false when it was lost (it ran out
  // and another instance took the payment).
  utils::Result<bool> Renew(Leased& lease, Clock::time_point until);
  // Records a check of a leased payment and when the next one is due, and
  // gives up the lease; nothing when the lease was lost.
  utils::Result<void> Checked(const Leased& lease, Clock::time_point now, Clock::time_point next);
  // How many pending payments of routes are due, and the longest due's time.
  utils::Result<DueSummary> Due(const std::vector<Route>& routes, Clock::time_point now) const;
  // Removes the paid, failed and refunded records last moved before `before`;
  // how many went.
  utils::Result<int64_t> RemoveFinal(Clock::time_point before);
  // The indexes of the sync's due query and of the retention, made when
  // missing; notes on what the store could not take.
  utils::Result<std::vector<std::string>> EnsureIndexes();

 private:
  // Moves the record from `from` to `to`; false when it was no longer in
  // `from` (another instance moved it first).
  utils::Result<bool> CompareAndSet(const Trade& trade, bool known, State from, State to);
  utils::Result<void> Push(const Trade& trade, State to) const;

  conf::SyncConf sync_;
  std::shared_ptr<db::MongoDB> store_;
  comm::NatsBus* bus_ = nullptr;
};

}  // namespace paysvc::ledger
