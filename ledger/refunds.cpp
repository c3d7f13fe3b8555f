/*
 * Records refunds, holds their amounts on the payment, and moves them by provider reports, pushing
 * an event for the moves an application hears of. The refund and its payment are separate
 * documents written one after the other, so the id lists on the payment (the holds and the settled
 * refunds) and filters on the expected state make each step repeatable. Begin inserts the record
 * and then holds the amount. Apply settles the payment, moves the record with its event in one
 * update, publishes, clears the event and may finish the payment. Lease and Checked hand due
 * refunds to one checker at a time, and Republish pushes events left behind.
 */
#include "ledger/refunds.hpp"

#include <fmt/format.h>

#include "comm/nats_stream.hpp"
#include "comm/pay/records.hpp"
#include "db/collection.hpp"
#include "db/indexes.hpp"
#include "ledger/outbox_docs.hpp"
#include "db/mongo_db.hpp"
#include "log/logger.hpp"
#include "utils/json.hpp"

namespace paysvc::ledger {
namespace {

using detail::ById;
using detail::ClearUpdate;
using detail::EntryFilter;

using RK = model::RefundKey;
using PK = model::PaymentKey;
using OK = model::PaymentOutboxKey;

// Sums and states move forward only a few times under one writer.
constexpr int kRounds = 6;

// A refund is recorded before it holds its amount on the payment, marked
// "holdPending" until the hold is made and the record says so ("held"); the
// payment names every hold it carries ("refundHolds", refund ids), so that
// a hold is made once per refund and a crash between the two writes is
// read back by the next request for the refund or by the refund sync.
constexpr std::string_view kHoldPending = "holdPending";
constexpr std::string_view kHolds = "refundHolds";

// {key: value}, for $push and $pull of one text.
db::Doc One(std::string_view key, std::string_view value) {
  db::Doc d;
  d.Text(key, value);
  return d;
}

db::Collection Refunds(std::shared_ptr<db::MongoDB> store) {
  return db::Collection(std::move(store), std::string(kRefundsCollection));
}
db::Collection Payments(std::shared_ptr<db::MongoDB> store) {
  return db::Collection(std::move(store), std::string(kPaymentsCollection));
}

// {key: value} or, for a sum never written, {key: {$exists: false}}.
void SumIs(db::Doc& d, std::string_view key, const std::optional<int64_t>& v) {
  if (v) {
    d.Int64(key, *v);
  } else {
    d.Exists(key, false);
  }
}

// {key: {op: value}}
db::Doc Op(std::string_view op, std::string_view value) {
  db::Doc d;
  d.Text(op, value);
  return d;
}

// Empty when the number cannot be split. Apply relies on that to refuse a report for which it
// could not name a project.
std::string ProjectOf(std::string_view out_trade_no) {
  auto cut = SplitOutTradeNo(out_trade_no);
  return cut ? cut->first : std::string();
}

utils::Error Refusal(std::string text) { return utils::Error{std::move(text)}; }

}  // namespace

// Both pointers may be null: without a bus each push fails and the event waits in the record's
// outbox, and without an observer outcomes are dropped. They are not owned here and have to
// outlive the ledger.
RefundLedger::RefundLedger(conf::SyncConf sync, std::shared_ptr<db::MongoDB> store, comm::NatsBus* bus,
                           Ledger payments, RefundObserver* observer)
    : sync_(std::move(sync)), store_(std::move(store)), bus_(bus), payments_(std::move(payments)), observer_(observer) {}

void RefundLedger::Outcome(const model::Refund& r, std::string_view outcome) const {
  if (observer_ != nullptr) observer_->RefundOutcome(r.PayMode.value_or(0), r.Mode.value_or(0), outcome);
}

utils::Result<std::optional<model::Refund>> RefundLedger::Find(std::string_view id) const {
  if (!store_) return utils::Fail("the refund ledger has no store");
  return Refunds(store_).FindOne<model::Refund>(ById(id));
}

// Gives an empty string when the hold stands, the text of the refusal when the amount does not
// fit, and an error when the store fails or the payment keeps changing. Callers have to tell the
// last two apart: a refusal is final for this request, while an error leaves open whether the hold
// was made.
utils::Result<std::string> RefundLedger::Hold(const model::Payment& p, const std::string& refund_id, int64_t amount,
                                              bool again) const {
  const db::Collection payments = Payments(store_);
  model::Payment cur = p;
  for (int round = 0; round < kRounds; ++round) {
    const int64_t total = cur.Amount.value_or(0);
    const int64_t refunded = cur.Refunded.value_or(0), refunding = cur.Refunding.value_or(0);
    // Amounts still in refunds count as spent. With 1000 paid, 300 refunded and 200 refunding, a
    // refund of 500 gives 1000 > 1000, which is false, and passes; one of 501 is refused.
    if (refunded + refunding + amount > total) {
      return fmt::format(
          "the refund of {} fen exceeds what is left of the payment {}: {} fen paid, {} refunded, {} in refunds "
          "still processing",
          amount, p.Id, total, refunded, refunding);
    }
    // The update goes through only if both sums are still those the check above used and this
    // refund has no hold yet. Two refunds that read the same sums therefore cannot both take the
    // same remainder: the second matches nothing and checks again.
    db::Doc filter;
    filter.Text(PK::kId, p.Id);
    SumIs(filter, PK::kRefunded, cur.Refunded);
    SumIs(filter, PK::kRefunding, cur.Refunding);
    // On an array $ne holds when no element equals the id, and also when the array is missing, so
    // a payment without holds matches too.
    filter.Sub(kHolds, Op("$ne", refund_id));
    db::Doc update;
    update.Inc().Int64(PK::kRefunding, amount);
    update.Sub("$push", One(kHolds, refund_id));
    // A refund asked again after it failed holds its amount anew, and is
    // settled anew when it ends.
    if (again) update.Sub("$pull", One(PK::kSettled, refund_id));
    auto n = payments.UpdateOne(filter, update);
    if (!n) return std::unexpected(n.error());
    if (n->Any()) return std::string();
    // No match has two causes: the refund already has its hold, or the sums moved. Looking for the
    // id in the list tells them apart, and in the second case the payment is read again and the
    // check repeated on the new sums.
    db::Doc mine = ById(p.Id);
    mine.Text(kHolds, refund_id);
    auto held = payments.Count(mine);
    if (!held) return std::unexpected(held.error());
    // Made already, by another request for the same refund.
    if (*held > 0) return std::string();
    auto read = payments.FindOne<model::Payment>(ById(p.Id));
    if (!read) return std::unexpected(read.error());
    if (!*read) return utils::Fail("the payment " + p.Id + " went from the ledger");
    cur = std::move(**read);
  }
  return utils::Fail("the payment " + p.Id + " kept changing under the refund; ask again");
}

// Completes a record whose hold was left open, and does nothing to one without the mark. The
// payment's list decides whether the hold was made. With hold false no new hold is made: the mark
// is cleared, and the record is set as held only if the payment already lists the refund.
utils::Result<void> RefundLedger::Recover(model::Refund& r, bool hold) {
  const db::Collection refunds = Refunds(store_);
  db::Doc pending = ById(r.Id);
  pending.Int32(kHoldPending, 1);
  auto marked = refunds.Count(pending);
  if (!marked) return std::unexpected(marked.error());
  if (*marked == 0) return utils::Ok();
  db::Doc mine = ById(r.OutTradeNo);
  mine.Text(kHolds, r.Id);
  auto held = Payments(store_).Count(mine);
  if (!held) return std::unexpected(held.error());
  if (*held == 0 && hold) {
    // The request that recorded it ended before its hold: this one makes it.
    auto p = payments_.Find(r.OutTradeNo);
    if (!p) return std::unexpected(p.error());
    if (*p) {
      auto made = Hold(**p, r.Id, r.Amount.value_or(0), false);
      if (!made) return std::unexpected(made.error());
      if (!made->empty()) {
        // More than is left now: refused as a new request would be, with no
        // record (it never reached its provider).
        if (auto gone = refunds.DeleteMany(pending); !gone) return std::unexpected(gone.error());
        Outcome(r, "refused");
        return utils::Fail(std::move(*made));
      }
      held = 1;
    }
  }
  // A hold made is recorded whoever cleared the mark first.
  db::Doc filter = ById(r.Id);
  if (*held > 0) {
    // The hold is written to the record only while it is still requested, so a refund that has
    // moved on meanwhile is not changed behind its back.
    filter.Text(RK::kState, RefundStateName(RefundState::kRequested));
  } else {
    filter.Int32(kHoldPending, 1);
  }
  db::Doc update;
  if (*held > 0) update.Set().Int32(RK::kHeld, 1);
  update.Unset().Text(kHoldPending, "");
  if (auto n = refunds.UpdateOne(filter, update); !n) return std::unexpected(n.error());
  if (*held > 0) r.Held = 1;
  return utils::Ok();
}

// Safe to repeat with the same id: a known refund is completed or reopened and returned, a new one
// is inserted and then held. The second round is for a request that loses the insert to another;
// it then finds the record and takes the path of a repeat.
utils::Result<model::Refund> RefundLedger::Begin(const NewRefund& r, Clock::time_point now) {
  if (!store_) return utils::Fail("the refund ledger has no store");
  const db::Collection refunds = Refunds(store_);
  // Refusals are counted by payment mode and mode, also when there is no record to take them from.
  model::Refund probe;
  probe.PayMode = r.PayMode;
  probe.Mode = r.Mode;
  for (int round = 0; round < 2; ++round) {
    auto existing = refunds.FindOne<model::Refund>(ById(r.Id));
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
      model::Refund& e = **existing;
      // An id stands for one payment and one amount. A record without an amount also counts as
      // different, since an empty optional never equals a number.
      if (e.OutTradeNo != r.OutTradeNo || e.Amount != r.AmountFen) {
        Outcome(probe, "refused");
        return std::unexpected(Refusal(fmt::format(
            "the refund id {} was used for a refund of {} fen of the payment {}; a refund of {} fen of {} needs an "
            "id of its own",
            r.Id, e.Amount.value_or(0), e.OutTradeNo, r.AmountFen, r.OutTradeNo)));
      }
      // The request that recorded it may have ended before its hold was made or recorded.
      if (e.State == RefundStateName(RefundState::kRequested) && e.Held.value_or(0) != 1) {
        if (auto ok = Recover(e, true); !ok) return std::unexpected(ok.error());
      }
      // Failing gave the held amount back to the payment, so a retry has to take it again before
      // the state returns to requested. In the other order a crash in between would leave an open
      // refund that holds nothing. If the remainder is too small by now, the record stays failed.
      if (e.State == RefundStateName(RefundState::kFailed) && e.Held.value_or(0) == 1) {
        auto p = payments_.Find(r.OutTradeNo);
        if (!p) return std::unexpected(p.error());
        if (*p) {
          auto held = Hold(**p, r.Id, r.AmountFen, true);
          if (!held) return std::unexpected(held.error());
          if (!held->empty()) {
            Outcome(probe, "refused");
            return std::unexpected(Refusal(std::move(*held)));
          }
        }
        // Another retry may take it first: the hold is made once per refund either way.
        db::Doc filter = ById(r.Id);
        filter.Text(RK::kState, RefundStateName(RefundState::kFailed));
        db::Doc update;
        update.Set().Text(RK::kState, RefundStateName(RefundState::kRequested)).Date(RK::kUpdateTime, now);
        auto n = refunds.UpdateOne(filter, update);
        if (!n) return std::unexpected(n.error());
        e.State = RefundStateName(RefundState::kRequested);
      }
      return std::move(e);
    }

    auto p = payments_.Find(r.OutTradeNo);
    if (!p) return std::unexpected(p.error());
    // A hold needs a payment in the ledger with a known amount. A refund of a second payment, or
    // of a payment the ledger does not know, is recorded without a check against the remainder,
    // and its total comes from the request.
    const bool holds = *p && (*p)->Amount && !r.Second;
    if (holds) {
      // Refused before anything is written when plainly more than is left;
      // the hold below decides against refunds made at the same moment.
      const model::Payment& pay = **p;
      if (pay.Refunded.value_or(0) + pay.Refunding.value_or(0) + r.AmountFen > *pay.Amount) {
        Outcome(probe, "refused");
        return std::unexpected(Refusal(fmt::format(
            "the refund of {} fen exceeds what is left of the payment {}: {} fen paid, {} refunded, {} in refunds "
            "still processing",
            r.AmountFen, pay.Id, *pay.Amount, pay.Refunded.value_or(0), pay.Refunding.value_or(0))));
      }
    }

    // All fields go under $setOnInsert, so the upsert writes a complete record or leaves an
    // existing one untouched. Upserted tells which of the two happened.
    db::Doc update;
    db::Doc& set = update.SetOnInsert();
    set.Text(RK::kOutTradeNo, r.OutTradeNo)
        .Text(RK::kProject, (*p) ? (*p)->Project : ProjectOf(r.OutTradeNo))
        .Int32(RK::kPayMode, r.PayMode)
        .Int32(RK::kMode, r.Mode);
    if (!r.SellerKey.empty()) set.Text(RK::kSellerKey, r.SellerKey);
    set.Int64(RK::kAmount, r.AmountFen);
    if (holds) {
      set.Int64(RK::kTotal, *(*p)->Amount);
    } else if (r.TotalFen) {
      set.Int64(RK::kTotal, *r.TotalFen);
    }
    if (!r.Reason.empty()) set.Text(RK::kReason, r.Reason);
    set.Text(RK::kState, RefundStateName(RefundState::kRequested));
    // The mark goes in with the insert itself. Set later, a crash before the hold would leave a
    // record that Recover does not recognise as unfinished.
    if (holds) set.Int32(kHoldPending, 1);
    if (r.Second) set.Int32(RK::kSecond, 1);
    // The lease starts out expired, so the first check waits for the next check time alone.
    set.Date(RK::kCreateTime, now)
        .Date(RK::kUpdateTime, now)
        .Date(RK::kNextCheckTime, now + std::chrono::seconds(sync_.FirstCheckSecond))
        .Date(RK::kLeaseTime, now);
    auto n = refunds.UpdateOne(ById(r.Id), update, {.upsert = true});
    if (!n) return std::unexpected(n.error());
    // The same id recorded by another request at the same moment: this is its repeat.
    if (n->Upserted == 0) continue;

    // What the insert wrote, without reading it back.
    model::Refund made;
    made.Id = r.Id;
    made.OutTradeNo = r.OutTradeNo;
    made.Project = (*p) ? (*p)->Project : ProjectOf(r.OutTradeNo);
    made.PayMode = r.PayMode;
    made.Mode = r.Mode;
    made.SellerKey = r.SellerKey;
    made.Amount = r.AmountFen;
    made.Total = holds ? (*p)->Amount : r.TotalFen;
    if (r.Second) made.Second = 1;
    made.Reason = r.Reason;
    made.State = RefundStateName(RefundState::kRequested);
    made.CreateTime = made.UpdateTime = made.LeaseTime = utils::Time::FromTimePoint(now);
    made.NextCheckTime = utils::Time::FromTimePoint(now + std::chrono::seconds(sync_.FirstCheckSecond));
    if (!holds) return made;

    auto held = Hold(**p, r.Id, r.AmountFen, false);
    // A store that failed leaves the record marked, for a retry or the sync.
    if (!held) return std::unexpected(held.error());
    if (!held->empty()) {
      // Another refund took what was left first: this one was never asked of its provider.
      db::Doc mine = ById(r.Id);
      // Matching the mark keeps the delete from removing a record that another request has
      // completed since.
      mine.Int32(kHoldPending, 1);
      if (auto gone = refunds.DeleteMany(mine); !gone) return std::unexpected(gone.error());
      Outcome(probe, "refused");
      return std::unexpected(Refusal(std::move(*held)));
    }
    // Held is recorded and the mark removed in one update, on condition that the refund is still
    // requested. Settle later gives back only what Held says was taken.
    db::Doc filter = ById(r.Id);
    filter.Text(RK::kState, RefundStateName(RefundState::kRequested));
    db::Doc took;
    took.Set().Int32(RK::kHeld, 1);
    took.Unset().Text(kHoldPending, "");
    auto t = refunds.UpdateOne(filter, took);
    if (!t) return std::unexpected(t.error());
    if (t->Any()) {
      made.Held = 1;
      return made;
    }
    // The refund sync ended it as lost meanwhile, holding nothing: the hold goes back.
    db::Doc mine = ById(r.OutTradeNo);
    mine.Text(kHolds, r.Id);
    db::Doc release;
    release.Inc().Int64(PK::kRefunding, -r.AmountFen);
    release.Sub("$pull", One(kHolds, r.Id));
    if (auto back = Payments(store_).UpdateOne(mine, release); !back) return std::unexpected(back.error());
    return utils::Fail("the refund " + r.Id + " ended while it was asked for; ask again");
  }
  return utils::Fail("the refund " + r.Id + " kept changing; ask again");
}

