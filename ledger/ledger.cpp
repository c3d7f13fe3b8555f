#include "ledger/ledger.hpp"

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include "codec/bson_handles.hpp"
#include "comm/nats_stream.hpp"
#include "comm/pay/records.hpp"
#include "db/indexes.hpp"
#include "db/mongo_db.hpp"
#include "utils/object_id.hpp"

namespace paysvc::ledger {
namespace {

// The server's code for an insert that meets an existing _id: an upsert lost
// its race to another writer.
constexpr uint32_t kDuplicateKey = 11000;

int64_t Millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void AppendText(bson_t* d, const char* key, std::string_view v) {
  bson_append_utf8(d, key, -1, v.data(), static_cast<int>(v.size()));
}
void AppendDate(bson_t* d, const char* key, Clock::time_point t) { bson_append_date_time(d, key, -1, Millis(t)); }

utils::Error NoStore() { return utils::Error{"the payment ledger has no store"}; }

// One update_one; the number of documents it matched or inserted.
utils::Result<int64_t> UpdateOne(const db::MongoDB& store, const bson_t* filter, const bson_t* update, bool upsert) {
  auto coll = store.GetCollection(kPaymentsCollection);
  codec::BsonPtr opts(BCON_NEW("upsert", BCON_BOOL(upsert)));
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_update_one(coll.get(), filter, update, opts.get(), &reply, &error);
  codec::BsonPtr owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return std::unexpected(db::MongoError("mongoc_collection_update_one", error));
  int64_t n = 0;
  bson_iter_t it;
  for (const char* key : {"matchedCount", "upsertedCount"}) {
    if (bson_iter_init_find(&it, owned.get(), key) && BSON_ITER_HOLDS_NUMBER(&it)) n += bson_iter_as_int64(&it);
  }
  return n;
}

model::OrderMsg EventOf(const Trade& t) {
  model::OrderMsg event;
  event.Id = t.OrderId;
  event.PayMode = t.PayMode;
  event.ModName = t.Project;
  return event;
}

}  // namespace

std::string OutTradeNo(std::string_view project, std::string_view order_id) {
  return std::string(project) + "_" + std::string(order_id);
}

Ledger::Ledger(conf::SyncConf sync, std::shared_ptr<db::MongoDB> store, comm::NatsBus* bus)
    : sync_(std::move(sync)), store_(std::move(store)), bus_(bus) {}

utils::Result<void> Ledger::Created(const NewPayment& p, Clock::time_point now) {
  if (!store_) return std::unexpected(NoStore());
  const std::string id = OutTradeNo(p.Project, p.OrderId);
  codec::BsonPtr filter(BCON_NEW("_id", BCON_UTF8(id.c_str())));
  codec::BsonPtr update = codec::NewBson();
  bson_t set, insert;
  bson_append_document_begin(update.get(), "$set", -1, &set);
  AppendText(&set, "project", p.Project);
  AppendText(&set, "orderId", p.OrderId);
  bson_append_int32(&set, "payMode", -1, p.PayMode);
  bson_append_int32(&set, "mode", -1, p.Mode);
  if (!p.SellerKey.empty()) AppendText(&set, "sellerKey", p.SellerKey);
  bson_append_int64(&set, "amount", -1, p.AmountFen);
  AppendDate(&set, "updateTime", now);
  AppendDate(&set, "expireTime", now + kPaymentExpiry);
  AppendDate(&set, "nextCheckTime", now + std::chrono::seconds(sync_.FirstCheckSecond));
  bson_append_document_end(update.get(), &set);
  bson_append_document_begin(update.get(), "$setOnInsert", -1, &insert);
  AppendText(&insert, "state", StateName(State::kPending));
  AppendDate(&insert, "createTime", now);
  AppendDate(&insert, "leaseTime", now);
  bson_append_document_end(update.get(), &insert);
  auto n = UpdateOne(*store_, filter.get(), update.get(), true);
  if (!n) return std::unexpected(n.error());
  return utils::Ok();
}

utils::Result<std::optional<model::Payment>> Ledger::Find(std::string_view out_trade_no) const {
  if (!store_) return std::unexpected(NoStore());
  auto coll = store_->GetCollection(kPaymentsCollection);
  codec::BsonPtr filter = codec::NewBson();
  AppendText(filter.get(), "_id", out_trade_no);
  codec::BsonPtr opts(BCON_NEW("limit", BCON_INT64(1)));
  db::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    model::Payment p;
    if (auto r = model::FromBson(doc, p); !r) return std::unexpected(r.error());
    return p;
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(db::MongoError("mongoc_cursor_next", error));
  return std::nullopt;
}

utils::Result<bool> Ledger::CompareAndSet(const Trade& trade, bool known, State from, State to) {
  const Clock::time_point now = Clock::now();
  const std::string id = OutTradeNo(trade.Project, trade.OrderId);
  codec::BsonPtr filter = codec::NewBson();
  AppendText(filter.get(), "_id", id);
  AppendText(filter.get(), "state", StateName(from));
  codec::BsonPtr update = codec::NewBson();
  bson_t set;
  bson_append_document_begin(update.get(), "$set", -1, &set);
  AppendText(&set, "state", StateName(to));
  AppendDate(&set, "updateTime", now);
  if (to == State::kPaid) AppendDate(&set, "paidTime", now);
  if (!trade.TradeNo.empty()) AppendText(&set, "tradeNo", trade.TradeNo);
  bson_append_document_end(update.get(), &set);
  if (!known) {
    // Made before the ledger existed, or by an instance whose write was
    // lost: what the report tells is all there is to keep.
    bson_t insert;
    bson_append_document_begin(update.get(), "$setOnInsert", -1, &insert);
    AppendText(&insert, "project", trade.Project);
    AppendText(&insert, "orderId", trade.OrderId);
    bson_append_int32(&insert, "payMode", -1, trade.PayMode);
    bson_append_int32(&insert, "mode", -1, trade.Mode);
    AppendDate(&insert, "createTime", now);
    bson_append_document_end(update.get(), &insert);
  }
  auto n = UpdateOne(*store_, filter.get(), update.get(), !known);
  if (!n) {
    if (!known && static_cast<uint32_t>(n.error().code) == kDuplicateKey) return false;
    return std::unexpected(n.error());
  }
  return *n > 0;
}

utils::Result<void> Ledger::Push(const Trade& trade, State to) const {
  if (bus_ == nullptr) return utils::Fail("no bus connection to push the event on");
  const std::string address = to == State::kPaid ? comm::pay::NewAppPaySuccSubject(trade.Project)
                                                 : comm::pay::NewAppPayFailSubject(trade.Project);
  const std::string msg_id = OutTradeNo(trade.Project, trade.OrderId) + ":" + std::string(StateName(to));
  return comm::PushMessage(*bus_, address, EventOf(trade), {comm::PubMsgId(msg_id)});
}

utils::Result<Applied> Ledger::Apply(const Trade& trade, Report report, const std::function<void(State)>& before_push) {
  auto push = [&](const Trade& t, State to) {
    if (before_push) before_push(to);
    return Push(t, to);
  };
  if (!store_) {
    const auto to = Next(State::kPending, report);
    if (!to) return Applied::kUnchanged;
    if (auto pushed = push(trade, *to); !pushed) return std::unexpected(pushed.error());
    return Applied::kPushed;
  }
  const std::string id = OutTradeNo(trade.Project, trade.OrderId);
  Applied applied = Applied::kUnchanged;
  // Each lost compare-and-set means another writer moved the record; its
  // state is read again, and a state can only move forward a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto record = Find(id);
    if (!record) return std::unexpected(record.error());
    const bool known = record->has_value();
    const State from = known ? ParseState((*record)->State).value_or(State::kPending) : State::kPending;
    const auto to = Next(from, report);
    if (!to) return applied;

    Trade t = trade;
    if (known) {
      // The record knows better than a report which account made the payment.
      t.PayMode = (*record)->PayMode.value_or(trade.PayMode);
      t.Mode = (*record)->Mode.value_or(trade.Mode);
    }
    if (auto pushed = push(t, *to); !pushed) return std::unexpected(pushed.error());
    applied = Applied::kPushed;
    auto set = CompareAndSet(t, known, from, *to);
    if (!set) return std::unexpected(set.error());
    if (*set) return applied;
  }
  return applied;
}

