#include "ledger/ledger.hpp"

#include <algorithm>

#include "comm/nats_json.hpp"
#include "comm/nats_stream.hpp"
#include "comm/pay/records.hpp"
#include "db/collection.hpp"
#include "ledger/outbox_docs.hpp"
#include "db/indexes.hpp"
#include "db/mongo_db.hpp"
#include "log/logger.hpp"
#include "utils/object_id.hpp"
#include "utils/thread_name.hpp"

namespace paysvc::ledger {
namespace {

using detail::ById;
using detail::ClearUpdate;
using detail::EntryFilter;

using K = model::PaymentKey;
using OK = model::PaymentOutboxKey;

// A state can only move forward a few times: a writer that keeps losing
// its compare-and-set gives up after this many rounds.
constexpr int kRounds = 6;
// The most outbox entries one clear removes.
constexpr size_t kClearBatch = 64;

utils::Error NoStore() { return utils::Error{"the payment ledger has no store"}; }

db::Collection Payments(std::shared_ptr<db::MongoDB> store) {
  return db::Collection(std::move(store), std::string(kPaymentsCollection));
}

std::string IdOf(const Trade& t) { return t.OutTradeNo.empty() ? OutTradeNo(t.Project, t.OrderId) : t.OutTradeNo; }

// The first fact of a report that differs from the record; a fact that
// either side does not hold is not compared.
std::optional<std::string_view> Mismatch(const model::Payment& p, const Trade& t) {
  if (t.AmountFen && p.Amount && *t.AmountFen != *p.Amount) return "amount";
  auto differs = [](const std::string& reported, const std::string& recorded) {
    return !reported.empty() && !recorded.empty() && reported != recorded;
  };
  if (differs(t.AppId, p.AppId)) return "app_id";
  if (differs(t.MchId, p.MchId)) return "mch_id";
  if (differs(t.SubMerchant, p.SubMerchant)) return "sub_merchant";
  return std::nullopt;
}

// The facts a report gives, as equalities: a record that holds them all
// matches, any other goes the slow way, where each is compared.
void FactFilter(db::Doc& d, const Trade& t) {
  if (t.AmountFen) d.Int64(K::kAmount, *t.AmountFen);
  if (!t.AppId.empty()) d.Text(K::kAppId, t.AppId);
  if (!t.MchId.empty()) d.Text(K::kMchId, t.MchId);
  if (!t.SubMerchant.empty()) d.Text(K::kSubMerchant, t.SubMerchant);
}

// What a report tells of a trade the ledger has never seen (made before the
// ledger, or by an instance whose write was lost): all there is to keep.
void InsertFacts(db::Doc& insert, const Trade& t, Clock::time_point now) {
  insert.Text(K::kProject, t.Project).Text(K::kOrderId, t.OrderId).Int32(K::kPayMode, t.PayMode).Int32(K::kMode, t.Mode);
  if (t.AmountFen) insert.Int64(K::kAmount, *t.AmountFen);
  if (!t.AppId.empty()) insert.Text(K::kAppId, t.AppId);
  if (!t.MchId.empty()) insert.Text(K::kMchId, t.MchId);
  if (!t.SubMerchant.empty()) insert.Text(K::kSubMerchant, t.SubMerchant);
  insert.Date(K::kCreateTime, now);
}

bool SameAccount(const model::PaymentAttempt& a, const NewPayment& n) {
  return a.PayMode.value_or(0) == n.PayMode && a.Mode.value_or(0) == n.Mode && a.SellerKey == n.SellerKey;
}

// A record asked of one account is that one attempt.
model::PaymentAttempt AttemptOf(const model::Payment& p) {
  model::PaymentAttempt a;
  a.PayMode = p.PayMode;
  a.Mode = p.Mode;
  a.SellerKey = p.SellerKey;
  a.Amount = p.Amount;
  a.TradeNo = p.TradeNo;
  a.State = p.State.empty() ? std::string(StateName(State::kPending)) : p.State;
  a.ExpireTime = p.ExpireTime;
  a.PaidTime = p.PaidTime;
  a.AppId = p.AppId;
  a.MchId = p.MchId;
  a.SubMerchant = p.SubMerchant;
  return a;
}

model::PaymentAttempt AttemptOf(const NewPayment& n, Clock::time_point now) {
  model::PaymentAttempt a;
  a.PayMode = n.PayMode;
  a.Mode = n.Mode;
  a.SellerKey = n.SellerKey;
  a.Amount = n.AmountFen;
  a.State = StateName(State::kPending);
  a.ExpireTime = utils::Time::FromTimePoint(now + kPaymentExpiry);
  a.AppId = n.AppId;
  a.MchId = n.MchId;
  a.SubMerchant = n.SubMerchant;
  return a;
}

db::Doc AttemptDoc(const model::PaymentAttempt& a) {
  db::Doc d;
  d.Int32(K::kPayMode, a.PayMode.value_or(0)).Int32(K::kMode, a.Mode.value_or(0));
  if (!a.SellerKey.empty()) d.Text(K::kSellerKey, a.SellerKey);
  if (a.Amount) d.Int64(K::kAmount, *a.Amount);
  if (!a.TradeNo.empty()) d.Text(K::kTradeNo, a.TradeNo);
  d.Text(K::kState, a.State);
  if (!a.ExpireTime.IsZero()) d.Date(K::kExpireTime, a.ExpireTime);
  if (!a.PaidTime.IsZero()) d.Date(K::kPaidTime, a.PaidTime);
  if (!a.AppId.empty()) d.Text(K::kAppId, a.AppId);
  if (!a.MchId.empty()) d.Text(K::kMchId, a.MchId);
  if (!a.SubMerchant.empty()) d.Text(K::kSubMerchant, a.SubMerchant);
  if (a.Duplicate) d.Int32(K::kDuplicate, *a.Duplicate);
  return d;
}

// The record as it was read: no writer has moved it since.
db::Doc Unmoved(const model::Payment& p) {
  db::Doc f = ById(p.Id);
  if (p.UpdateTime.IsZero()) {
    f.Exists(K::kUpdateTime, false);
  } else {
    f.Date(K::kUpdateTime, p.UpdateTime);
  }
  f.Text(K::kState, p.State);
  return f;
}

std::string AttemptKey(size_t i, std::string_view field) {
  return std::string(K::kAttempts) + "." + std::to_string(i) + "." + std::string(field);
}

// The attempt a report is about: its provider, then its merchant mode and
// sub-merchant where several attempts share the provider.
std::optional<size_t> AttemptFor(const model::Payment& p, const Trade& t) {
  std::optional<size_t> best;
  int best_score = -1;
  for (size_t i = 0; i < p.Attempts.size(); ++i) {
    const auto& a = p.Attempts[i];
    if (!a || a->PayMode.value_or(0) != t.PayMode) continue;
    int score = 0;
    if (a->Mode.value_or(0) == t.Mode) score += 1;
    if (!t.SubMerchant.empty() && a->SubMerchant == t.SubMerchant) score += 2;
    if (!t.AppId.empty() && a->AppId == t.AppId) score += 2;
    if (score > best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

bool Settled(std::string_view state) {
  return state == StateName(State::kPaid) || state == StateName(State::kRefunded);
}

}  // namespace

std::optional<size_t> AttemptIndex(const model::Payment& p, const NewPayment& n) {
  for (size_t i = 0; i < p.Attempts.size(); ++i) {
    if (p.Attempts[i] && SameAccount(*p.Attempts[i], n)) return i;
  }
  return std::nullopt;
}

bool AskedAfter(const model::Payment& p, size_t later, size_t earlier) {
  if (later >= p.Attempts.size() || earlier >= p.Attempts.size() || !p.Attempts[later] || !p.Attempts[earlier]) {
    return false;
  }
  const int64_t a = p.Attempts[later]->ExpireTime.UnixMilli(), b = p.Attempts[earlier]->ExpireTime.UnixMilli();
  return a != b ? a > b : later > earlier;
}

bool PaidTheOrder(const model::PaymentAttempt& a) { return a.State == StateName(State::kPaid) && !a.Duplicate; }

std::string OutTradeNo(std::string_view project, std::string_view order_id) {
  return std::string(project) + "_" + std::string(order_id);
}

std::optional<std::pair<std::string, std::string>> SplitOutTradeNo(std::string_view out_trade_no) {
  const auto pos = out_trade_no.find('_');
  if (pos == std::string_view::npos || out_trade_no.find('_', pos + 1) != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(out_trade_no.substr(0, pos)), std::string(out_trade_no.substr(pos + 1)));
}

OutboxClearer::OutboxClearer(std::shared_ptr<db::MongoDB> store)
    : store_(std::move(store)), worker_([this](std::stop_token stop) {
        utils::NameThread("outbox");
        Run(stop);
      }) {}

OutboxClearer::~OutboxClearer() {
  worker_.request_stop();
  cv_.notify_all();
}

void OutboxClearer::Clear(std::string out_trade_no, std::string msg_id) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::move(out_trade_no), std::move(msg_id));
    ++handed_;
  }
  cv_.notify_all();
}

void OutboxClearer::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t want = handed_;
  cv_.wait(lock, [&] { return done_ >= want; });
}

