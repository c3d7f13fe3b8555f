#include "db/collection.hpp"

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <stdexcept>

#include "db/mongo_client.hpp"
#include "db/mongo_db.hpp"
#include "db/mongoc_handles.hpp"

namespace paysvc::db {
namespace {

// The server's code for an insert that meets an existing _id.
constexpr uint32_t kDuplicateKey = 11000;
constexpr const char* kParts[] = {"$set", "$setOnInsert", "$unset", "$inc"};

int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int Len(std::string_view key) { return static_cast<int>(key.size()); }

void Check(bool ok, std::string_view key) {
  if (!ok) throw std::length_error("cannot append the field " + std::string(key) + " to a store document");
}

int64_t Counted(const bson_t* reply, std::initializer_list<const char*> keys) {
  int64_t n = 0;
  bson_iter_t it;
  for (const char* key : keys) {
    if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) n += bson_iter_as_int64(&it);
  }
  return n;
}

}  // namespace

Doc::Doc() : doc_(codec::NewBson()) {}

Doc& Doc::Text(std::string_view key, std::string_view v) {
  Check(bson_append_utf8(doc_.get(), key.data(), Len(key), v.data(), static_cast<int>(v.size())), key);
  return *this;
}
Doc& Doc::Int32(std::string_view key, int32_t v) {
  Check(bson_append_int32(doc_.get(), key.data(), Len(key), v), key);
  return *this;
}
Doc& Doc::Int64(std::string_view key, int64_t v) {
  Check(bson_append_int64(doc_.get(), key.data(), Len(key), v), key);
  return *this;
}
Doc& Doc::Date(std::string_view key, std::chrono::system_clock::time_point t) {
  Check(bson_append_date_time(doc_.get(), key.data(), Len(key), Millis(t)), key);
  return *this;
}
Doc& Doc::Date(std::string_view key, const utils::Time& t) {
  Check(bson_append_date_time(doc_.get(), key.data(), Len(key), t.UnixMilli()), key);
  return *this;
}
Doc& Doc::Exists(std::string_view key, bool present) {
  Doc cond;
  Check(bson_append_bool(cond.doc_.get(), "$exists", -1, present), key);
  return Sub(key, cond);
}
Doc& Doc::AtMost(std::string_view key, std::chrono::system_clock::time_point t) {
  Doc cond;
  cond.Date("$lte", t);
  return Sub(key, cond);
}
Doc& Doc::Before(std::string_view key, std::chrono::system_clock::time_point t) {
  Doc cond;
  cond.Date("$lt", t);
  return Sub(key, cond);
}
Doc& Doc::After(std::string_view key, std::chrono::system_clock::time_point t) {
  Doc cond;
  cond.Date("$gt", t);
  return Sub(key, cond);
}
Doc& Doc::In(std::string_view key, const std::vector<std::string_view>& values) {
  Doc cond;
  bson_t arr;
  Check(bson_append_array_begin(cond.doc_.get(), "$in", -1, &arr), key);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string k = std::to_string(i);
    Check(bson_append_utf8(&arr, k.c_str(), Len(k), values[i].data(), Len(values[i])), k);
  }
  Check(bson_append_array_end(cond.doc_.get(), &arr), key);
  return Sub(key, cond);
}
Doc& Doc::Sub(std::string_view key, const Doc& sub) {
  Check(bson_append_document(doc_.get(), key.data(), Len(key), sub.Bson()), key);
  return *this;
}
Doc& Doc::List(std::string_view key, const std::vector<Doc>& subs) {
  bson_t arr;
  Check(bson_append_array_begin(doc_.get(), key.data(), Len(key), &arr), key);
  for (size_t i = 0; i < subs.size(); ++i) {
    const std::string k = std::to_string(i);
    Check(bson_append_document(&arr, k.c_str(), Len(k), subs[i].Bson()), k);
  }
  Check(bson_append_array_end(doc_.get(), &arr), key);
  return *this;
}

namespace {
Doc& Part(std::unique_ptr<Doc>& p, bool sealed) {
  if (sealed) throw std::logic_error("a store update changed after it was read");
  if (!p) p = std::make_unique<Doc>();
  return *p;
}
}  // namespace

Doc& Doc::Set() { return Part(parts_[0], sealed_); }
Doc& Doc::SetOnInsert() { return Part(parts_[1], sealed_); }
Doc& Doc::Unset() { return Part(parts_[2], sealed_); }
Doc& Doc::Inc() { return Part(parts_[3], sealed_); }

void Doc::Seal() const {
  if (sealed_) return;
  sealed_ = true;
  for (size_t i = 0; i < std::size(parts_); ++i) {
    if (parts_[i]) Check(bson_append_document(doc_.get(), kParts[i], -1, parts_[i]->Bson()), kParts[i]);
  }
}

bool Doc::Empty() const { return bson_empty(Bson()); }

const bson_t* Doc::Bson() const {
  Seal();
  return doc_.get();
}

Collection::Collection(std::shared_ptr<MongoDB> store, std::string name)
    : store_(std::move(store)), name_(std::move(name)) {}

utils::Result<Collection::Updated> Collection::Update(const Doc& filter, const Doc& update, bool many,
                                                     bool upsert) const {
  if (!store_) return utils::Fail("no store for the collection " + name_);
  auto coll = store_->GetCollection(name_);
  codec::BsonPtr opts(BCON_NEW("upsert", BCON_BOOL(upsert)));
  bson_t reply;
  bson_error_t error;
  const bool ok = many ? mongoc_collection_update_many(coll.get(), filter.Bson(), update.Bson(), opts.get(), &reply, &error)
                       : mongoc_collection_update_one(coll.get(), filter.Bson(), update.Bson(), opts.get(), &reply, &error);
  codec::BsonPtr owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) {
    if (upsert && error.code == kDuplicateKey) return Updated{};
    return std::unexpected(MongoError(many ? "mongoc_collection_update_many" : "mongoc_collection_update_one", error));
  }
  return Updated{Counted(owned.get(), {"matchedCount"}), Counted(owned.get(), {"upsertedCount"})};
}