namespace {

// The due query's filter: pending, of one of routes, with `due` the check
// due by then.
codec::BsonPtr DueFilter(const std::vector<Route>& routes, std::optional<Clock::time_point> due) {
  codec::BsonPtr query = codec::NewBson();
  AppendText(query.get(), "state", StateName(State::kPending));
  bson_t cond, any;
  if (due) {
    bson_append_document_begin(query.get(), "nextCheckTime", -1, &cond);
    AppendDate(&cond, "$lte", *due);
    bson_append_document_end(query.get(), &cond);
  }
  bson_append_array_begin(query.get(), "$or", -1, &any);
  for (size_t i = 0; i < routes.size(); ++i) {
    bson_t route;
    const std::string index = std::to_string(i);
    bson_append_document_begin(&any, index.c_str(), -1, &route);
    bson_append_int32(&route, "payMode", -1, routes[i].first);
    bson_append_int32(&route, "mode", -1, routes[i].second);
    bson_append_document_end(&any, &route);
  }
  bson_append_array_end(query.get(), &any);
  return query;
}

void AppendBefore(bson_t* d, const char* key, Clock::time_point t) {
  bson_t cond;
  bson_append_document_begin(d, key, -1, &cond);
  AppendDate(&cond, "$lte", t);
  bson_append_document_end(d, &cond);
}

void AppendAfter(bson_t* d, const char* key, Clock::time_point t) {
  bson_t cond;
  bson_append_document_begin(d, key, -1, &cond);
  AppendDate(&cond, "$gt", t);
  bson_append_document_end(d, &cond);
}

}  // namespace

