/*
 * Reads payments and refunds from the store and cuts them down to the records the matching takes.
 * Payments are found by account and paid time (PaidWithin) or by id (FindPayments); both build a
 * filter and leave the cursor to Each, which hands on one converted record at a time. FindRefunds
 * runs its own cursor over the refunds collection. An id without a record yields nothing, so
 * callers learn of it by its absence, and a record that cannot be decoded or a cursor error fails
 * the call.
 */
#include "reconcile/ledger_side.hpp"

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include "codec/bson_handles.hpp"
#include "db/model/records.hpp"
#include "db/mongo_db.hpp"
#include "db/mongoc_handles.hpp"
#include "ledger/ledger.hpp"
#include "ledger/refunds.hpp"

namespace paysvc::reconcile {
namespace {

// Trade numbers asked for at once.
constexpr size_t kBatch = 500;

LedgerPayment Of(const model::Payment& p) {
  LedgerPayment out;
  out.OutTradeNo = p.Id;
  out.Project = p.Project;
  out.OrderId = p.OrderId;
  out.State = p.State;
  // -1 keeps an amount that was not recorded apart from a recorded 0; the matcher skips its amount
  // check for it.
  out.AmountFen = p.Amount.value_or(-1);
  out.TradeNo = p.TradeNo;
  out.PaidTime = p.PaidTime.IsZero() ? 0 : p.PaidTime.UnixSeconds();
  return out;
}

utils::Result<void> Each(const db::MongoDB& store, const bson_t* filter,
                         const std::function<void(const LedgerPayment&)>& each) {
  auto coll = store.GetCollection(ledger::kPaymentsCollection);
  // Only what the matching reads: a day of a busy account is many records.
  codec::BsonPtr opts(BCON_NEW("projection", "{", "project", BCON_INT32(1), "orderId", BCON_INT32(1), "state",
                               BCON_INT32(1), "amount", BCON_INT32(1), "tradeNo", BCON_INT32(1), "paidTime",
                               BCON_INT32(1), "}", "batchSize", BCON_INT32(1000)));
  db::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter, opts.get(), nullptr));
  const bson_t* doc = nullptr;
  // doc belongs to the cursor and is good until the next step, hence the decoding into p first.
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    model::Payment p;
    if (auto r = model::FromBson(doc, p); !r) return std::unexpected(r.error());
    each(Of(p));
  }
  // mongoc_cursor_next answers false at the end and on failure alike; without this check a broken
  // read would pass for a shorter day.
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(db::MongoError("mongoc_cursor_next", error));
  return utils::Ok();
}

// {_id: {$in: ids[from, from + kBatch)}}
codec::BsonPtr IdIn(const std::vector<std::string>& ids, size_t from) {
  codec::BsonPtr filter = codec::NewBson();
  bson_t id, in;
  bson_append_document_begin(filter.get(), "_id", -1, &id);
  bson_append_array_begin(&id, "$in", -1, &in);
  for (size_t i = from; i < std::min(ids.size(), from + kBatch); ++i) {
    // BSON array keys are the decimal positions, counted afresh in each batch: with from = 500,
    // ids[500] gets key "0".
    const std::string key = std::to_string(i - from);
    bson_append_utf8(&in, key.c_str(), -1, ids[i].c_str(), static_cast<int>(ids[i].size()));
  }
  // The inner array must be closed before the document that holds it.
  bson_append_array_end(&id, &in);
  bson_append_document_end(filter.get(), &id);
  return filter;
}

}  // namespace

std::string Account::Name() const {
  std::string out = PayMode == 0 ? "alipay" : "wechatpay";
  out += Mode == 0 ? "/single" : "/multi";
  if (Mode != 0) out += "/" + SellerKey;
  return out;
}

utils::Result<void> PaidWithin(const db::MongoDB& store, const Account& account, int64_t day_start, int64_t day_end,
                               const std::function<void(const LedgerPayment&)>& each) {
  // State is not part of the filter; Matcher::AddLedger looks at it.
  codec::BsonPtr filter = codec::NewBson();
  bson_append_int32(filter.get(), "payMode", -1, account.PayMode);
  bson_append_int32(filter.get(), "mode", -1, account.Mode);
  if (account.Mode != 0) bson_append_utf8(filter.get(), "sellerKey", -1, account.SellerKey.c_str(), -1);
  bson_t range;
  bson_append_document_begin(filter.get(), "paidTime", -1, &range);
  // BSON dates count milliseconds, the arguments seconds. day_end itself is left out, so a payment
  // at midnight falls into one day only.
  bson_append_date_time(&range, "$gte", -1, day_start * 1000);
  bson_append_date_time(&range, "$lt", -1, day_end * 1000);
  bson_append_document_end(filter.get(), &range);
  return Each(store, filter.get(), each);
}

utils::Result<std::vector<LedgerPayment>> FindPayments(const db::MongoDB& store, const std::vector<std::string>& ids) {
  std::vector<LedgerPayment> out;
  // 1200 ids make three queries, of 500, 500 and 200; no ids make none.
  for (size_t from = 0; from < ids.size(); from += kBatch) {
    codec::BsonPtr filter = IdIn(ids, from);
    if (auto r = Each(store, filter.get(), [&out](const LedgerPayment& p) { out.push_back(p); }); !r) {
      return std::unexpected(r.error());
    }
  }
  return out;
}

utils::Result<std::vector<LedgerRefund>> FindRefunds(const db::MongoDB& store, const std::vector<std::string>& ids) {
  std::vector<LedgerRefund> out;
  auto coll = store.GetCollection(ledger::kRefundsCollection);
  // MongoDB returns _id although the projection does not name it.
  codec::BsonPtr opts(BCON_NEW("projection", "{", "outTradeNo", BCON_INT32(1), "state", BCON_INT32(1), "amount",
                               BCON_INT32(1), "}"));
  for (size_t from = 0; from < ids.size(); from += kBatch) {
    codec::BsonPtr filter = IdIn(ids, from);
    db::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      model::Refund r;
      if (auto ok = model::FromBson(doc, r); !ok) return std::unexpected(ok.error());
      out.push_back({r.Id, r.OutTradeNo, r.State, r.Amount.value_or(-1)});
    }
    bson_error_t error;
    if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(db::MongoError("mongoc_cursor_next", error));
  }
  return out;
}

}  // namespace paysvc::reconcile
