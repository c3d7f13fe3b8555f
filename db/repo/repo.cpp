#include "db/repo/repo.hpp"

#include "db/model/bson_json.hpp"

#include <cstring>
#include <stdexcept>

namespace paysvc::repo {
namespace {

const db::MongoDB& Holder(const RepoSession& ctx) {
  if (!ctx.Client) throw std::invalid_argument("RepoSession without a MongoDB holder");
  return *ctx.Client;
}

// Malformed hex gives the all-zero id, which no stored document carries.
bson_oid_t ParseOid(std::string_view hex) {
  bson_oid_t oid{};
  if (hex.size() == 24 && bson_oid_is_valid(hex.data(), hex.size())) bson_oid_init_from_string(&oid, std::string(hex).c_str());
  return oid;
}

codec::BsonPtr IdFilter(const std::string& idstr) {
  const bson_oid_t oid = ParseOid(idstr);
  auto filter = codec::NewBson();
  BSON_APPEND_OID(filter.get(), "_id", &oid);
  return filter;
}

// BSON keys cannot hold a NUL byte, so no stored field or embedded document
// has one.
bool HoldsNul(std::string_view key) { return key.find('\0') != std::string_view::npos; }

bool HasNulKey(const boost::json::value& v) {
  if (const auto* obj = v.if_object()) {
    for (const auto& kv : *obj) {
      if (HoldsNul(kv.key()) || HasNulKey(kv.value())) return true;
    }
  } else if (const auto* arr = v.if_array()) {
    for (const auto& e : *arr) {
      if (HasNulKey(e)) return true;
    }
  }
  return false;
}

int64_t ReplyInt(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
  return 0;
}

}  // namespace

void WriteJson(utils::JsonWriter& w, const PageResult& page) {
  w.BeginObject().Key("list").BeginArray();
  for (const auto& doc : page.List) w.Value(boost::json::value(doc));
  w.EndArray();
  w.Field("total", page.Total).Field("page", page.Page).Field("size", page.Size);
  w.EndObject();
}

std::string ToJson(const PageResult& page) {
  utils::JsonWriter w;
  WriteJson(w, page);
  return w.Take();
}

namespace detail {

Filter BuildFilter(const Map* query, bool convert_id, bool drop_empty) {
  Filter f{codec::NewBson(), false};
  if (query == nullptr) return f;
  for (const auto& [name, value] : *query) {
    if (!name.empty() && name.front() == '$') {
      // An operator in the name place would change what the query does.
      f.none = true;
      return f;
    }
    const auto* text = value.Text();
    if (drop_empty && (value.IsNull() || (text != nullptr && text->empty()))) continue;
    if (HoldsNul(name) || (value.Json() != nullptr && HasNulKey(*value.Json()))) {
      // Such a name or value could equal nothing stored.
      f.none = true;
      return f;
    }
    bson_t cond;
    bson_append_document_begin(f.doc.get(), name.data(), static_cast<int>(name.size()), &cond);
    if (convert_id && name == "_id" && text != nullptr) {
      const bson_oid_t oid = ParseOid(std::string_view(text->data(), text->size()));
      BSON_APPEND_OID(&cond, "$eq", &oid);
    } else {
      AppendValue(&cond, "$eq", value);
    }
    bson_append_document_end(f.doc.get(), &cond);
  }
  return f;
}

utils::Result<std::string> AddDoc(const RepoSession& ctx, const std::string& collectName, codec::BsonPtr doc) {
  bson_oid_t oid;
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc.get(), "_id")) {
    if (!BSON_ITER_HOLDS_OID(&it)) return utils::Fail("_id is not an object id");
    bson_oid_copy(bson_iter_oid(&it), &oid);
  } else {
    // The id is made here rather than by the server so that it is known without a reply field.
    bson_oid_init(&oid, nullptr);
    auto with_id = codec::NewBson();
    BSON_APPEND_OID(with_id.get(), "_id", &oid);
    bson_concat(with_id.get(), doc.get());
    doc = std::move(with_id);
  }
  auto coll = Holder(ctx).GetCollection(collectName);
  bson_error_t error;
  if (!mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error)) {
    return std::unexpected(db::StoreError(error));
  }
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return std::string(hex);
}

