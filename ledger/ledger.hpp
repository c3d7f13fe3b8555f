// The payment ledger: one record per merchant trade number in the collection
// "payments", written (pending) before the provider is asked to create the
// payment, and moved by the providers' notifications and by the status sync
// (ledger/state.hpp).
//
// The record is its own outbox. A move is one conditional update of the
// record that changes its state and stores the move's event (Nats-Msg-Id
// "<out_trade_no>:<new state>", stream address, JSON body) in the same
// document; only the caller whose update matched publishes that event
// (awaiting JetStream's acknowledgement), then the provider is answered, and
// the entry is cleared, guarded by its message id (batched off the answer
// path when an OutboxClearer is given). An entry a crash left behind is
// published again, with its message id, by the provider's retry (which finds
// the state already moved) or by the sync. So events equal recorded moves,
// one to one, whatever races; the stream's duplicate window only covers the
// moment between the update and the clear.
//
// A report carries the facts it is checked by (amount, app id, merchant,
// sub-merchant); one that differs from its record moves nothing and is
// refused.
//
// A Ledger is a view on the store and the bus, cheap to make for each use
// (app::LedgerOf(deps)); the clearer and the observer are shared.
//
//   ledger::Ledger l(conf.Sync, store, bus);
//   l.Created({"mall", orderId, 0, 0, "", 1250});
//   l.Apply({"mall", orderId, 0, 0}, ledger::Report::kPaid);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "conf/app_conf.hpp"
#include "db/model/records.hpp"
#include "ledger/report/report.hpp"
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

// A payment about to be asked of a provider. Mode is the merchant account
// that makes it (a multi-merchant WeChat Pay payment without a sub-merchant is
// made by the single-merchant account); AppId, MchId and SubMerchant are the
// account's ids as the provider's reports name them (empty: not checked).
struct NewPayment {
  std::string Project;
  std::string OrderId;  // 24 hex digits
  int32_t PayMode = 0;  // 0 Alipay, 1 WeChat Pay
  int32_t Mode = 0;     // 0 single-merchant, 1 multi-merchant
  std::string SellerKey;
  int64_t AmountFen = 0;
  std::string AppId;
  std::string MchId;
  std::string SubMerchant;
};

std::string OutTradeNo(std::string_view project, std::string_view order_id);  // "<project>_<order id>"
// The project and order id of a trade number with exactly one underscore.
std::optional<std::pair<std::string, std::string>> SplitOutTradeNo(std::string_view out_trade_no);

// The attempt of p that n's account makes; none when p holds no attempts
// or none of that account.
std::optional<size_t> AttemptIndex(const model::Payment& p, const NewPayment& n);
// Whether attempt `later` of p was asked after attempt `earlier`: its expiry
// is later (each creation sets it), or, at the same moment, it came later.
bool AskedAfter(const model::Payment& p, size_t later, size_t earlier);
// Paid, and not a second payment: the attempt that the order is paid by (a
// refunded order may be asked for again).
bool PaidTheOrder(const model::PaymentAttempt& a);

enum class Applied {
  kUnchanged,  // no move: a repeat, or a report that changes nothing
  kPushed,     // a move recorded and its event published
  kRefused,    // the report's facts differ from the record: nothing moved
  kDuplicate,  // an attempt paid after another attempt of the order was: recorded, no event
};

// Hears of a second payment of an order once it is recorded (the service
// refunds it); called on the mover's thread.
class SecondPayments {
 public:
  virtual ~SecondPayments() = default;
  // attempt: the index of the paid attempt in p.Attempts.
  virtual void Paid(const model::Payment& p, size_t attempt) = 0;
};

// A provider and merchant mode (PayMode, Mode) whose payments the sync checks.
using Route = std::pair<int32_t, int32_t>;

// Hears of the ledger's moves; called on the mover's thread, must not block.
class LedgerObserver {
 public:
  virtual ~LedgerObserver() = default;
  // A conditional update that matched: the move recorded.
  virtual void Moved(State from, State to) = 0;
  // A conditional update that found the record moved by another writer.
  virtual void Conflict() = 0;
  // A report refused because a fact differs from its record; what: "amount",
  // "app_id", "mch_id", "sub_merchant", "trade".
  virtual void Refused(std::string_view what) = 0;
  // Outbox entries left uncleared, and the age of the oldest (zero: none).
  virtual void Outbox(int64_t pending, std::chrono::seconds oldest) = 0;
  // An order paid a second time (pay_mode, mode: the second payment's
  // account); refunded: handed to the service's automatic refund.
  virtual void SecondPayment(int32_t /*pay_mode*/, int32_t /*mode*/, bool /*refunded*/) {}
};

