// The refund ledger: one record per refund id in the collection "refunds",
// written (requested) before the provider is asked to refund, and moved by
// the provider's answer, its refund notifications and the refund sync
// (ledger/refund_state.hpp).
//
// A refund of a payment the ledger holds also holds its amount back on the
// payment record (its "refunding" sum, a compare-and-set on the sums, so
// that two refunds at once cannot both pass the check against the amount
// paid), once per refund id, after the refund is recorded and before the
// provider is asked; a request that ended between the two is completed by
// the next request for the refund or ended by the refund sync (Recover).
// The hold is settled once, when the refund ends: counted into the
// payment's "refunded" sum on success, released when it closed or failed
// (settlement is guarded by the refund id, so a repeat settles nothing).
// The payment becomes refunded (its one failure event, through the payment
// ledger) only when its refunded sum reaches its amount.
//
// Like the payment record, the refund record is its own outbox: a move into
// success, abnormal or closed stores its event (Nats-Msg-Id
// "<refund id>:<state>", stream "<project>-refund") in the same conditional
// update; only the caller whose update matched publishes it.
//
//   ledger::RefundLedger refunds(conf.Sync, store, bus, payments);
//   auto r = refunds.Begin({id, "mall_" + orderId, 1, 0, "", 500, 1250, "duplicate payment"});
//   refunds.Apply(facts, ledger::RefundReport::kSuccess);  // facts.Id = id
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conf/app_conf.hpp"
#include "db/model/records.hpp"
#include "ledger/ledger.hpp"
#include "ledger/refund_state.hpp"
#include "ledger/report/report.hpp"
#include "utils/error.hpp"

namespace paysvc::ledger {

inline constexpr std::string_view kRefundsCollection = "refunds";

// A refund about to be asked of a provider. Mode is the merchant account
// that refunds it (as for its payment).
struct NewRefund {
  std::string Id;  // 24 hex digits
  std::string OutTradeNo;
  int32_t PayMode = 0;
  int32_t Mode = 0;
  std::string SellerKey;
  int64_t AmountFen = 0;
  std::optional<int64_t> TotalFen;  // the payment's amount as the request gives it
  std::string Reason;
  // The refund of a second payment of the order (another attempt than the
  // one that paid it): it neither holds nor counts into the payment's sums.
  bool Second = false;
};

// Hears of refunds as they end; called on the mover's thread, must not block.
class RefundObserver {
 public:
  virtual ~RefundObserver() = default;
  // outcome: "success", "abnormal", "closed", "failed" (the provider refused
  // it) or "refused" (the ledger did: more than is left, an id reused).
  virtual void RefundOutcome(int32_t pay_mode, int32_t mode, std::string_view outcome) = 0;
};

class RefundLedger {
 public:
  // payments is the payment ledger on the same store and bus: it makes the
  // payment's move into refunded.
  RefundLedger(conf::SyncConf sync, std::shared_ptr<db::MongoDB> store, comm::NatsBus* bus, Ledger payments,
               RefundObserver* observer = nullptr);
  bool HasStore() const { return store_ != nullptr; }
  const conf::SyncConf& Sync() const { return sync_; }

  // The call before every refund at a provider. The record as it now
  // stands (a repeat of the same refund gives the record it made, and is
  // asked of the provider again with the same number). An error, before
  // any provider call and with no record, for a refund that would take more
  // than is left of the payment, or whose id was used for another amount or
  // payment; or the store's error.
  utils::Result<model::Refund> Begin(const NewRefund& r, Clock::time_point now = Clock::now());

  // Applies a provider's report on a refund: records the move it makes,
  // publishes its event and settles the payment's sums. A refund without a
  // record is recorded from the facts when they name its payment. payment_to,
  // when set, is called with the payment's new state just before the payment
  // ledger records it (the notification routes print it).
  utils::Result<Applied> Apply(const RefundFacts& facts, RefundReport report,
                               const std::function<void(State)>& payment_to = nullptr);

  utils::Result<std::optional<model::Refund>> Find(std::string_view id) const;

  // The refund sync's side, as the payment sync's: Lease takes a refund
  // still requested or processing (or a failed refund of a second payment,
  // to ask again) whose check is due, of one of routes;
  // Checked records the check and gives the lease up.
  utils::Result<std::optional<model::Refund>> Lease(const std::vector<Route>& routes, Clock::time_point now,
                                                    Clock::time_point until);
  utils::Result<void> Checked(const model::Refund& r, Clock::time_point now, Clock::time_point next);
  // A refund recorded by a request that ended before its hold on the
  // payment was made or recorded: the hold made is recorded on it; with
  // hold (the next request for it), one not made is made now, or the refund
  // is refused and its record removed when more than is left. Without hold (the refund sync), the
  // refund stays without one: it never reached its provider, and the sync
  // ends it as lost.
  utils::Result<void> Recover(model::Refund& r, bool hold);
  // The refunds' indexes (made once at start); notes on what the store could not take.
  utils::Result<std::vector<std::string>> EnsureIndexes();
  // Publishes again the outbox entries older than `older`; the number published.
  utils::Result<int> Republish(Clock::time_point now, std::chrono::seconds older, int64_t batch);

 private:
  struct Event {
    std::string MsgId, Subject, Body;
  };
  utils::Result<void> Publish(const Event& e) const;
  utils::Result<Event> EventOf(const model::Refund& r, RefundState to, int64_t refunded) const;
  // Settles the refund's hold on its payment for its move into `to`; the
  // payment's refunded sum afterwards (none: the ledger holds no payment).
  utils::Result<std::optional<int64_t>> Settle(const model::Refund& r, RefundState to) const;
  // Holds the amount back on the payment, once per refund id: empty, or
  // why it cannot (more than is left); an error is the store's.
  utils::Result<std::string> Hold(const model::Payment& p, const std::string& refund_id, int64_t amount,
                                  bool again) const;
  // The payment refunded in full becomes refunded (once).
  utils::Result<void> Finish(const model::Refund& r, const std::function<void(State)>& payment_to);
  void Outcome(const model::Refund& r, std::string_view outcome) const;

  conf::SyncConf sync_;
  std::shared_ptr<db::MongoDB> store_;
  comm::NatsBus* bus_ = nullptr;
  Ledger payments_;
  RefundObserver* observer_ = nullptr;
};

}  // namespace paysvc::ledger
