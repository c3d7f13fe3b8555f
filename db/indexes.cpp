/*
 * Builds createIndexes commands from IndexSpec values and retries with fewer options when the
 * store refuses one. EnsureIndexes drives it: for each spec IndexDoc writes the index document,
 * CreateIndex sends it, and the error code that comes back decides whether to drop the filter,
 * drop the expiry or give up. The two flags passed to IndexDoc carry that decision from one try to
 * the next. IndexNames stands apart and only reads.
 */
#include "db/indexes.hpp"

#include "codec/bson_handles.hpp"

namespace paysvc::db {
namespace {

// The server's code for a command option it does not implement (FerretDB's
// answer to partialFilterExpression and expireAfterSeconds).
constexpr uint32_t kNotImplemented = 238;
// MongoDB's code for an index it cannot make (before 6.0, a partial filter with $in).
constexpr uint32_t kCannotCreateIndex = 67;

bool Partial(const IndexSpec& spec) { return !spec.PartialEquals.empty() || !spec.PartialIn.empty(); }

// Passes the length of v explicitly, so the view needs no terminating NUL; the -1 makes libbson
// measure the key itself.
void AppendText(bson_t* d, const std::string& key, std::string_view v) {
  bson_append_utf8(d, key.c_str(), -1, v.data(), static_cast<int>(v.size()));
}

codec::BsonPtr IndexDoc(const IndexSpec& spec, bool partial, bool ttl) {
  codec::BsonPtr doc = codec::NewBson();
  bson_t keys;
  bson_append_document_begin(doc.get(), "key", -1, &keys);
  // The order of Keys is kept, because it decides which queries and sorts a compound index can
  // serve.
  for (const auto& [field, order] : spec.Keys) bson_append_int32(&keys, field.c_str(), -1, order);
  bson_append_document_end(doc.get(), &keys);
  AppendText(doc.get(), "name", spec.Name);
  if (partial && Partial(spec)) {
    bson_t filter;
    bson_append_document_begin(doc.get(), "partialFilterExpression", -1, &filter);
    for (const auto& [field, value] : spec.PartialEquals) AppendText(&filter, field, value);
    // These conditions join the equalities in one filter, so a document must meet them all. A
    // field "state" with values "pending" and "failed" becomes {"state": {"$in": ["pending",
    // "failed"]}}.
    for (const auto& [field, values] : spec.PartialIn) {
      bson_t cond, list;
      bson_append_document_begin(&filter, field.c_str(), -1, &cond);
      bson_append_array_begin(&cond, "$in", -1, &list);
      // A BSON array is a document keyed "0", "1" and so on, hence the index as text.
      for (size_t i = 0; i < values.size(); ++i) AppendText(&list, std::to_string(i), values[i]);
      bson_append_array_end(&cond, &list);
      bson_append_document_end(&filter, &cond);
    }
    bson_append_document_end(doc.get(), &filter);
  }
  // Tests presence, not value: an expiry of zero seconds is still sent.
  if (ttl && spec.ExpireAfter) bson_append_int64(doc.get(), "expireAfterSeconds", -1, spec.ExpireAfter->count());
  return doc;
}

utils::Result<void> CreateIndex(const MongoDB& store, std::string_view collection, const bson_t* index) {
  codec::BsonPtr cmd = codec::NewBson();
  bson_append_utf8(cmd.get(), "createIndexes", -1, collection.data(), static_cast<int>(collection.size()));
  bson_t list;
  bson_append_array_begin(cmd.get(), "indexes", -1, &list);
  // The document is copied into the command, so the caller's temporary need only last for this
  // call.
  bson_append_document(&list, "0", -1, index);
  bson_append_array_end(cmd.get(), &list);
  PooledClient client = store.Database.Client().Pop();
  // The database handle uses the client, so it is declared after it and destroyed before the
  // client goes back to the pool.
  DatabasePtr db(mongoc_client_get_database(client.get(), store.Database.Name().c_str()));
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_database_write_command_with_opts(db.get(), cmd.get(), nullptr, &reply, &error);
  // The driver initialises the reply on failure too, so it is released before the result is looked
  // at.
  bson_destroy(&reply);
  if (!ok) return std::unexpected(MongoError("createIndexes " + std::string(collection), error));
  return utils::Ok();
}

}  // namespace

utils::Result<std::vector<std::string>> IndexNames(const MongoDB& store, std::string_view collection) {
  auto coll = store.GetCollection(collection);
  CursorPtr cursor(mongoc_collection_find_indexes_with_opts(coll.get(), nullptr));
  std::vector<std::string> names;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    // The text belongs to the cursor's current document and is copied before the next step; an
    // entry without a text name is skipped.
    if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) names.emplace_back(bson_iter_utf8(&it, nullptr));
  }
  bson_error_t error;
  // The loop ends the same way on exhaustion and on failure; only this check tells a full list
  // from a cut-off one.
  if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(MongoError("listIndexes", error));
  return names;
}

utils::Result<std::vector<std::string>> EnsureIndexes(const MongoDB& store, std::string_view collection,
                                                      const std::vector<IndexSpec>& specs) {
  std::vector<std::string> notes;
  for (const IndexSpec& spec : specs) {
    bool partial = true, ttl = true;
    // At most three tries for a spec: as asked, without the filter, then also without the expiry.
    for (;;) {
      auto made = CreateIndex(store, collection, IndexDoc(spec, partial, ttl).get());
      if (made) break;
      // From here to the end of the loop body, store names this flag and no longer the database.
      const bool store = made.error().domain == utils::Domain::kStore;
      const auto code = static_cast<uint32_t>(made.error().code);
      // Code 67 counts as a refused filter only if this try sent one; otherwise it is a real error
      // and ends the call.
      const bool partial_refused = store && partial && Partial(spec) && code == kCannotCreateIndex;
      if (!(store && code == kNotImplemented) && !partial_refused) return std::unexpected(made.error());
      // Code 238 is not taken to say which option was refused, so the filter goes first and the
      // expiry only on a further refusal.
      if (partial && Partial(spec)) {
        partial = false;
        notes.push_back("the store takes no partial index: " + spec.Name + " covers every document");
      } else if (ttl && spec.ExpireAfter) {
        ttl = false;
        notes.push_back("the store takes no TTL index: " + spec.Name + " removes nothing");
      } else {
        // Nothing is left to drop. Indexes made for earlier specs stay on the server, but their
        // notes are not returned.
        return std::unexpected(made.error());
      }
    }
  }
  return notes;
}

}  // namespace paysvc::db