// The message id joins refund and state, such as "R1:success" for refund R1. The states that push
// an event are entered at most once each by the rules of NextRefund, so the id names one move and
// every repeated push of it carries the same id. refunded is the payment's sum as it stands with
// this move.
utils::Result<RefundLedger::Event> RefundLedger::EventOf(const model::Refund& r, RefundState to,
                                                         int64_t refunded) const {
  utils::JsonWriter w;
  w.BeginObject()
      .Field("_id", r.Id)
      .Field("outTradeNo", r.OutTradeNo)
      .Field("payMode", r.PayMode.value_or(0))
      .Field("amount", r.Amount.value_or(0))
      .Field("state", RefundStateName(to))
      .Field("refunded", refunded)
      .EndObject();
  return Event{r.Id + ":" + std::string(RefundStateName(to)), comm::pay::NewAppRefundSubject(r.Project), w.Take()};
}

utils::Result<void> RefundLedger::Publish(const Event& e) const {
  if (bus_ == nullptr) return utils::Fail("no bus connection to push the refund event on");
  return comm::PushMessage(*bus_, e.Subject, utils::RawJson{e.Body}, {comm::PubMsgId(e.MsgId)});
}

// Moves the amount out of the payment's open refunds and, on success, into its refunded sum, then
// gives that sum, or none if the payment is not in the ledger. For a held refund of 500, success
// adds 500 to refunded and takes 500 from refunding; closed or failed only takes the 500 from
// refunding.
utils::Result<std::optional<int64_t>> RefundLedger::Settle(const model::Refund& r, RefundState to) const {
  // The refund of a second payment never touches the payment's sums: its event tells its own
  // amount on success and 0 otherwise.
  if (r.Second.value_or(0) == 1) {
    return std::optional<int64_t>(to == RefundState::kSuccess ? r.Amount.value_or(0) : 0);
  }
  const db::Collection payments = Payments(store_);
  const bool held = r.Held.value_or(0) == 1;
  const bool counts = to == RefundState::kSuccess;
  if (held || counts) {
    db::Doc filter = ById(r.OutTradeNo);
    // A refund already in the settled list matches nothing, so a repeated report does not count
    // twice. The sums, the hold and the list change in one update, and no crash can separate them.
    filter.Sub(PK::kSettled, Op("$ne", r.Id));
    db::Doc update;
    if (counts) update.Inc().Int64(PK::kRefunded, r.Amount.value_or(0));
    if (held) {
      update.Inc().Int64(PK::kRefunding, -r.Amount.value_or(0));
      update.Sub("$pull", One(kHolds, r.Id));
    }
    update.Sub("$push", One(PK::kSettled, r.Id));
    auto after = payments.FindOneAndUpdate<model::Payment>(filter, db::Doc{}, update);
    if (!after) return std::unexpected(after.error());
    if (*after) return (*after)->Refunded.value_or(0);
  }
  // Settled before (a repeat), or a hold that nothing changes.
  auto p = payments.FindOne<model::Payment>(ById(r.OutTradeNo));
  if (!p) return std::unexpected(p.error());
  if (!*p) return std::optional<int64_t>();
  return (*p)->Refunded.value_or(0);
}