void OutboxClearer::Run(std::stop_token stop) {
  const db::Collection payments = Payments(store_);
  // Off the start-up path: until it exists the search is only slower.
  if (auto made = payments.CreateIndex(OK::kTime, "outboxTime_1"); !made) {
    log::Errorf("payment ledger: the outbox index is not made: %v", made.error());
  }
  while (true) {
    std::vector<std::pair<std::string, std::string>> batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (queue_.empty()) return;
      while (!queue_.empty() && batch.size() < kClearBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    // One update for the batch, each entry still guarded by its message id;
    // the ids besides, so that the store reads those records by their index
    // (an $or of them alone is a scan of every payment on some stores).
    std::vector<db::Doc> entries;
    std::vector<std::string_view> ids;
    for (const auto& [id, msg_id] : batch) {
      entries.push_back(EntryFilter(id, msg_id));
      ids.push_back(id);
    }
    db::Doc filter;
    filter.In(K::kId, ids).List("$or", entries);
    if (auto n = payments.UpdateMany(filter, ClearUpdate()); !n) {
      // Left in the store: published again (same message id) before the
      // record moves on, or by the sync.
      log::Errorf("payment ledger: outbox entries not cleared: %v", n.error());
    }
    {
      std::lock_guard lock(mu_);
      done_ += batch.size();
    }
    cv_.notify_all();
  }
}

Ledger::Ledger(conf::SyncConf sync, std::shared_ptr<db::MongoDB> store, comm::NatsBus* bus, OutboxClearer* clearer,
               LedgerObserver* observer, SecondPayments* second)
    : sync_(std::move(sync)), store_(std::move(store)), bus_(bus), clearer_(clearer), observer_(observer),
      second_(second) {}

utils::Result<std::optional<bool>> Ledger::AddAttempt(const model::Payment& rec, const NewPayment& n,
                                                      Clock::time_point asked) {
  std::vector<std::optional<model::PaymentAttempt>> list = rec.Attempts;
  if (list.empty()) list.emplace_back(AttemptOf(rec));
  // The attempt written last is the one asked last (AskedAfter) and the one
  // the order's fields name: a request that read the clock before another
  // request's write, but writes after it, comes after it.
  Clock::time_point now = asked;
  for (const auto& a : list) {
    if (a && !a->ExpireTime.IsZero()) {
      now = std::max(now, a->ExpireTime.TimePoint() - kPaymentExpiry + std::chrono::milliseconds(1));
    }
  }
  bool made = true;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a && SameAccount(*a, n); });
  if (it == list.end()) {
    list.emplace_back(AttemptOf(n, now));
  } else if (Settled((*it)->State)) {
    made = false;
  } else {
    made = (*it)->State != StateName(State::kPending);
    std::string trade_no = (*it)->TradeNo;
    **it = AttemptOf(n, now);
    (*it)->TradeNo = std::move(trade_no);
  }
  db::Doc update;
  db::Doc& set = update.Set();
  if (!Settled(rec.State)) {
    // The order's fields name the account asked last, as before.
    set.Int32(K::kPayMode, n.PayMode).Int32(K::kMode, n.Mode).Int64(K::kAmount, n.AmountFen);
    set.Date(K::kExpireTime, now + kPaymentExpiry)
        .Date(K::kNextCheckTime, now + std::chrono::seconds(sync_.FirstCheckSecond));
    for (auto [key, v] : {std::pair{K::kSellerKey, &n.SellerKey}, std::pair{K::kAppId, &n.AppId},
                          std::pair{K::kMchId, &n.MchId}, std::pair{K::kSubMerchant, &n.SubMerchant}}) {
      if (v->empty()) {
        update.Unset().Text(key, "");
      } else {
        set.Text(key, *v);
      }
    }
    if (made && rec.State == StateName(State::kFailed) && rec.RefusedTime) {
      set.Text(K::kState, StateName(State::kPending));
      update.Unset().Text(K::kRefusedTime, "");
    }
  }
  std::vector<db::Doc> docs;
  for (const auto& a : list) docs.push_back(AttemptDoc(a.value_or(model::PaymentAttempt{})));
  set.Date(K::kUpdateTime, now).List(K::kAttempts, docs);
  db::Doc filter = Unmoved(rec);
  auto r = Payments(store_).UpdateOne(filter, update);
  if (!r) return std::unexpected(r.error());
  if (r->Matched == 0) return std::optional<bool>();
  return std::optional<bool>(made);
}