utils::Result<UpdateResult> UpdateSetDoc(const RepoSession& ctx, const std::string& collectName,
                                         const std::string& idstr, const bson_t* set) {
  auto filter = IdFilter(idstr);
  auto update = codec::NewBson();
  BSON_APPEND_DOCUMENT(update.get(), "$set", set);
  auto coll = Holder(ctx).GetCollection(collectName);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_update_one(coll.get(), filter.get(), update.get(), nullptr, &reply, &error);
  codec::BsonPtr owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return std::unexpected(db::StoreError(error));
  UpdateResult r;
  r.MatchedCount = ReplyInt(owned.get(), "matchedCount");
  r.ModifiedCount = ReplyInt(owned.get(), "modifiedCount");
  r.UpsertedCount = ReplyInt(owned.get(), "upsertedCount");
  bson_iter_t it;
  if (bson_iter_init_find(&it, owned.get(), "upsertedId") && BSON_ITER_HOLDS_OID(&it)) {
    std::array<uint8_t, 12> bytes{};
    std::memcpy(bytes.data(), bson_iter_oid(&it)->bytes, 12);
    r.UpsertedID = Value(utils::ObjectId(bytes));
  }
  return r;
}

utils::Result<void> Find(const RepoSession& ctx, const std::string& collectName, const Filter& filter,
                         const std::vector<std::string>& project, const SortDoc* sort, int64_t limit, int64_t skip,
                         const std::function<utils::Result<void>(FoundDoc)>& each) {
  if (filter.none) return utils::Ok();
  auto opts = codec::NewBson();
  if (!project.empty()) {
    bson_t proj;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &proj);
    for (const auto& field : project) bson_append_int32(&proj, field.data(), static_cast<int>(field.size()), 1);
    bson_append_document_end(opts.get(), &proj);
  }
  if (sort != nullptr) {
    bson_t s;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &s);
    for (const auto& [field, dir] : *sort) bson_append_int32(&s, field.data(), static_cast<int>(field.size()), dir);
    bson_append_document_end(opts.get(), &s);
  }
  if (limit != 0) BSON_APPEND_INT64(opts.get(), "limit", limit);
  if (skip != 0) BSON_APPEND_INT64(opts.get(), "skip", skip);

  auto coll = Holder(ctx).GetCollection(collectName);
  db::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.doc.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (auto r = each(FoundDoc{doc}); !r) return r;
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) {
    return std::unexpected(db::StoreError(error));
  }
  return utils::Ok();
}

}  // namespace detail

utils::Result<DeleteResult> RepoDeleteDoc(const RepoSession& ctx, const std::string& collectName,
                                          const std::string& id) {
  auto filter = IdFilter(id);
  auto coll = Holder(ctx).GetCollection(collectName);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_delete_one(coll.get(), filter.get(), nullptr, &reply, &error);
  const int64_t deleted = ReplyInt(&reply, "deletedCount");
  bson_destroy(&reply);
  if (!ok) return std::unexpected(db::StoreError(error));
  return DeleteResult{deleted};
}

PageSearchOutcome RepoPageSearch(const RepoSession& ctx, const PageSearchOptions& para) {
  int64_t limit = 0;
  int64_t skip = 0;
  if (para.Size > 0) {
    limit = para.Size;
    // Pages come from callers' query strings: wrap like the platform's 64-bit
    // arithmetic instead of overflowing, and let the store refuse the result.
    skip = static_cast<int64_t>(static_cast<uint64_t>(para.Size) * (static_cast<uint64_t>(para.Page) - 1));
  }
  const auto filter = detail::BuildFilter(&para.Query, true, true);
  auto page = std::make_shared<PageResult>();
  page->Page = para.Page;
  page->Size = para.Size;
  std::vector<boost::json::object> list;
  bool decoded = true;
  auto r = detail::Find(ctx, para.CollectName, filter, para.Project, para.Sort ? &*para.Sort : nullptr, limit, skip,
                        [&](detail::FoundDoc hit) -> utils::Result<void> {
                          const bson_t* doc = hit.doc;
                          auto obj = model::BsonToJsonObject(doc);
                          if (!obj) {
                            decoded = false;
                            return std::unexpected(obj.error());
                          }
                          list.push_back(std::move(*obj));
                          return utils::Ok();
                        });
  // A failed find leaves the page empty; a document that does not decode ends
  // the list but not the page: the count still runs.
  if ((!r && decoded) || filter.none) return {page, std::move(r)};
  page->List = std::move(list);
  auto coll = Holder(ctx).GetCollection(para.CollectName);
  bson_error_t error;
  const int64_t total = mongoc_collection_count_documents(coll.get(), filter.doc.get(), nullptr, nullptr, nullptr, &error);
  if (total >= 0) {
    page->Total = total;
  } else if (r) {
    // A page without its total is no answer: "total": 0 next to a full list
    // would tell the caller there is nothing more to page through.
    r = std::unexpected(db::StoreError(error));
  }
  return {page, std::move(r)};
}

}  // namespace paysvc::repo