// Moves the payment to refunded once its refunded sum reaches its amount: at 700 of 1000 nothing
// happens, at 1000 the payment ledger applies the report. It can be called again freely, since a
// payment already in that state is left alone.
utils::Result<void> RefundLedger::Finish(const model::Refund& r, const std::function<void(State)>& payment_to) {
  if (r.Second.value_or(0) == 1) return utils::Ok();
  auto p = payments_.Find(r.OutTradeNo);
  if (!p) return std::unexpected(p.error());
  if (!*p || !(*p)->Amount || (*p)->Refunded.value_or(0) < *(*p)->Amount) return utils::Ok();
  const model::Payment& pay = **p;
  if (pay.State == StateName(State::kRefunded)) return utils::Ok();
  Trade t;
  t.Project = pay.Project;
  t.OrderId = pay.OrderId;
  t.PayMode = pay.PayMode.value_or(0);
  t.Mode = pay.Mode.value_or(0);
  t.OutTradeNo = pay.Id;
  auto applied = payments_.Apply(t, Report::kRefunded, payment_to);
  if (!applied) return std::unexpected(applied.error());
  return utils::Ok();
}

// Applies one report to one refund. A round is used up by each step that needs a fresh read:
// inserting a missing record, pushing an older event, or losing the update to another writer. An
// error means the report should come again; the steps already done are then recognised and not
// doubled.
utils::Result<Applied> RefundLedger::Apply(const RefundFacts& f, RefundReport report,
                                           const std::function<void(State)>& payment_to) {
  if (!store_) return utils::Fail("the refund ledger has no store");
  const db::Collection refunds = Refunds(store_);
  bool inserted = false;
  for (int round = 0; round < kRounds; ++round) {
    auto read = refunds.FindOne2<model::Refund, model::PaymentOutbox>(ById(f.Id));
    if (!read) return std::unexpected(read.error());
    if (!*read) {
      const std::string project = ProjectOf(f.OutTradeNo);
      // After one insert a record that is still missing is not made again, so the loop cannot keep
      // recreating it.
      if (project.empty() || !f.AmountFen || inserted) {
        log::Errorf("refund ledger: %s: no record, and the report does not tell its payment; nothing moved", f.Id);
        return Applied::kRefused;
      }
      // A refund asked for before the ledger: all the report tells of it.
      const Clock::time_point now = Clock::now();
      db::Doc update;
      // The record starts as processing and without Held, as no amount was taken for it. Settle
      // then adds to the refunded sum on success but takes nothing from refunding. A record that
      // Begin inserts at the same moment is kept as it is.
      db::Doc& set = update.SetOnInsert();
      set.Text(RK::kOutTradeNo, f.OutTradeNo)
          .Text(RK::kProject, project)
          .Int32(RK::kPayMode, f.PayMode)
          .Int32(RK::kMode, f.Mode)
          .Int64(RK::kAmount, *f.AmountFen);
      if (f.TotalFen) set.Int64(RK::kTotal, *f.TotalFen);
      set.Text(RK::kState, RefundStateName(RefundState::kProcessing))
          .Date(RK::kCreateTime, now)
          .Date(RK::kUpdateTime, now)
          .Date(RK::kNextCheckTime, now + std::chrono::seconds(sync_.FirstCheckSecond))
          .Date(RK::kLeaseTime, now);
      auto n = refunds.UpdateOne(ById(f.Id), update, {.upsert = true});
      if (!n) return std::unexpected(n.error());
      inserted = true;
      continue;
    }
    const model::Refund& r = (*read)->first;
    // Compared only when both sides know the amount; a report that does not tell it passes.
    if (f.AmountFen && r.Amount && *f.AmountFen != *r.Amount) {
      log::Errorf("refund ledger: %s: the report's amount differs from the record; nothing moved", f.Id);
      return Applied::kRefused;
    }
    const model::PaymentOutbox& box = (*read)->second;
    // The outbox has room for one event. It has to be pushed and cleared before the next move
    // overwrites it, which also keeps the events of one refund in order. If the push fails, the
    // new report is not applied yet.
    if (!box.MsgId.empty()) {
      // The last move's event may never have reached the stream.
      if (auto pushed = Publish(Event{box.MsgId, box.Subject, box.Body}); !pushed) return std::unexpected(pushed.error());
      if (auto n = refunds.UpdateOne(EntryFilter(f.Id, box.MsgId), ClearUpdate()); !n) return std::unexpected(n.error());
      continue;
    }
    // A stored state that is not a known name is treated as requested.
    const RefundState from = ParseRefundState(r.State).value_or(RefundState::kRequested);
    const auto to = NextRefund(from, report);
    if (!to) {
      if (from == RefundState::kSuccess) {
        // A repeat finishes what a writer before may have left half done.
        if (auto s = Settle(r, RefundState::kSuccess); !s) return std::unexpected(s.error());
        if (auto done = Finish(r, payment_to); !done) return std::unexpected(done.error());
      }
      return Applied::kUnchanged;
    }
    std::optional<int64_t> refunded;
    // The payment's refunded sum, once looked up (none: the ledger holds no payment).
    bool looked = false;
    // Success, closed and failed settle the payment before the record moves. If the process stops
    // in between, the record still shows the old state, the repeated report comes this way again,
    // and the settled list turns the second Settle into a plain read. Moving first could leave an
    // ended refund whose amount stays held.
    if (!RefundHolds(*to)) {
      auto s = Settle(r, *to);
      if (!s) return std::unexpected(s.error());
      refunded = *s;
      looked = true;
    }
    const Clock::time_point now = Clock::now();
    db::Doc filter = ById(f.Id);
    // Another writer that moved the refund or filled the outbox since the read makes this match
    // nothing, and the loop starts over from a fresh read.
    filter.Text(RK::kState, r.State).Exists(OK::kMsgId, false);
    db::Doc update;
    db::Doc& set = update.Set();
    set.Text(RK::kState, RefundStateName(*to)).Date(RK::kUpdateTime, now);
    if (*to == RefundState::kSuccess) set.Date(RK::kSuccessTime, now);
    if (!f.RefundNo.empty()) set.Text(RK::kRefundNo, f.RefundNo);
    std::optional<Event> event;
    if (RefundEventState(*to)) {
      // Reached for abnormal alone: it keeps its hold, so nothing was settled and the sum for the
      // event still has to be read. For a second payment it stays unset and the event tells 0.
      if (!looked) {
        auto p = payments_.Find(r.OutTradeNo);
        if (!p) return std::unexpected(p.error());
        if (*p && r.Second.value_or(0) != 1) refunded = (*p)->Refunded.value_or(0);
        looked = true;
      }
      auto e = EventOf(r, *to, refunded.value_or(0));
      if (!e) return std::unexpected(e.error());
      // The event is stored in the same update as the state, so no move can be recorded without
      // its event. If the push below fails, the entry stays for the next report or for Republish.
      set.Text(OK::kMsgId, e->MsgId).Text(OK::kSubject, e->Subject).Text(OK::kBody, e->Body).Date(OK::kTime, now);
      event = std::move(*e);
    }
    auto n = refunds.UpdateOne(filter, update);
    if (!n) return std::unexpected(n.error());
    if (!n->Any()) continue;
    // Reported after the update took effect, so of several writers with the same report only the
    // one that made the move is counted.
    if (*to != RefundState::kProcessing && *to != RefundState::kRequested) Outcome(r, RefundStateName(*to));
    if (event) {
      if (auto pushed = Publish(*event); !pushed) return std::unexpected(pushed.error());
      // The event is already out, so a failed clearing is logged and the call goes on. The entry
      // will be pushed again later under the same message id.
      if (auto c = refunds.UpdateOne(EntryFilter(f.Id, event->MsgId), ClearUpdate()); !c) {
        log::Errorf("refund ledger: outbox entry %s not cleared: %v", event->MsgId, c.error());
      }
    }
    // A payment the ledger does not hold has nothing to finish.
    if (*to == RefundState::kSuccess && refunded) {
      if (auto done = Finish(r, payment_to); !done) return std::unexpected(done.error());
    }
    // The result speaks of the event, not of the record: a move to processing or failed also gives
    // kUnchanged.
    return event ? Applied::kPushed : Applied::kUnchanged;
  }
  return utils::Fail("refund ledger: " + f.Id + " kept moving under the report; it is applied again on its retry");
}

