/*
 * Writes a statement's outcome to MongoDB as one document and reads a date's documents back as
 * JSON. SaveStatement builds the whole document from the report and replaces the one under the
 * same _id; StatementsJson finds documents by their "date" field and turns each into a JSON
 * object. Several optional values are left out rather than stored empty, so a reader must expect
 * their keys to be absent.
 */
#include "reconcile/statements.hpp"

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <chrono>

#include "codec/bson_handles.hpp"
#include "db/mongo_db.hpp"
#include "db/mongoc_handles.hpp"
#include "utils/json.hpp"
#include "utils/time.hpp"

namespace paysvc::reconcile {
namespace {

void Text(bson_t* d, const char* key, std::string_view v) {
  // The length is passed because a string_view need not end in a null byte; -1 makes libbson
  // measure the key.
  bson_append_utf8(d, key, -1, v.data(), static_cast<int>(v.size()));
}

void Totals(bson_t* parent, const char* key, int64_t payments, int64_t amount, int64_t refunds, int64_t refunded,
            int64_t fee, bool with_fee) {
  bson_t t;
  // The parent must not be appended to again until bson_append_document_end has closed t.
  bson_append_document_begin(parent, key, -1, &t);
  bson_append_int64(&t, "payments", -1, payments);
  bson_append_int64(&t, "amount", -1, amount);
  if (with_fee) {
    bson_append_int64(&t, "refunds", -1, refunds);
    bson_append_int64(&t, "refundAmount", -1, refunded);
    bson_append_int64(&t, "fee", -1, fee);
  }
  bson_append_document_end(parent, &t);
}

}  // namespace

std::string StatementId(const Account& account, std::string_view date) {
  return account.Name() + "/" + std::string(date);
}

utils::Result<void> SaveStatement(const db::MongoDB& store, const StatementReport& r) {
  const std::string id = StatementId(r.For, r.Date);
  // The filter and the document carry the same _id, so a second run finds the first run's record
  // instead of adding another.
  codec::BsonPtr filter = codec::NewBson();
  Text(filter.get(), "_id", id);
  codec::BsonPtr doc = codec::NewBson();
  bson_t* d = doc.get();
  Text(d, "_id", id);
  Text(d, "account", r.For.Name());
  bson_append_int32(d, "payMode", -1, r.For.PayMode);
  bson_append_int32(d, "mode", -1, r.For.Mode);
  if (!r.For.SellerKey.empty()) Text(d, "sellerKey", r.For.SellerKey);
  Text(d, "date", r.Date);
  Text(d, "state", StatementStateName(r.State));
  const auto& s = r.Result.Statement;
  Totals(d, "statement", s.Payments, s.AmountFen, s.Refunds, s.RefundFen, s.FeeFen, true);
  // with_fee is false here, so the ledger's part holds "payments" and "amount" alone and the three
  // zeros are not written.
  Totals(d, "ledger", r.Result.LedgerPayments, r.Result.LedgerAmountFen, 0, 0, 0, false);
  bson_append_int64(d, "matched", -1, r.Result.Matched);
  bson_t list;
  bson_append_array_begin(d, "discrepancies", -1, &list);
  for (size_t i = 0; i < r.Result.Discrepancies.size(); ++i) {
    const auto& x = r.Result.Discrepancies[i];
    // A BSON array is a document keyed "0", "1", "2" and so on, and these appends leave the keys
    // to the caller.
    const std::string key = std::to_string(i);
    bson_t e;
    bson_append_document_begin(&list, key.c_str(), -1, &e);
    Text(&e, "kind", DiscrepancyKindName(x.Kind));
    Text(&e, "outTradeNo", x.OutTradeNo);
    if (!x.TradeNo.empty()) Text(&e, "tradeNo", x.TradeNo);
    if (!x.OutRefundNo.empty()) Text(&e, "outRefundNo", x.OutRefundNo);
    if (x.Kind != DiscrepancyKind::kNotInStatement) bson_append_int64(&e, "statement", -1, x.StatementFen);
    // A negative LedgerFen leaves the key out, while 0 is a value and is written.
    if (x.LedgerFen >= 0) bson_append_int64(&e, "ledger", -1, x.LedgerFen);
    if (!x.LedgerState.empty()) Text(&e, "ledgerState", x.LedgerState);
    bson_append_document_end(&list, &e);
  }
  bson_append_array_end(d, &list);
  bson_append_array_begin(d, "repairs", -1, &list);
  for (size_t i = 0; i < r.Repairs.size(); ++i) {
    const std::string key = std::to_string(i);
    bson_t e;
    bson_append_document_begin(&list, key.c_str(), -1, &e);
    Text(&e, "outTradeNo", r.Repairs[i].OutTradeNo);
    if (!r.Repairs[i].OutRefundNo.empty()) Text(&e, "outRefundNo", r.Repairs[i].OutRefundNo);
    bson_append_bool(&e, "pushed", -1, r.Repairs[i].Pushed);
    if (!r.Repairs[i].Error.empty()) Text(&e, "error", r.Repairs[i].Error);
    bson_append_document_end(&list, &e);
  }
  bson_append_array_end(d, &list);
  if (!r.Error.empty()) Text(d, "error", r.Error);
  bson_append_date_time(d, "updateTime", -1,
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());

  auto coll = store.GetCollection(kStatementsCollection);
  // Upsert inserts a day's first record. As a later one replaces the document whole, the "error"
  // of a failed run disappears when the next run has none.
  codec::BsonPtr opts(BCON_NEW("upsert", BCON_BOOL(true)));
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_replace_one(coll.get(), filter.get(), doc.get(), opts.get(), &reply, &error);
  // The driver sets reply on success and on failure, so it is freed before the result is looked
  // at.
  bson_destroy(&reply);
  if (!ok) return std::unexpected(db::MongoError("mongoc_collection_replace_one", error));
  return utils::Ok();
}

utils::Result<std::string> StatementsJson(const db::MongoDB& store, std::string_view date) {
  auto coll = store.GetCollection(kStatementsCollection);
  codec::BsonPtr filter = codec::NewBson();
  Text(filter.get(), "date", date);
  codec::BsonPtr opts(BCON_NEW("sort", "{", "_id", BCON_INT32(1), "}"));
  db::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  boost::json::array out;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    char* text = bson_as_relaxed_extended_json(doc, nullptr);
    // A failed conversion gives a null text, which is read as "null" and refused below as no
    // object.
    auto parsed = utils::ParseJson(text ? text : "null");
    bson_free(text);
    if (!parsed || !parsed->is_object()) return utils::Fail("a statement record that is no JSON object");
    boost::json::object& o = parsed->as_object();
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "updateTime") && BSON_ITER_HOLDS_DATE_TIME(&it)) {
      // Relaxed extended JSON writes a date as an object with "$date"; the time is taken from the
      // BSON and put in its place as a string.
      o["updateTime"] = utils::FormatRfc3339(utils::Time::FromUnixMilli(bson_iter_date_time(&it)));
    }
    out.push_back(std::move(*parsed));
  }
  bson_error_t error;
  // mongoc_cursor_next returns false at the end and on an error alike; without this check a broken
  // read would pass for a shorter list.
  if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(db::MongoError("mongoc_cursor_next", error));
  utils::JsonWriter w;
  w.Value(boost::json::value(std::move(out)));
  return w.Take();
}

}  // namespace paysvc::reconcile