utils::Result<bool> Ledger::Created(const NewPayment& p, std::optional<Clock::time_point> at, bool* several) {
  if (!store_) return std::unexpected(NoStore());
  if (!at) {
    auto store_now = store_->Clock.Now(store_->Client);
    if (!store_now) return std::unexpected(store_now.error());
    at = *store_now;
  }
  const Clock::time_point now = *at;
  if (several != nullptr) *several = false;
  const db::Collection payments = Payments(store_);
  const std::string id = OutTradeNo(p.Project, p.OrderId);
  db::Doc update;
  {
    db::Doc& set = update.Set();
    set.Text(K::kProject, p.Project).Text(K::kOrderId, p.OrderId).Int32(K::kPayMode, p.PayMode).Int32(K::kMode, p.Mode);
    if (!p.SellerKey.empty()) set.Text(K::kSellerKey, p.SellerKey);
    set.Int64(K::kAmount, p.AmountFen);
    if (!p.AppId.empty()) set.Text(K::kAppId, p.AppId);
    if (!p.MchId.empty()) set.Text(K::kMchId, p.MchId);
    if (!p.SubMerchant.empty()) set.Text(K::kSubMerchant, p.SubMerchant);
    set.Date(K::kUpdateTime, now)
        .Date(K::kExpireTime, now + kPaymentExpiry)
        .Date(K::kNextCheckTime, now + std::chrono::seconds(sync_.FirstCheckSecond));
  }
  for (int round = 0; round < kRounds; ++round) {
    auto found = payments.FindOne<model::Payment>(ById(id));
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      // Inserted only where no record is: two accounts asked at once for a
      // new order must not both take the one record; the second finds it
      // on its next round and adds its attempt.
      db::Doc insert;
      db::Doc& fields = insert.SetOnInsert();
      fields.Text(K::kProject, p.Project).Text(K::kOrderId, p.OrderId).Int32(K::kPayMode, p.PayMode).Int32(K::kMode, p.Mode);
      if (!p.SellerKey.empty()) fields.Text(K::kSellerKey, p.SellerKey);
      fields.Int64(K::kAmount, p.AmountFen);
      if (!p.AppId.empty()) fields.Text(K::kAppId, p.AppId);
      if (!p.MchId.empty()) fields.Text(K::kMchId, p.MchId);
      if (!p.SubMerchant.empty()) fields.Text(K::kSubMerchant, p.SubMerchant);
      fields.Date(K::kUpdateTime, now)
          .Date(K::kExpireTime, now + kPaymentExpiry)
          .Date(K::kNextCheckTime, now + std::chrono::seconds(sync_.FirstCheckSecond))
          .Text(K::kState, StateName(State::kPending))
          .Date(K::kCreateTime, now)
          .Date(K::kLeaseTime, now);
      auto n = payments.UpdateOne(ById(id), insert, {.upsert = true});
      if (!n) return std::unexpected(n.error());
      if (n->Upserted > 0) return true;
      continue;
    }
    const model::Payment& rec = **found;
    const bool other = !rec.Attempts.empty() || rec.PayMode.value_or(p.PayMode) != p.PayMode ||
                       rec.Mode.value_or(p.Mode) != p.Mode || rec.SellerKey != p.SellerKey;
    if (other) {
      auto added = AddAttempt(rec, p, now);
      if (!added) return std::unexpected(added.error());
      if (!*added) continue;
      if (several != nullptr) *several = true;
      return **added;
    }
    // The same account asked again: only while the record is still of that
    // account alone.
    db::Doc same = ById(id);
    for (auto [key, v] : {std::pair{K::kPayMode, &rec.PayMode}, std::pair{K::kMode, &rec.Mode}}) {
      if (*v) {
        same.Int32(key, **v);
      } else {
        same.Exists(key, false);
      }
    }
    same.Exists(K::kAttempts, false);
    if (p.SellerKey.empty()) {
      same.Exists(K::kSellerKey, false);
    } else {
      same.Text(K::kSellerKey, p.SellerKey);
    }
    auto n = payments.UpdateOne(same, update);
    if (!n) return std::unexpected(n.error());
    if (n->Matched == 0) continue;
    // A record only a refused creation made (failed, nobody told) is this
    // request's to make pending again.
    db::Doc refused = ById(id);
    refused.Text(K::kState, StateName(State::kFailed)).Exists(K::kRefusedTime, true);
    db::Doc reopen;
    reopen.Set().Text(K::kState, StateName(State::kPending));
    reopen.Unset().Text(K::kRefusedTime, "");
    auto r = payments.UpdateOne(refused, reopen);
    if (!r) return std::unexpected(r.error());
    return r->Matched > 0;
  }
  return utils::Fail("payment ledger: " + id + " kept changing; ask again");
}