// Takes the refund that has waited longest for its check and leases it until the given time, in
// one atomic find and update, so two checkers cannot take the same one. A checker that dies needs
// no cleanup: the refund becomes free when the lease runs out.
utils::Result<std::optional<model::Refund>> RefundLedger::Lease(const std::vector<Route>& routes,
                                                                Clock::time_point now, Clock::time_point until) {
  if (!store_) return utils::Fail("the refund ledger has no store");
  // Without routes nothing can match, and MongoDB rejects an $or with an empty list.
  if (routes.empty()) return std::optional<model::Refund>();
  std::vector<db::Doc> states, any;
  for (RefundState s : {RefundState::kRequested, RefundState::kProcessing}) {
    db::Doc d;
    d.Text(RK::kState, RefundStateName(s));
    states.push_back(std::move(d));
  }
  {
    // The refund of a second payment is the service's own: it is asked
    // again until the provider makes it.
    db::Doc d;
    d.Text(RK::kState, RefundStateName(RefundState::kFailed)).Int32(RK::kSecond, 1);
    states.push_back(std::move(d));
  }
  for (const Route& route : routes) {
    db::Doc d;
    d.Int32(RK::kPayMode, route.first).Int32(RK::kMode, route.second);
    any.push_back(std::move(d));
  }
  db::Doc filter;
  // A refund has to be due and free of a running lease; either time still ahead keeps it out.
  filter.AtMost(RK::kNextCheckTime, now).AtMost(RK::kLeaseTime, now);
  db::Doc both;
  std::vector<db::Doc> parts;
  {
    db::Doc a;
    a.List("$or", states);
    db::Doc b;
    b.List("$or", any);
    parts.push_back(std::move(a));
    parts.push_back(std::move(b));
  }
  // States and routes are two separate choices, and one document cannot carry two $or keys, so
  // both go under $and.
  filter.List("$and", parts);
  db::Doc sort;
  sort.Int32(RK::kNextCheckTime, 1);
  db::Doc update;
  update.Set().Date(RK::kLeaseTime, until);
  return Refunds(store_).FindOneAndUpdate<model::Refund>(filter, sort, update);
}