utils::Result<DueLook> Ledger::LookDue(const std::vector<Route>& routes, Clock::time_point now, int64_t limit,
                                       std::optional<Clock::time_point> expiring_after) const {
  if (!store_) return std::unexpected(NoStore());
  DueLook look;
  look.Complete = true;
  if (routes.empty() || limit <= 0) return look;
  codec::BsonPtr query = DueFilter(routes, std::nullopt);
  codec::BsonPtr opts(BCON_NEW("sort", "{", "nextCheckTime", BCON_INT32(1), "}", "limit", BCON_INT64(limit),
                               "projection", "{", "nextCheckTime", BCON_INT32(1), "leaseTime", BCON_INT32(1),
                               "expireTime", BCON_INT32(1), "}"));
  auto coll = store_->GetCollection(kPaymentsCollection);
  db::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), query.get(), opts.get(), nullptr));
  const auto date = [](const bson_t* doc, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_DATE_TIME(&it)
               ? Clock::time_point(std::chrono::milliseconds(bson_iter_date_time(&it)))
               : Clock::time_point{};
  };
  const auto sooner = [&look](Clock::time_point t) { look.Next = look.Next ? std::min(*look.Next, t) : t; };
  int64_t seen = 0;
  bool past_due = false;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    ++seen;
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_UTF8(&it)) continue;
    const auto next = date(doc, "nextCheckTime"), lease = date(doc, "leaseTime");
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
    } else if (!expiring_after || date(doc, "expireTime") > *expiring_after) {
      look.Free.emplace_back(bson_iter_utf8(&it, nullptr));
    }
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(db::MongoError("mongoc_cursor_next", error));
  look.Complete = past_due || seen < limit;
  return look;
}

utils::Result<std::optional<Leased>> Ledger::Lease(std::string_view out_trade_no, Clock::time_point now,
                                                   Clock::time_point until,
                                                   std::optional<Clock::time_point> expiring_after) {
  if (!store_) return std::unexpected(NoStore());
  // The due conditions again: between the due query and here another
  // instance may have taken the payment, checked it or moved it.
  codec::BsonPtr query = codec::NewBson();
  AppendText(query.get(), "_id", out_trade_no);
  AppendText(query.get(), "state", StateName(State::kPending));
  AppendBefore(query.get(), "nextCheckTime", now);
  AppendBefore(query.get(), "leaseTime", now);
  if (expiring_after) AppendAfter(query.get(), "expireTime", *expiring_after);
  const std::string lease_id = utils::ObjectId::New().Hex();
  codec::BsonPtr update = codec::NewBson();
  bson_t set;
  bson_append_document_begin(update.get(), "$set", -1, &set);
  AppendDate(&set, "leaseTime", until);
  AppendText(&set, "leaseId", lease_id);
  bson_append_document_end(update.get(), &set);

  auto coll = store_->GetCollection(kPaymentsCollection);
  std::unique_ptr<mongoc_find_and_modify_opts_t, decltype(&mongoc_find_and_modify_opts_destroy)> opts(
      mongoc_find_and_modify_opts_new(), &mongoc_find_and_modify_opts_destroy);
  mongoc_find_and_modify_opts_set_update(opts.get(), update.get());
  mongoc_find_and_modify_opts_set_flags(opts.get(), MONGOC_FIND_AND_MODIFY_RETURN_NEW);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_find_and_modify_with_opts(coll.get(), query.get(), opts.get(), &reply, &error);
  codec::BsonPtr owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return std::unexpected(db::MongoError("mongoc_collection_find_and_modify_with_opts", error));
  bson_iter_t it;
  if (!bson_iter_init_find(&it, owned.get(), "value") || !BSON_ITER_HOLDS_DOCUMENT(&it)) return std::nullopt;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t value;
  if (!bson_init_static(&value, data, len)) return utils::Fail("the leased payment is not a document");
  Leased l;
  if (auto r = model::FromBson(&value, l.Payment); !r) return std::unexpected(r.error());
  l.Id = lease_id;
  l.Until = until;
  return l;
}