utils::Result<void> Ledger::Refused(const NewPayment& p, Clock::time_point now) {
  if (!store_) return std::unexpected(NoStore());
  auto found = Find(OutTradeNo(p.Project, p.OrderId));
  if (!found) return std::unexpected(found.error());
  if (*found && !(*found)->Attempts.empty()) {
    // Only the attempt failed; the order fails when every attempt has.
    const model::Payment& rec = **found;
    bool others_failed = true;
    std::optional<size_t> mine;
    for (size_t i = 0; i < rec.Attempts.size(); ++i) {
      if (!rec.Attempts[i]) continue;
      if (SameAccount(*rec.Attempts[i], p)) {
        mine = i;
      } else if (rec.Attempts[i]->State != StateName(State::kFailed)) {
        others_failed = false;
      }
    }
    if (!mine) return utils::Ok();
    db::Doc filter = ById(rec.Id);
    filter.Text(AttemptKey(*mine, K::kState), StateName(State::kPending));
    db::Doc update;
    update.Set().Text(AttemptKey(*mine, K::kState), StateName(State::kFailed)).Date(K::kUpdateTime, now);
    if (auto n = Payments(store_).UpdateOne(filter, update); !n) return std::unexpected(n.error());
    if (!others_failed) return utils::Ok();
  }
  db::Doc filter = ById(OutTradeNo(p.Project, p.OrderId));
  filter.Text(K::kState, StateName(State::kPending)).Exists(OK::kMsgId, false);
  db::Doc update;
  update.Set().Text(K::kState, StateName(State::kFailed)).Date(K::kUpdateTime, now).Date(K::kRefusedTime, now);
  auto n = Payments(store_).UpdateOne(filter, update);
  if (!n) return std::unexpected(n.error());
  if (n->Matched > 0 && observer_ != nullptr) observer_->Moved(State::kPending, State::kFailed);
  return utils::Ok();
}

utils::Result<std::optional<model::Payment>> Ledger::Find(std::string_view out_trade_no) const {
  if (!store_) return std::unexpected(NoStore());
  return Payments(store_).FindOne<model::Payment>(ById(out_trade_no));
}

utils::Result<Ledger::Event> Ledger::EventOf(const Trade& t, State to) const {
  model::OrderMsg event;
  event.Id = t.OrderId;
  event.PayMode = t.PayMode;
  event.ModName = t.Project;
  auto body = comm::EncodeJson(event);
  if (!body) return std::unexpected(body.error());
  return Event{IdOf(t) + ":" + std::string(StateName(to)),
               to == State::kPaid ? comm::pay::NewAppPaySuccSubject(t.Project) : comm::pay::NewAppPayFailSubject(t.Project),
               std::move(*body)};
}

utils::Result<void> Ledger::Publish(const Event& e) const {
  if (bus_ == nullptr) return utils::Fail("no bus connection to push the event on");
  return comm::PushMessage(*bus_, e.Subject, utils::RawJson{e.Body}, {comm::PubMsgId(e.MsgId)});
}

