/*
 * Stores statement files in a GridFS bucket and reads them back by name. Both entry points open
 * the bucket on a pooled client, turn a filter into file ids through Ids, and then work by id.
 * Storing first deletes files of the same name, then uploads in pieces, then deletes what has
 * passed the retention period, so a failed upload ends the call before old files are removed.
 */
#include "reconcile/raw_files.hpp"

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <vector>

#include "codec/bson_handles.hpp"
#include "db/mongo_db.hpp"
#include "reconcile/handles.hpp"

namespace paysvc::reconcile {
namespace {

// Stream writes and reads wait at most this long for the server.
constexpr int32_t kStreamTimeoutMs = 30'000;

// Members are destroyed in reverse order, so the bucket goes before its database and the client is
// given back last. Keep this order: the driver's handles must not outlive the client they came
// from.
struct Bucket {
  db::PooledClient client;
  db::DatabasePtr database;
  GridfsBucketPtr bucket;
};

utils::Result<Bucket> Open(const db::MongoDB& store) {
  Bucket b{store.Database.Client().Pop(), nullptr, nullptr};
  b.database.reset(mongoc_client_get_database(b.client.get(), store.Database.Name().c_str()));
  codec::BsonPtr opts(BCON_NEW("bucketName", BCON_UTF8(std::string(kRawBucket).c_str())));
  bson_error_t error;
  b.bucket.reset(mongoc_gridfs_bucket_new(b.database.get(), opts.get(), nullptr, &error));
  if (!b.bucket) return std::unexpected(db::MongoError("mongoc_gridfs_bucket_new", error));
  return b;
}

// The files a filter matches, each as {"_id": <its id>} (bson_value_t is
// over-aligned for a vector's element).
utils::Result<std::vector<codec::BsonPtr>> Ids(mongoc_gridfs_bucket_t* bucket, const bson_t* filter) {
  db::CursorPtr cursor(mongoc_gridfs_bucket_find(bucket, filter, nullptr));
  std::vector<codec::BsonPtr> ids;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    // The iterator points into doc, which the cursor reuses on its next step, so the id is copied
    // into a document of its own.
    if (!bson_iter_init_find(&it, doc, "_id")) continue;
    codec::BsonPtr id = codec::NewBson();
    bson_append_value(id.get(), "_id", -1, bson_iter_value(&it));
    ids.push_back(std::move(id));
  }
  // The loop ends the same way at the last file and on a failure; only the cursor's error tells
  // them apart.
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(db::MongoError("mongoc_gridfs_bucket_find", error));
  return ids;
}

const bson_value_t* IdOf(const codec::BsonPtr& doc, bson_iter_t& it) {
  return bson_iter_init_find(&it, doc.get(), "_id") ? bson_iter_value(&it) : nullptr;
}

// The ids are collected before the first delete, so the cursor is finished by then. The first
// failed delete ends the call, and files deleted before it stay deleted.
utils::Result<void> DeleteAll(mongoc_gridfs_bucket_t* bucket, const bson_t* filter) {
  auto ids = Ids(bucket, filter);
  if (!ids) return std::unexpected(ids.error());
  for (const auto& doc : *ids) {
    bson_iter_t it;
    const bson_value_t* v = IdOf(doc, it);
    bson_error_t error;
    if (v != nullptr && !mongoc_gridfs_bucket_delete_by_id(bucket, v, &error)) {
      return std::unexpected(db::MongoError("mongoc_gridfs_bucket_delete_by_id", error));
    }
  }
  return utils::Ok();
}

}  // namespace

utils::Result<void> KeepRawFile(const db::MongoDB& store, const std::string& statement_id, std::string_view bytes,
                                std::chrono::system_clock::time_point now) {
  auto b = Open(store);
  if (!b) return std::unexpected(b.error());
  codec::BsonPtr same(BCON_NEW("filename", BCON_UTF8(statement_id.c_str())));
  if (auto r = DeleteAll(b->bucket.get(), same.get()); !r) return r;
  bson_value_t id;
  bson_error_t error;
  MongocStreamPtr up(mongoc_gridfs_bucket_open_upload_stream(b->bucket.get(), statement_id.c_str(), nullptr, &id, &error));
  if (!up) return std::unexpected(db::MongoError("mongoc_gridfs_bucket_open_upload_stream", error));
  // The new file's id is not needed, since later calls find it by filename, but the driver
  // allocated it for the caller to free.
  bson_value_destroy(&id);
  // Writes go out in pieces of at most 1 MiB: 2.5 MiB takes three, of 1, 1 and 0.5 MiB. A short
  // write counts as a failure and aborts the upload. Empty input skips the loop and stores an
  // empty file.
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min<size_t>(bytes.size() - at, 1 << 20);
    if (mongoc_stream_write(up.get(), const_cast<char*>(bytes.data() + at), n, kStreamTimeoutMs) !=
        static_cast<ssize_t>(n)) {
      mongoc_gridfs_bucket_abort_upload(up.get());
      mongoc_gridfs_bucket_stream_error(up.get(), &error);
      return std::unexpected(db::MongoError("mongoc_stream_write", error));
    }
    at += n;
  }
  // Closing flushes what is still buffered and completes the file, so its result matters as much
  // as that of a write.
  if (mongoc_stream_close(up.get()) != 0) {
    mongoc_gridfs_bucket_stream_error(up.get(), &error);
    return std::unexpected(db::MongoError("mongoc_stream_close", error));
  }
  // Age runs from the upload, not from the statement's day. With now at day 20000 since the epoch
  // the cutoff is day 19910, and a file uploaded exactly then stays, as $lt is strict.
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::milliseconds>((now - kRawRetention).time_since_epoch()).count();
  codec::BsonPtr old(BCON_NEW("uploadDate", "{", "$lt", BCON_DATE_TIME(cutoff), "}"));
  return DeleteAll(b->bucket.get(), old.get());
}

utils::Result<std::string> RawFile(const db::MongoDB& store, const std::string& statement_id) {
  auto b = Open(store);
  if (!b) return std::unexpected(b.error());
  codec::BsonPtr same(BCON_NEW("filename", BCON_UTF8(statement_id.c_str())));
  auto ids = Ids(b->bucket.get(), same.get());
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return std::string();
  std::string out;
  bson_error_t error;
  bson_iter_t it;
  const bson_value_t* id = IdOf(ids->front(), it);
  if (id == nullptr) return std::string();
  MongocStreamPtr down(mongoc_gridfs_bucket_open_download_stream(b->bucket.get(), id, &error));
  if (!down) return std::unexpected(db::MongoError("mongoc_gridfs_bucket_open_download_stream", error));
  char buf[1 << 16];
  // A read returns once it has at least one byte, up to 64 KiB; zero is the end of the file and a
  // negative count a failure.
  ssize_t n = 0;
  while ((n = mongoc_stream_read(down.get(), buf, sizeof buf, 1, kStreamTimeoutMs)) > 0) out.append(buf, static_cast<size_t>(n));
  if (n < 0) {
    mongoc_gridfs_bucket_stream_error(down.get(), &error);
    return std::unexpected(db::MongoError("mongoc_stream_read", error));
  }
  return out;
}

}  // namespace paysvc::reconcile