utils::Result<Collection::Updated> Collection::UpdateOne(const Doc& filter, const Doc& update,
                                                         const UpdateOptions& opts) const {
  return Update(filter, update, false, opts.upsert);
}

utils::Result<int64_t> Collection::UpdateMany(const Doc& filter, const Doc& update) const {
  auto n = Update(filter, update, true, false);
  if (!n) return std::unexpected(n.error());
  return n->Matched;
}

utils::Result<void> Collection::CreateIndex(std::string_view key, std::string_view name) const {
  if (!store_) return utils::Fail("no store for the collection " + name_);
  auto coll = store_->GetCollection(name_);
  Doc keys;
  keys.Int32(key, 1);
  Doc index;
  index.Sub("key", keys).Text("name", name);
  codec::BsonPtr cmd = codec::NewBson();
  bson_append_utf8(cmd.get(), "createIndexes", -1, name_.c_str(), static_cast<int>(name_.size()));
  bson_t arr;
  bson_append_array_begin(cmd.get(), "indexes", -1, &arr);
  bson_append_document(&arr, "0", -1, index.Bson());
  bson_append_array_end(cmd.get(), &arr);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_write_command_with_opts(coll.get(), cmd.get(), nullptr, &reply, &error);
  bson_destroy(&reply);
  if (!ok) return std::unexpected(MongoError("createIndexes", error));
  return utils::Ok();
}

utils::Result<int64_t> Collection::Count(const Doc& filter) const {
  if (!store_) return utils::Fail("no store for the collection " + name_);
  auto coll = store_->GetCollection(name_);
  bson_error_t error;
  const int64_t n = mongoc_collection_count_documents(coll.get(), filter.Bson(), nullptr, nullptr, nullptr, &error);
  if (n < 0) return std::unexpected(MongoError("mongoc_collection_count_documents", error));
  return n;
}

utils::Result<int64_t> Collection::DeleteMany(const Doc& filter) const {
  if (!store_) return utils::Fail("no store for the collection " + name_);
  auto coll = store_->GetCollection(name_);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_delete_many(coll.get(), filter.Bson(), nullptr, &reply, &error);
  codec::BsonPtr owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return std::unexpected(MongoError("mongoc_collection_delete_many", error));
  return Counted(owned.get(), {"deletedCount"});
}

utils::Result<std::vector<codec::BsonPtr>> Collection::FindBson(const Doc& filter, const FindOptions& opts) const {
  if (!store_) return utils::Fail("no store for the collection " + name_);
  auto coll = store_->GetCollection(name_);
  codec::BsonPtr o = codec::NewBson();
  if (opts.sort != nullptr) bson_append_document(o.get(), "sort", -1, opts.sort->Bson());
  if (opts.limit > 0) bson_append_int64(o.get(), "limit", -1, opts.limit);
  if (opts.projection != nullptr) bson_append_document(o.get(), "projection", -1, opts.projection->Bson());
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.Bson(), o.get(), nullptr));
  std::vector<codec::BsonPtr> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) out.push_back(codec::CopyBson(doc));
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(MongoError("mongoc_cursor_next", error));
  return out;
}

utils::Result<std::optional<codec::BsonPtr>> Collection::FindOneBson(const Doc& filter, const Doc* sort) const {
  if (!store_) return utils::Fail("no store for the collection " + name_);
  auto coll = store_->GetCollection(name_);
  codec::BsonPtr opts(BCON_NEW("limit", BCON_INT64(1)));
  if (sort != nullptr) bson_append_document(opts.get(), "sort", -1, sort->Bson());
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.Bson(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) return std::optional<codec::BsonPtr>(codec::CopyBson(doc));
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(MongoError("mongoc_cursor_next", error));
  return std::optional<codec::BsonPtr>();
}

utils::Result<std::optional<codec::BsonPtr>> Collection::FindOneAndUpdateBson(const Doc& filter, const Doc& sort,
                                                                              const Doc& update) const {
  if (!store_) return utils::Fail("no store for the collection " + name_);
  auto coll = store_->GetCollection(name_);
  std::unique_ptr<mongoc_find_and_modify_opts_t, decltype(&mongoc_find_and_modify_opts_destroy)> opts(
      mongoc_find_and_modify_opts_new(), &mongoc_find_and_modify_opts_destroy);
  if (!sort.Empty()) mongoc_find_and_modify_opts_set_sort(opts.get(), sort.Bson());
  mongoc_find_and_modify_opts_set_update(opts.get(), update.Bson());
  mongoc_find_and_modify_opts_set_flags(opts.get(), MONGOC_FIND_AND_MODIFY_RETURN_NEW);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_find_and_modify_with_opts(coll.get(), filter.Bson(), opts.get(), &reply, &error);
  codec::BsonPtr owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return std::unexpected(MongoError("mongoc_collection_find_and_modify_with_opts", error));
  bson_iter_t it;
  if (!bson_iter_init_find(&it, owned.get(), "value") || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return std::optional<codec::BsonPtr>();
  }
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  codec::BsonPtr value(bson_new_from_data(data, len));
  if (!value) return utils::Fail("the updated document of " + name_ + " is not a document");
  return std::optional<codec::BsonPtr>(std::move(value));
}

}  // namespace paysvc::db