void Ledger::Cleared(const std::string& out_trade_no, const std::string& msg_id) const {
  if (clearer_ != nullptr) {
    clearer_->Clear(out_trade_no, msg_id);
    return;
  }
  if (auto n = Payments(store_).UpdateOne(EntryFilter(out_trade_no, msg_id), ClearUpdate()); !n) {
    log::Errorf("payment ledger: outbox entry %s not cleared: %v", msg_id, n.error());
  }
}

utils::Result<Applied> Ledger::Apply(const Trade& trade, Report report, const std::function<void(State)>& before_update) {
  if (!store_) {
    const auto to = Next(State::kPending, report);
    if (!to) return Applied::kUnchanged;
    if (trade.Project.empty()) {
      if (observer_ != nullptr) observer_->Refused("trade");
      return Applied::kRefused;
    }
    if (before_update) before_update(*to);
    auto e = EventOf(trade, *to);
    if (!e) return std::unexpected(e.error());
    if (auto pushed = Publish(*e); !pushed) return std::unexpected(pushed.error());
    return Applied::kPushed;
  }
  return Move(trade, report, before_update);
}

namespace {

// The update that records a move: the new state, its times and the move's
// event as the record's outbox entry.
void MoveUpdate(db::Doc& update, const Trade& t, State to, std::string_view msg_id, std::string_view subject,
                std::string_view body, Clock::time_point now) {
  db::Doc& set = update.Set();
  set.Text(K::kState, StateName(to)).Date(K::kUpdateTime, now);
  if (to == State::kPaid) set.Date(K::kPaidTime, now);
  if (!t.TradeNo.empty()) set.Text(K::kTradeNo, t.TradeNo);
  set.Text(OK::kMsgId, msg_id).Text(OK::kSubject, subject).Text(OK::kBody, body).Date(OK::kTime, now);
}

}  // namespace

utils::Result<Applied> Ledger::Move(const Trade& trade, Report report, const std::function<void(State)>& before_update) {
  const db::Collection payments = Payments(store_);
  const std::string id = IdOf(trade);
  auto moved = [&](State from, State to, const Event& e) -> utils::Result<Applied> {
    if (observer_ != nullptr) observer_->Moved(from, to);
    if (auto pushed = Publish(e); !pushed) return std::unexpected(pushed.error());
    Cleared(id, e.MsgId);
    return Applied::kPushed;
  };

  // The common case in one round trip: the record is pending and holds the
  // facts the report gives (or there is none yet), and the event is built
  // from what the report says of the trade.
  const auto first = Next(State::kPending, report);
  if (!first) return Applied::kUnchanged;
  if (!trade.Project.empty()) {
    const Clock::time_point now = Clock::now();
    auto e = EventOf(trade, *first);
    if (!e) return std::unexpected(e.error());
    db::Doc filter = ById(id);
    filter.Text(K::kState, StateName(State::kPending))
        .Exists(OK::kMsgId, false)
        .Text(K::kProject, trade.Project)
        .Text(K::kOrderId, trade.OrderId)
        .Int32(K::kPayMode, trade.PayMode)
        .Int32(K::kMode, trade.Mode)
        .Exists(K::kAttempts, false);
    FactFilter(filter, trade);
    db::Doc update;
    MoveUpdate(update, trade, *first, e->MsgId, e->Subject, e->Body, now);
    InsertFacts(update.SetOnInsert(), trade, now);
    if (before_update) before_update(*first);
    auto n = payments.UpdateOne(filter, update, {.upsert = true});
    if (!n) return std::unexpected(n.error());
    if (n->Any()) return moved(State::kPending, *first, *e);
  }

  // Otherwise the record decides: its state, its facts, its account, and an
  // entry a writer before left in its outbox.
  for (int round = 0; round < kRounds; ++round) {
    auto read = payments.FindOne2<model::Payment, model::PaymentOutbox>(ById(id));
    if (!read) return std::unexpected(read.error());
    const bool known = read->has_value();
    if (!known && trade.Project.empty()) {
      if (observer_ != nullptr) observer_->Refused("trade");
      log::Errorf("payment ledger: %s: no record, and the number does not tell its project; nothing moved", id);
      return Applied::kRefused;
    }
    Trade t = trade;
    State from = State::kPending;
    if (known) {
      const model::Payment& p = (*read)->first;
      // A record of several attempts compares the report with its attempt.
      if (auto what = p.Attempts.empty() ? Mismatch(p, trade) : std::nullopt) {
        if (observer_ != nullptr) observer_->Refused(*what);
        log::Errorf("payment ledger: %s: the report's %s differs from the record; nothing moved", id, *what);
        return Applied::kRefused;
      }
      const model::PaymentOutbox& box = (*read)->second;
      if (!box.MsgId.empty()) {
        // The last move's event may never have reached the stream: it goes
        // first, under its own message id, before the record moves on.
        if (auto pushed = Publish(Event{box.MsgId, box.Subject, box.Body}); !pushed) {
          return std::unexpected(pushed.error());
        }
        if (auto n = payments.UpdateOne(EntryFilter(id, box.MsgId), ClearUpdate()); !n) {
          return std::unexpected(n.error());
        }
        continue;
      }
      if (!p.Attempts.empty()) {
        auto r = MoveAttempt(p, trade, report, before_update);
        if (!r) return std::unexpected(r.error());
        if (*r) return **r;
        if (observer_ != nullptr) observer_->Conflict();
        continue;
      }
      // The record knows better than a report who the trade belongs to and
      // which account made the payment.
      t.Project = p.Project;
      t.OrderId = p.OrderId;
      t.PayMode = p.PayMode.value_or(trade.PayMode);
      t.Mode = p.Mode.value_or(trade.Mode);
      t.OutTradeNo = id;
      from = ParseState(p.State).value_or(State::kPending);
    }
    const auto to = Next(from, report);
    if (!to) return Applied::kUnchanged;
    const Clock::time_point now = Clock::now();
    auto e = EventOf(t, *to);
    if (!e) return std::unexpected(e.error());
    db::Doc filter = ById(id);
    filter.Text(K::kState, StateName(from)).Exists(OK::kMsgId, false);
    db::Doc update;
    MoveUpdate(update, t, *to, e->MsgId, e->Subject, e->Body, now);
    if (!known) InsertFacts(update.SetOnInsert(), t, now);
    if (before_update) before_update(*to);
    auto n = payments.UpdateOne(filter, update, {.upsert = !known});
    if (!n) return std::unexpected(n.error());
    if (n->Any()) return moved(from, *to, *e);
    if (observer_ != nullptr) observer_->Conflict();
  }
  return utils::Fail("payment ledger: " + id + " kept moving under the report; it is applied again on its retry");
}