// Books the check and sets the next one. The record passed in has to carry the lease time that
// Lease wrote, as it is the proof of ownership. If the lease has passed to another checker nothing
// is written, and that is not an error.
utils::Result<void> RefundLedger::Checked(const model::Refund& r, Clock::time_point now, Clock::time_point next) {
  if (!store_) return utils::Fail("the refund ledger has no store");
  db::Doc filter = ById(r.Id);
  // Only while the lease is still ours.
  filter.Date(RK::kLeaseTime, r.LeaseTime);
  db::Doc update;
  // Setting the lease to now gives it back early, so the next check depends on its due time alone.
  update.Set().Date(RK::kCheckTime, now).Date(RK::kNextCheckTime, next).Date(RK::kLeaseTime, now);
  update.Inc().Int32(RK::kChecks, 1);
  auto n = Refunds(store_).UpdateOne(filter, update);
  if (!n) return std::unexpected(n.error());
  return utils::Ok();
}

utils::Result<std::vector<std::string>> RefundLedger::EnsureIndexes() {
  if (!store_) return utils::Fail("the refund ledger has no store");
  // The sync's due query reads the refunds still open alone, oldest check first.
  db::IndexSpec due;
  due.Name = "refunds_due";
  due.Keys = {{std::string(RK::kNextCheckTime), 1}};
  due.PartialIn = {{std::string(RK::kState),
                    {std::string(RefundStateName(RefundState::kRequested)),
                     std::string(RefundStateName(RefundState::kProcessing))}}};
  return db::EnsureIndexes(*store_, kRefundsCollection, {due});
}