// Clears acknowledged outbox entries in batches, on a thread of its own, so
// that the answer path makes one store round trip. It also makes the index
// the sync's search for entries left behind is served by. What it has not cleared
// when it stops stays in the store and is published again (same message id)
// before the record moves on.
class OutboxClearer {
 public:
  explicit OutboxClearer(std::shared_ptr<db::MongoDB> store);
  ~OutboxClearer();
  OutboxClearer(const OutboxClearer&) = delete;
  OutboxClearer& operator=(const OutboxClearer&) = delete;

  void Clear(std::string out_trade_no, std::string msg_id);
  // Returns once every entry handed in so far was cleared (tests).
  void Flush();

 private:
  void Run(std::stop_token stop);

  std::shared_ptr<db::MongoDB> store_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  uint64_t handed_ = 0, done_ = 0;
  std::jthread worker_;
};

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
  // event out. Without a bus no event can be pushed. Without a clearer the
  // outbox entry is cleared before Apply returns.
  Ledger(conf::SyncConf sync, std::shared_ptr<db::MongoDB> store, comm::NatsBus* bus,
         OutboxClearer* clearer = nullptr, LedgerObserver* observer = nullptr,
         SecondPayments* second = nullptr);
  bool HasStore() const { return store_ != nullptr; }
  const conf::SyncConf& Sync() const { return sync_; }

  // The call before every payment creation at a provider: upserts the
  // pending record (a second creation of the same order keeps one record and
  // its state, unless only a refused creation made it: then it is pending
  // again). A creation with another provider or account than the record's
  // adds an attempt (model::Payment::Attempts). True when this call made the
  // record or the attempt (or made it pending again). Its times (the expiry,
  // the first check) are read on the store's clock unless now is given, so
  // that an instance whose clock is behind sets no early expiry. several,
  // when given, is set when the record holds attempts of other accounts
  // (those asked before may then need closing).
  utils::Result<bool> Created(const NewPayment& p, std::optional<Clock::time_point> now = std::nullopt,
                              bool* several = nullptr);
  // The provider refused the creation: a record that Created made is marked
  // failed (with its refusedTime), with no event (nobody was told of it). A
  // record that existed before keeps its state.
  utils::Result<void> Refused(const NewPayment& p, Clock::time_point now = Clock::now());

  // The record of a merchant trade number; none when unknown.
  utils::Result<std::optional<model::Payment>> Find(std::string_view out_trade_no) const;

  // Applies a provider's report: records the move it makes and publishes the
  // move's event. A trade without a record is taken as pending. An error when
  // the move could not be recorded or its event not published (the
  // provider's retry publishes it then). before_update, when set, is called
  // with the new state just before each conditional update that would record
  // it (tests hold racing reports there).
  utils::Result<Applied> Apply(const Trade& trade, Report report,
                               const std::function<void(State)>& before_update = nullptr);

  // Publishes again the outbox entries older than `older` (whose mover has
  // crashed or lost its bus), clears them and tells the observer what is
  // left; the number published.
  utils::Result<int> Republish(Clock::time_point now, std::chrono::seconds older, int64_t batch);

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
  struct Event {
    std::string MsgId, Subject, Body;
  };
  utils::Result<Event> EventOf(const Trade& t, State to) const;
  utils::Result<void> Publish(const Event& e) const;
  void Cleared(const std::string& out_trade_no, const std::string& msg_id) const;
  utils::Result<Applied> Move(const Trade& trade, Report report, const std::function<void(State)>& before_update);
  // A second account asked for a recorded order: the record keeps every
  // attempt. True when the attempt is new or pending again; none when the
  // record changed under it.
  utils::Result<std::optional<bool>> AddAttempt(const model::Payment& p, const NewPayment& n, Clock::time_point now);
  // A report on one attempt of a record asked of several accounts; none when
  // the record changed under it.
  utils::Result<std::optional<Applied>> MoveAttempt(const model::Payment& p, const Trade& trade, Report report,
                                                    const std::function<void(State)>& before_update);

  conf::SyncConf sync_;
  std::shared_ptr<db::MongoDB> store_;
  comm::NatsBus* bus_ = nullptr;
  OutboxClearer* clearer_ = nullptr;
  LedgerObserver* observer_ = nullptr;
  SecondPayments* second_ = nullptr;
};

}  // namespace paysvc::ledger