utils::Result<std::optional<Applied>> Ledger::MoveAttempt(const model::Payment& p, const Trade& trade, Report report,
                                                          const std::function<void(State)>& before_update) {
  const std::string& id = p.Id;
  const auto index = AttemptFor(p, trade);
  if (!index) {
    if (observer_ != nullptr) observer_->Refused("trade");
    log::Errorf("payment ledger: %s: no attempt of the report's provider; nothing moved", id);
    return Applied::kRefused;
  }
  const size_t i = *index;
  const model::PaymentAttempt& a = *p.Attempts[i];
  model::Payment facts;
  facts.Amount = a.Amount;
  facts.AppId = a.AppId;
  facts.MchId = a.MchId;
  facts.SubMerchant = a.SubMerchant;
  if (auto what = Mismatch(facts, trade)) {
    if (observer_ != nullptr) observer_->Refused(*what);
    log::Errorf("payment ledger: %s: the report's %s differs from the attempt; nothing moved", id, *what);
    return Applied::kRefused;
  }
  const State afrom = ParseState(a.State).value_or(State::kPending);
  const auto ato = Next(afrom, report);
  if (!ato) return Applied::kUnchanged;
  const State from = ParseState(p.State).value_or(State::kPending);
  // The attempt that paid the order, if another one did.
  bool other_paid = false, others_failed = true;
  for (size_t k = 0; k < p.Attempts.size(); ++k) {
    if (k == i || !p.Attempts[k]) continue;
    const auto& o = *p.Attempts[k];
    if (Settled(o.State) && !o.Duplicate) other_paid = true;
    if (o.State != StateName(State::kFailed)) others_failed = false;
  }
  const bool duplicate = *ato == State::kPaid && other_paid;
  std::optional<State> to;
  if (*ato == State::kPaid) {
    if (!duplicate) to = Next(from, report);
  } else if (afrom == State::kPaid && !a.Duplicate) {
    to = Next(from, report);  // the paying attempt refunded or closed
  } else if (afrom == State::kPending && others_failed) {
    to = Next(from, report);  // the last attempt still open failed
  }

  const Clock::time_point now = Clock::now();
  db::Doc filter = ById(id);
  filter.Text(K::kState, p.State).Exists(OK::kMsgId, false).Text(AttemptKey(i, K::kState), a.State);
  db::Doc update;
  std::optional<Event> e;
  if (to) {
    Trade t = trade;
    t.Project = p.Project;
    t.OrderId = p.OrderId;
    t.PayMode = a.PayMode.value_or(trade.PayMode);
    t.Mode = a.Mode.value_or(trade.Mode);
    t.OutTradeNo = id;
    auto made = EventOf(t, *to);
    if (!made) return std::unexpected(made.error());
    e = std::move(*made);
    MoveUpdate(update, t, *to, e->MsgId, e->Subject, e->Body, now);
    if (*to == State::kPaid) {
      // The order's fields name the account that was paid: its refunds go there.
      db::Doc& set = update.Set();
      set.Int32(K::kPayMode, t.PayMode).Int32(K::kMode, t.Mode).Int64(K::kAmount, a.Amount.value_or(0));
      for (auto [key, v] : {std::pair{K::kSellerKey, &a.SellerKey}, std::pair{K::kAppId, &a.AppId},
                            std::pair{K::kMchId, &a.MchId}, std::pair{K::kSubMerchant, &a.SubMerchant}}) {
        if (v->empty()) {
          update.Unset().Text(key, "");
        } else {
          set.Text(key, *v);
        }
      }
    }
  } else {
    update.Set().Date(K::kUpdateTime, now);
  }
  db::Doc& set = update.Set();
  set.Text(AttemptKey(i, K::kState), StateName(*ato));
  if (!trade.TradeNo.empty()) set.Text(AttemptKey(i, K::kTradeNo), trade.TradeNo);
  if (*ato == State::kPaid) set.Date(AttemptKey(i, K::kPaidTime), now);
  if (duplicate) set.Int32(AttemptKey(i, K::kDuplicate), 1);
  if (before_update && to) before_update(*to);
  auto n = Payments(store_).UpdateOne(filter, update);
  if (!n) return std::unexpected(n.error());
  if (!n->Any()) return std::optional<Applied>();
  if (duplicate) {
    log::Errorf("payment ledger: %s: paid a second time, through payMode %d mode %d; no success event%s", id,
                a.PayMode.value_or(0), a.Mode.value_or(0), second_ != nullptr ? ", refunded" : ", left paid");
    if (observer_ != nullptr) observer_->SecondPayment(a.PayMode.value_or(0), a.Mode.value_or(0), second_ != nullptr);
    if (second_ != nullptr) {
      model::Payment after = p;
      after.Attempts[i]->State = StateName(State::kPaid);
      after.Attempts[i]->Duplicate = 1;
      if (!trade.TradeNo.empty()) after.Attempts[i]->TradeNo = trade.TradeNo;
      second_->Paid(after, i);
    }
    return Applied::kDuplicate;
  }
  if (!e) return Applied::kUnchanged;
  if (observer_ != nullptr) observer_->Moved(from, *to);
  if (auto pushed = Publish(*e); !pushed) return std::unexpected(pushed.error());
  Cleared(id, e->MsgId);
  return Applied::kPushed;
}