// Pushes up to batch waiting events, oldest first, and gives their number. The age limit leaves
// fresh entries to the Apply that is still about to push them. The first failure ends the run with
// an error, and what was pushed before it stays cleared.
utils::Result<int> RefundLedger::Republish(Clock::time_point now, std::chrono::seconds older, int64_t batch) {
  if (!store_) return utils::Fail("the refund ledger has no store");
  const db::Collection refunds = Refunds(store_);
  db::Doc oldest_first;
  oldest_first.Int32(OK::kTime, 1);
  int published = 0;
  for (; published < batch; ++published) {
    db::Doc due;
    due.AtMost(OK::kTime, now - older);
    auto box = refunds.FindOne<model::PaymentOutbox>(due, &oldest_first);
    if (!box) return std::unexpected(box.error());
    if (!*box || (*box)->MsgId.empty()) break;
    if (auto pushed = Publish(Event{(*box)->MsgId, (*box)->Subject, (*box)->Body}); !pushed) {
      return std::unexpected(pushed.error());
    }
    // Clearing the entry is also what moves the loop on, because the next search would otherwise
    // find the same one. The filter names the message id, so a newer event in the same record is
    // not wiped.
    if (auto n = refunds.UpdateOne(EntryFilter((*box)->Id, (*box)->MsgId), ClearUpdate()); !n) {
      return std::unexpected(n.error());
    }
  }
  return published;
}

}  // namespace paysvc::ledger
