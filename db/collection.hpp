// A typed view on one collection: filters and updates are built of named,
// typed fields (the names from the records' field tables), and documents are
// read back through the records' own codecs. Nothing outside db/ and codec/
// speaks to the driver.
//
//   db::Collection payments(store, "payments");
//   db::Doc filter;
//   filter.Text(model::PaymentKey::kId, id).Text(model::PaymentKey::kState, "pending");
//   db::Doc update;
//   update.Set().Text(model::PaymentKey::kState, "paid");
//   auto matched = payments.UpdateOne(filter, update, {});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/bson_handles.hpp"
#include "utils/error.hpp"
#include "utils/time.hpp"

namespace paysvc::db {

class MongoDB;

// A document being built: a filter, an update, a sort or one of their parts.
// Keys are appended in call order.
class Doc {
 public:
  Doc();
  Doc(Doc&&) noexcept = default;
  Doc& operator=(Doc&&) noexcept = default;

  Doc& Text(std::string_view key, std::string_view v);
  Doc& Int32(std::string_view key, int32_t v);
  Doc& Int64(std::string_view key, int64_t v);
  Doc& Date(std::string_view key, std::chrono::system_clock::time_point t);
  Doc& Date(std::string_view key, const utils::Time& t);
  // {key: {$exists: present}}
  Doc& Exists(std::string_view key, bool present);
  // {key: {$lte: t}}
  Doc& AtMost(std::string_view key, std::chrono::system_clock::time_point t);
  // {key: {$lt: t}}
  Doc& Before(std::string_view key, std::chrono::system_clock::time_point t);
  // {key: {$gt: t}}
  Doc& After(std::string_view key, std::chrono::system_clock::time_point t);
  // {key: {$in: [values...]}}
  Doc& In(std::string_view key, const std::vector<std::string_view>& values);
  // {key: <sub>}; sub is copied.
  Doc& Sub(std::string_view key, const Doc& sub);
  // {key: [subs...]}, as $or takes them.
  Doc& List(std::string_view key, const std::vector<Doc>& subs);

  // The operator parts of an update: each gives the part's document, made on
  // first use, appended to this one when it is read (Bson()).
  Doc& Set();
  Doc& SetOnInsert();
  Doc& Unset();
  Doc& Inc();

  bool Empty() const;
  // The finished document; valid until this one changes.
  const bson_t* Bson() const;

 private:
  void Seal() const;
  mutable codec::BsonPtr doc_;
  // $set, $setOnInsert, $unset, $inc, until sealed into doc_.
  mutable std::unique_ptr<Doc> parts_[4];
  mutable bool sealed_ = false;
};

struct UpdateOptions {
  // Inserts the filter's equality fields with the update when nothing
  // matches. An insert that meets an existing _id (another writer's upsert,
  // or a record the filter did not match) counts as no match, not an error.
  bool upsert = false;
};

struct FindOptions {
  const Doc* sort = nullptr;
  int64_t limit = 0;  // none
  // The fields read back (with _id); none: every field.
  const Doc* projection = nullptr;
};

class Collection {
 public:
  Collection(std::shared_ptr<MongoDB> store, std::string name);

  struct Updated {
    int64_t Matched = 0;
    int64_t Upserted = 0;
    bool Any() const { return Matched + Upserted > 0; }
  };
  // One single-document update.
  utils::Result<Updated> UpdateOne(const Doc& filter, const Doc& update, const UpdateOptions& opts = {}) const;
  // The documents it matched.
  utils::Result<int64_t> UpdateMany(const Doc& filter, const Doc& update) const;
  utils::Result<int64_t> Count(const Doc& filter) const;
  // The documents it removed.
  utils::Result<int64_t> DeleteMany(const Doc& filter) const;

  // The documents the filter matches, in sort order when given, each read
  // with R's codec.
  template <class R>
  utils::Result<std::vector<R>> Find(const Doc& filter, const FindOptions& opts) const {
    auto docs = FindBson(filter, opts);
    if (!docs) return std::unexpected(docs.error());
    std::vector<R> out(docs->size());
    for (size_t i = 0; i < docs->size(); ++i) {
      if (auto ok = FromBson((*docs)[i].get(), out[i]); !ok) return std::unexpected(ok.error());
    }
    return out;
  }

  // The first document the filter matches (in sort order when given), read
  // with R's codec (FromBson(const bson_t*, R&)); none when nothing matches.
  template <class R>
  utils::Result<std::optional<R>> FindOne(const Doc& filter, const Doc* sort = nullptr) const {
    auto doc = FindOneBson(filter, sort);
    if (!doc) return std::unexpected(doc.error());
    if (!*doc) return std::optional<R>();
    R r{};
    if (auto ok = FromBson((*doc)->get(), r); !ok) return std::unexpected(ok.error());
    return std::optional<R>(std::move(r));
  }
  // The same document read twice, with two codecs.
  template <class R1, class R2>
  utils::Result<std::optional<std::pair<R1, R2>>> FindOne2(const Doc& filter) const {
    auto doc = FindOneBson(filter, nullptr);
    if (!doc) return std::unexpected(doc.error());
    if (!*doc) return std::optional<std::pair<R1, R2>>();
    std::pair<R1, R2> r{};
    if (auto ok = FromBson((*doc)->get(), r.first); !ok) return std::unexpected(ok.error());
    if (auto ok = FromBson((*doc)->get(), r.second); !ok) return std::unexpected(ok.error());
    return std::optional<std::pair<R1, R2>>(std::move(r));
  }

  // Makes an ascending index on key (nothing when it exists).
  utils::Result<void> CreateIndex(std::string_view key, std::string_view name) const;

  // Applies update to the first document the filter matches in sort order
  // and reads the document as it is afterwards; none when nothing matched.
  template <class R>
  utils::Result<std::optional<R>> FindOneAndUpdate(const Doc& filter, const Doc& sort, const Doc& update) const {
    auto doc = FindOneAndUpdateBson(filter, sort, update);
    if (!doc) return std::unexpected(doc.error());
    if (!*doc) return std::optional<R>();
    R r{};
    if (auto ok = FromBson((*doc)->get(), r); !ok) return std::unexpected(ok.error());
    return std::optional<R>(std::move(r));
  }

 private:
  utils::Result<std::optional<codec::BsonPtr>> FindOneBson(const Doc& filter, const Doc* sort) const;
  utils::Result<std::vector<codec::BsonPtr>> FindBson(const Doc& filter, const FindOptions& opts) const;
  utils::Result<std::optional<codec::BsonPtr>> FindOneAndUpdateBson(const Doc& filter, const Doc& sort,
                                                                    const Doc& update) const;
  utils::Result<Updated> Update(const Doc& filter, const Doc& update, bool many, bool upsert) const;

  std::shared_ptr<MongoDB> store_;
  std::string name_;
};

}  // namespace paysvc::db