utils::Result<int> Ledger::Republish(Clock::time_point now, std::chrono::seconds older, int64_t batch) {
  if (!store_) return std::unexpected(NoStore());
  const db::Collection payments = Payments(store_);
  db::Doc oldest_first;
  oldest_first.Int32(OK::kTime, 1);
  // One read of the entries' times, oldest first, says whether one is due
  // and, for the metrics, how many wait and since when: a store that serves
  // it by no index reads every payment for it, once a round and not thrice.
  const auto waiting = [&] {
    db::Doc any;
    any.AtMost(OK::kTime, now + std::chrono::hours(24 * 365));
    db::Doc projection;
    projection.Int32(OK::kTime, 1);
    return payments.Find<model::PaymentOutbox>(any, {.sort = &oldest_first, .projection = &projection});
  };
  auto entries = waiting();
  if (!entries) return std::unexpected(entries.error());
  const auto due_by = now - older;
  const auto is_due = [&](const model::PaymentOutbox& e) { return e.Time.IsZero() || e.Time.TimePoint() <= due_by; };
  int published = 0;
  for (; !entries->empty() && is_due(entries->front()) && published < batch; ++published) {
    db::Doc due;
    due.AtMost(OK::kTime, due_by);
    auto box = payments.FindOne<model::PaymentOutbox>(due, &oldest_first);
    if (!box) return std::unexpected(box.error());
    if (!*box || (*box)->MsgId.empty()) break;
    if (auto pushed = Publish(Event{(*box)->MsgId, (*box)->Subject, (*box)->Body}); !pushed) {
      return std::unexpected(pushed.error());
    }
    if (auto n = payments.UpdateOne(EntryFilter((*box)->Id, (*box)->MsgId), ClearUpdate()); !n) {
      return std::unexpected(n.error());
    }
  }
  if (observer_ != nullptr) {
    if (published > 0) entries = waiting();
    if (entries) {
      const auto age = !entries->empty() && !entries->front().Time.IsZero()
                           ? std::chrono::duration_cast<std::chrono::seconds>(now - entries->front().Time.TimePoint())
                           : std::chrono::seconds(0);
      observer_->Outbox(static_cast<int64_t>(entries->size()), std::max(age, std::chrono::seconds(0)));
    }
  }
  return published;
}

namespace {

// Held by the sync of one instance while it checks the payment; not a field
// of the payment's record.
constexpr std::string_view kLeaseId = "leaseId";

// A stored time, the zero time (never set) as the epoch.
Clock::time_point At(const utils::Time& t) { return t.IsZero() ? Clock::time_point{} : t.TimePoint(); }

// The due query's filter: pending, of one of routes, with `due` the check
// due by then.
db::Doc DueFilter(const std::vector<Route>& routes, std::optional<Clock::time_point> due) {
  db::Doc filter;
  filter.Text(K::kState, StateName(State::kPending));
  if (due) filter.AtMost(K::kNextCheckTime, *due);
  std::vector<db::Doc> any;
  for (const auto& [pay_mode, mode] : routes) {
    db::Doc route;
    route.Int32(K::kPayMode, pay_mode).Int32(K::kMode, mode);
    any.push_back(std::move(route));
  }
  filter.List("$or", any);
  return filter;
}

db::Doc ByNextCheck() {
  db::Doc sort;
  sort.Int32(K::kNextCheckTime, 1);
  return sort;
}

}  // namespace