utils::Result<bool> Ledger::Renew(Leased& lease, Clock::time_point until) {
  if (!store_) return std::unexpected(NoStore());
  codec::BsonPtr filter = codec::NewBson();
  AppendText(filter.get(), "_id", lease.Payment.Id);
  AppendText(filter.get(), "leaseId", lease.Id);
  codec::BsonPtr update = codec::NewBson();
  bson_t set;
  bson_append_document_begin(update.get(), "$set", -1, &set);
  AppendDate(&set, "leaseTime", until);
  bson_append_document_end(update.get(), &set);
  auto n = UpdateOne(*store_, filter.get(), update.get(), false);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return false;
  lease.Until = until;
  return true;
}

utils::Result<void> Ledger::Checked(const Leased& lease, Clock::time_point now, Clock::time_point next) {
  if (!store_) return std::unexpected(NoStore());
  codec::BsonPtr filter = codec::NewBson();
  AppendText(filter.get(), "_id", lease.Payment.Id);
  // Only while the lease is still ours: after it ran out another instance
  // may have taken the payment and recorded its own check.
  AppendText(filter.get(), "leaseId", lease.Id);
  codec::BsonPtr update = codec::NewBson();
  bson_t set, unset, inc;
  bson_append_document_begin(update.get(), "$set", -1, &set);
  AppendDate(&set, "checkTime", now);
  AppendDate(&set, "nextCheckTime", next);
  AppendDate(&set, "leaseTime", now);
  bson_append_document_end(update.get(), &set);
  bson_append_document_begin(update.get(), "$unset", -1, &unset);
  AppendText(&unset, "leaseId", "");
  bson_append_document_end(update.get(), &unset);
  bson_append_document_begin(update.get(), "$inc", -1, &inc);
  bson_append_int32(&inc, "checks", -1, 1);
  bson_append_document_end(update.get(), &inc);
  auto n = UpdateOne(*store_, filter.get(), update.get(), false);
  if (!n) return std::unexpected(n.error());
  return utils::Ok();
}

utils::Result<DueSummary> Ledger::Due(const std::vector<Route>& routes, Clock::time_point now) const {
  if (!store_) return std::unexpected(NoStore());
  DueSummary out;
  if (routes.empty()) return out;
  codec::BsonPtr query = DueFilter(routes, now);
  auto coll = store_->GetCollection(kPaymentsCollection);
  bson_error_t error;
  const int64_t n = mongoc_collection_count_documents(coll.get(), query.get(), nullptr, nullptr, nullptr, &error);
  if (n < 0) return std::unexpected(db::MongoError("mongoc_collection_count_documents", error));
  out.Count = n;
  if (n == 0) return out;
  codec::BsonPtr opts(BCON_NEW("sort", "{", "nextCheckTime", BCON_INT32(1), "}", "limit", BCON_INT64(1), "projection",
                               "{", "nextCheckTime", BCON_INT32(1), "}"));
  db::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), query.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "nextCheckTime") && BSON_ITER_HOLDS_DATE_TIME(&it)) {
      out.Oldest = Clock::time_point(std::chrono::milliseconds(bson_iter_date_time(&it)));
    }
  }
  if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(db::MongoError("mongoc_cursor_next", error));
  return out;
}

utils::Result<int64_t> Ledger::RemoveFinal(Clock::time_point before) {
  if (!store_) return std::unexpected(NoStore());
  codec::BsonPtr filter = codec::NewBson();
  bson_t state, in, time;
  bson_append_document_begin(filter.get(), "state", -1, &state);
  bson_append_array_begin(&state, "$in", -1, &in);
  int i = 0;
  for (State s : {State::kPaid, State::kFailed, State::kRefunded}) AppendText(&in, std::to_string(i++).c_str(), StateName(s));
  bson_append_array_end(&state, &in);
  bson_append_document_end(filter.get(), &state);
  bson_append_document_begin(filter.get(), "updateTime", -1, &time);
  AppendDate(&time, "$lt", before);
  bson_append_document_end(filter.get(), &time);
  auto coll = store_->GetCollection(kPaymentsCollection);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_delete_many(coll.get(), filter.get(), nullptr, &reply, &error);
  codec::BsonPtr owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return std::unexpected(db::MongoError("mongoc_collection_delete_many", error));
  bson_iter_t it;
  return bson_iter_init_find(&it, owned.get(), "deletedCount") && BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_int64(&it)
                                                                                              : 0;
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
