// The generic document repository: insert, delete by id, partial update by
// id, find one, find many, and a paged find with a total count, on the
// default database of a MongoDB holder.
//
// Documents are records (anything with ToBson/FromBson found by argument-
// dependent lookup, see BsonCodec below) or generic Maps. Queries are
// equality filters: every entry is wrapped in $eq so that a value such as
// {"$gt": 0} is compared as a plain embedded document, and a field name that
// starts with "$" names no stored field, so such a query matches nothing.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "db/mongo_db.hpp"
#include "db/repo/value.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace paysvc::repo {

// The store context of one operation.
struct RepoSession {
  std::stop_token Ctx;  // a background context: never stopped
  std::shared_ptr<db::MongoDB> Client;
  std::shared_ptr<db::RedisClient> Redis;  // carried, not used here
};

// (field, direction) pairs; 1 ascending, -1 descending.
using SortDoc = std::vector<std::pair<std::string, int>>;

struct DocSearchOptions {
  std::string CollectName;
  std::optional<Map> Query;
  std::vector<std::string> Project;
  std::optional<SortDoc> Sort;  // RepoSeachDocs only
};

struct PageSearchOptions {
  std::string CollectName;
  int64_t Page = 0;
  int64_t Size = 0;  // 0 or less: every document
  Map Query;         // null values and empty texts are dropped
  std::vector<std::string> Project;
  std::optional<SortDoc> Sort;
};

struct PageResult {
  std::vector<boost::json::object> List;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t Size = 0;
};

// {"list":[...],"total":n,"page":n,"size":n}; an empty page has "list":[].
void WriteJson(utils::JsonWriter& w, const PageResult& page);
std::string ToJson(const PageResult& page);

// The page is always there, also next to an error.
struct PageSearchOutcome {
  std::shared_ptr<PageResult> Page;
  utils::Result<void> Err;
};

struct DeleteResult {
  int64_t DeletedCount = 0;
};

struct UpdateResult {
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t UpsertedCount = 0;
  std::optional<Value> UpsertedID;
};

// How a document type is written to and read from BSON. Maps are built in;
// records provide `ToBson(record)` (returning an owning bson_t handle) or
// `ToBson(record, bson_t*)`, and `FromBson(const bson_t*, record&)` returning
// utils::Result<void>, in their own namespace.
template <class T>
struct BsonCodec {
  static codec::BsonPtr Encode(const T& doc) {
    if constexpr (requires(bson_t* out) { ToBson(doc, out); }) {
      auto out = codec::NewBson();
      ToBson(doc, out.get());
      return out;
    } else {
      auto b = ToBson(doc);
      return codec::CopyBson(&*b);
    }
  }
  static utils::Result<void> Decode(const bson_t* doc, T& out) { return FromBson(doc, out); }
};

template <>
struct BsonCodec<Map> {
  static codec::BsonPtr Encode(const Map& doc) { return MapToBson(doc); }
  static utils::Result<void> Decode(const bson_t* doc, Map& out) {
    auto m = MapFromBson(doc);
    if (!m) return std::unexpected(m.error());
    out = std::move(*m);
    return utils::Ok();
  }
};

// The untyped operations under the templates.
namespace detail {

// A query ready for the store; `none` when it cannot match any document.
struct Filter {
  codec::BsonPtr doc;
  bool none = false;
};
// convert_id: "_id" given as text is read as a hex object id (the all-zero
// id when malformed). drop_empty: null values and empty texts are left out.
Filter BuildFilter(const Map* query, bool convert_id, bool drop_empty);

utils::Result<std::string> AddDoc(const RepoSession& ctx, const std::string& collectName, codec::BsonPtr doc);
utils::Result<UpdateResult> UpdateSetDoc(const RepoSession& ctx, const std::string& collectName,
                                         const std::string& idstr, const bson_t* set);
// bson_t's alignment attribute keeps it out of std::function's signature.
struct FoundDoc {
  const bson_t* doc;
};
// Calls each(doc) for every document found; stops at its first error.
utils::Result<void> Find(const RepoSession& ctx, const std::string& collectName, const Filter& filter,
                         const std::vector<std::string>& project, const SortDoc* sort, int64_t limit, int64_t skip,
                         const std::function<utils::Result<void>(FoundDoc)>& each);

}  // namespace detail

template <class T>
utils::Result<std::string> RepoAddDoc(const RepoSession& ctx, const std::string& collectName, const T& doc) {
  return detail::AddDoc(ctx, collectName, BsonCodec<T>::Encode(doc));
}

utils::Result<DeleteResult> RepoDeleteDoc(const RepoSession& ctx, const std::string& collectName,
                                          const std::string& id);

template <class T>
utils::Result<UpdateResult> RepoUpdateSetDoc(const RepoSession& ctx, const std::string& collectName,
                                             const std::string& idstr, const T& model) {
  auto set = BsonCodec<T>::Encode(model);
  return detail::UpdateSetDoc(ctx, collectName, idstr, set.get());
}

// Found or not; v is left as it was when nothing matches.
template <class T>
utils::Result<bool> RepoSeachDoc(const RepoSession& ctx, const DocSearchOptions& param, T& v) {
  const auto filter = detail::BuildFilter(param.Query ? &*param.Query : nullptr, true, false);
  bool found = false;
  auto r = detail::Find(ctx, param.CollectName, filter, param.Project, nullptr, 1, 0,
                        [&](detail::FoundDoc hit) -> utils::Result<void> {
                          const bson_t* doc = hit.doc;
                          found = true;
                          return BsonCodec<T>::Decode(doc, v);
                        });
  if (!r) return std::unexpected(r.error());
  return found;
}

// out is replaced by the documents found; when one does not decode, by those
// before it, next to the decoding error. A failed find leaves out alone.
template <class T>
utils::Result<void> RepoSeachDocs(const RepoSession& ctx, const DocSearchOptions& param, std::vector<T>& out) {
  const auto filter = detail::BuildFilter(param.Query ? &*param.Query : nullptr, true, false);
  std::vector<T> list;
  bool decoded = true;
  auto r = detail::Find(ctx, param.CollectName, filter, param.Project, param.Sort ? &*param.Sort : nullptr, 0, 0,
                        [&](detail::FoundDoc hit) -> utils::Result<void> {
                          const bson_t* doc = hit.doc;
                          T item{};
                          auto d = BsonCodec<T>::Decode(doc, item);
                          if (!d) {
                            decoded = false;
                            return d;
                          }
                          list.push_back(std::move(item));
                          return utils::Ok();
                        });
  if (r || !decoded) out = std::move(list);
  return r;
}

PageSearchOutcome RepoPageSearch(const RepoSession& ctx, const PageSearchOptions& para);

}  // namespace paysvc::repo