utils::Result<DueLook> Ledger::LookDue(const std::vector<Route>& routes, Clock::time_point now, int64_t limit,
                                       std::optional<Clock::time_point> expiring_after) const {
  if (!store_) return std::unexpected(NoStore());
  DueLook look;
  look.Complete = true;
  if (routes.empty() || limit <= 0) return look;
  const db::Doc sort = ByNextCheck();
  db::Doc projection;
  projection.Int32(K::kNextCheckTime, 1).Int32(K::kLeaseTime, 1).Int32(K::kExpireTime, 1);
  auto found = Payments(store_).Find<model::Payment>(DueFilter(routes, std::nullopt),
                                                     {.sort = &sort, .limit = limit, .projection = &projection});
  if (!found) return std::unexpected(found.error());
  const auto sooner = [&look](Clock::time_point t) { look.Next = look.Next ? std::min(*look.Next, t) : t; };
  bool past_due = false;
  for (model::Payment& p : *found) {
    const auto next = At(p.NextCheckTime), lease = At(p.LeaseTime);
    if (next > now) {
      // Sorted by the next check: every due one came before.
      past_due = true;
      sooner(std::max(next, lease));
      continue;
    }
    ++look.DueCount;
    if (!look.Oldest) look.Oldest = next;
    if (lease > now) {
      sooner(lease);  // free again if its holder never records its check
    } else if (!expiring_after || At(p.ExpireTime) > *expiring_after) {
      look.Free.push_back(std::move(p.Id));
    }
  }
  look.Complete = past_due || static_cast<int64_t>(found->size()) < limit;
  return look;
}

utils::Result<std::optional<Leased>> Ledger::Lease(std::string_view out_trade_no, Clock::time_point now,
                                                   Clock::time_point until,
                                                   std::optional<Clock::time_point> expiring_after) {
  if (!store_) return std::unexpected(NoStore());
  // The due conditions again: between the due query and here another
  // instance may have taken the payment, checked it or moved it.
  db::Doc filter = ById(out_trade_no);
  filter.Text(K::kState, StateName(State::kPending)).AtMost(K::kNextCheckTime, now).AtMost(K::kLeaseTime, now);
  if (expiring_after) filter.After(K::kExpireTime, *expiring_after);
  const std::string lease_id = utils::ObjectId::New().Hex();
  db::Doc update;
  update.Set().Date(K::kLeaseTime, until).Text(kLeaseId, lease_id);
  auto p = Payments(store_).FindOneAndUpdate<model::Payment>(filter, db::Doc(), update);
  if (!p) return std::unexpected(p.error());
  if (!*p) return std::nullopt;
  return Leased{std::move(**p), lease_id, until};
}

utils::Result<bool> Ledger::Renew(Leased& lease, Clock::time_point until) {
  if (!store_) return std::unexpected(NoStore());
  db::Doc filter = ById(lease.Payment.Id);
  filter.Text(kLeaseId, lease.Id);
  db::Doc update;
  update.Set().Date(K::kLeaseTime, until);
  auto n = Payments(store_).UpdateOne(filter, update);
  if (!n) return std::unexpected(n.error());
  if (n->Matched == 0) return false;
  lease.Until = until;
  return true;
}

utils::Result<void> Ledger::Checked(const Leased& lease, Clock::time_point now, Clock::time_point next) {
  if (!store_) return std::unexpected(NoStore());
  // Only while the lease is still ours: after it ran out another instance
  // may have taken the payment and recorded its own check.
  db::Doc filter = ById(lease.Payment.Id);
  filter.Text(kLeaseId, lease.Id);
  db::Doc update;
  update.Set().Date(K::kCheckTime, now).Date(K::kNextCheckTime, next).Date(K::kLeaseTime, now);
  update.Unset().Text(kLeaseId, "");
  update.Inc().Int32(K::kChecks, 1);
  auto n = Payments(store_).UpdateOne(filter, update);
  if (!n) return std::unexpected(n.error());
  return utils::Ok();
}

utils::Result<DueSummary> Ledger::Due(const std::vector<Route>& routes, Clock::time_point now) const {
  if (!store_) return std::unexpected(NoStore());
  DueSummary out;
  if (routes.empty()) return out;
  const db::Collection payments = Payments(store_);
  const db::Doc filter = DueFilter(routes, now);
  auto n = payments.Count(filter);
  if (!n) return std::unexpected(n.error());
  out.Count = *n;
  if (*n == 0) return out;
  const db::Doc sort = ByNextCheck();
  auto first = payments.FindOne<model::Payment>(filter, &sort);
  if (!first) return std::unexpected(first.error());
  if (*first && !(*first)->NextCheckTime.IsZero()) out.Oldest = (*first)->NextCheckTime.TimePoint();
  return out;
}

utils::Result<int64_t> Ledger::RemoveFinal(Clock::time_point before) {
  if (!store_) return std::unexpected(NoStore());
  db::Doc filter;
  filter.In(K::kState, {StateName(State::kPaid), StateName(State::kFailed), StateName(State::kRefunded)})
      .Before(K::kUpdateTime, before);
  return Payments(store_).DeleteMany(filter);
}

utils::Result<std::vector<std::string>> Ledger::EnsureIndexes() {
  if (!store_) return std::unexpected(NoStore());
  // The due query reads pending payments alone, oldest check first; the
  // retention reads the records by their last move.
  const std::vector<db::IndexSpec> specs = {
      {std::string(kDueIndex), {{"nextCheckTime", 1}}, {{"state", std::string(StateName(State::kPending))}}, {}},
      {std::string(kRetentionIndex), {{"updateTime", 1}}, {}, {}},
  };
  return db::EnsureIndexes(*store_, kPaymentsCollection, specs);
}

}  // namespace paysvc::ledger
