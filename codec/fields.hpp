// The field tables behind the records' JSON and BSON forms. A record lists
// its fields once (member, JSON key, BSON key) and the generic encoders here
// apply the platform's rules to every field:
//  - texts, lists and absent optionals are left out of both forms, unless
//    the field is marked `always`;
//  - object ids and times are always written in JSON and left out of BSON
//    when zero;
//  - reading JSON matches a key exactly, then ignoring ASCII case; reading
//    BSON matches exactly, then the lower-cased element name; null leaves a
//    field unset; unknown keys are ignored.
// Included by the record sources only (comm/pay, db/model).
#pragma once

#include <bson/bson.h>

#include <boost/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "codec/record_api.hpp"
#include "codec/bson_handles.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"
#include "utils/time.hpp"

namespace paysvc::codec {

// BSON primitives, shared with the generic BSON-to-JSON conversion.
const char* BsonTypeName(bson_type_t t);
void AppendUtf8(bson_t* d, std::string_view key, std::string_view v);
void AppendOid(bson_t* d, std::string_view key, const utils::ObjectId& id);
void AppendDate(bson_t* d, std::string_view key, const utils::Time& t);
void AppendInt32(bson_t* d, std::string_view key, int32_t v);
void AppendInt64(bson_t* d, std::string_view key, int64_t v);
void AppendDouble(bson_t* d, std::string_view key, double v);
void AppendNull(bson_t* d, std::string_view key);
// Throws when libbson refused to append: std::invalid_argument for a key
// holding a NUL byte (a key any-value payloads can bring from JSON),
// std::length_error for a document past its size limit.
void CheckAppend(bool ok, std::string_view key);
utils::ObjectId OidFromIter(const bson_iter_t* it);
std::string_view Utf8FromIter(const bson_iter_t* it);

std::unexpected<utils::Error> JsonTypeError(const boost::json::value& v, std::string_view want);
std::unexpected<utils::Error> BsonTypeError(const bson_iter_t* it, std::string_view want);

// A BSON element's document or array as a bson_t that borrows its bytes.
// Returns false when the element holds neither.
bool SubDocument(const bson_iter_t* it, bson_t* out);

// Per value type: when it is left out, and how it reads and writes.
template <class T>
struct ValueCodec;

template <>
struct ValueCodec<std::string> {
  static bool OmitJson(const std::string& v) { return v.empty(); }
  static bool OmitBson(const std::string& v) { return v.empty(); }
  static void WriteJson(utils::JsonWriter& w, const std::string& v) { w.String(v); }
  static utils::Result<std::string> ReadJson(const boost::json::value& v) { return utils::AsString(v); }
  static void AppendBson(bson_t* d, std::string_view key, const std::string& v) { AppendUtf8(d, key, v); }
  // A stored object id reads as its 24 hex digits.
  static utils::Result<std::string> ReadBson(const bson_iter_t* it);
};

template <>
struct ValueCodec<utils::ObjectId> {
  static bool OmitJson(const utils::ObjectId&) { return false; }
  static bool OmitBson(const utils::ObjectId& v) { return v.IsZero(); }
  static void WriteJson(utils::JsonWriter& w, const utils::ObjectId& v) { w.String(v.Hex()); }
  // 24 hex digits, or "" for the zero id, or {"$oid": hex}.
  static utils::Result<utils::ObjectId> ReadJson(const boost::json::value& v);
  static void AppendBson(bson_t* d, std::string_view key, const utils::ObjectId& v) { AppendOid(d, key, v); }
  static utils::Result<utils::ObjectId> ReadBson(const bson_iter_t* it);
};

template <>
struct ValueCodec<utils::Time> {
  static bool OmitJson(const utils::Time&) { return false; }
  static bool OmitBson(const utils::Time& v) { return v.IsZero(); }
  static void WriteJson(utils::JsonWriter& w, const utils::Time& v) { w.String(utils::FormatRfc3339(v)); }
  static utils::Result<utils::Time> ReadJson(const boost::json::value& v);
  static void AppendBson(bson_t* d, std::string_view key, const utils::Time& v) { AppendDate(d, key, v); }
  static utils::Result<utils::Time> ReadBson(const bson_iter_t* it);
};

// Plain numbers are left out when zero; inside std::optional only absence counts.
template <>
struct ValueCodec<int32_t> {
  static bool OmitJson(int32_t v) { return v == 0; }
  static bool OmitBson(int32_t v) { return v == 0; }
  static void WriteJson(utils::JsonWriter& w, int32_t v) { w.Int(v); }
  static utils::Result<int32_t> ReadJson(const boost::json::value& v) { return utils::AsInt32(v); }
  static void AppendBson(bson_t* d, std::string_view key, int32_t v) { AppendInt32(d, key, v); }
  static utils::Result<int32_t> ReadBson(const bson_iter_t* it);
};

template <>
struct ValueCodec<int64_t> {
  static bool OmitJson(int64_t v) { return v == 0; }
  static bool OmitBson(int64_t v) { return v == 0; }
  static void WriteJson(utils::JsonWriter& w, int64_t v) { w.Int(v); }
  static utils::Result<int64_t> ReadJson(const boost::json::value& v) { return utils::AsInt64(v); }
  static void AppendBson(bson_t* d, std::string_view key, int64_t v) { AppendInt64(d, key, v); }
  static utils::Result<int64_t> ReadBson(const bson_iter_t* it);
};

template <>
struct ValueCodec<double> {
  static bool OmitJson(double v) { return v == 0; }
  static bool OmitBson(double v) { return v == 0; }
  static void WriteJson(utils::JsonWriter& w, double v) { w.Double(v); }
  static utils::Result<double> ReadJson(const boost::json::value& v) { return utils::AsDouble(v); }
  static void AppendBson(bson_t* d, std::string_view key, double v) { AppendDouble(d, key, v); }
  static utils::Result<double> ReadBson(const bson_iter_t* it);
};

template <class T>
struct ValueCodec<std::optional<T>> {
  using Inner = ValueCodec<T>;
  static bool OmitJson(const std::optional<T>& v) { return !v.has_value(); }
  // An all-zero object id stays out of the store even when it was given.
  static bool OmitBson(const std::optional<T>& v) {
    if constexpr (std::is_same_v<T, utils::ObjectId>) {
      return !v.has_value() || v->IsZero();
    } else {
      return !v.has_value();
    }
  }
  static void WriteJson(utils::JsonWriter& w, const std::optional<T>& v) { Inner::WriteJson(w, v.value()); }
  static utils::Result<std::optional<T>> ReadJson(const boost::json::value& v) {
    auto r = Inner::ReadJson(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
  static void AppendBson(bson_t* d, std::string_view key, const std::optional<T>& v) {
    Inner::AppendBson(d, key, v.value());
  }
  static utils::Result<std::optional<T>> ReadBson(const bson_iter_t* it) {
    auto r = Inner::ReadBson(it);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};

// Outside the codec classes, whose own WriteJson members would hide the
// record's function from argument-dependent lookup.
template <class E>
void WriteRecordJson(utils::JsonWriter& w, const E& e) {
  WriteJson(w, e);
}

// A list of records that may hold nulls. E provides, in its namespace,
// WriteJson(JsonWriter&, const E&), FromJson(const json::value&, E&),
// ToBson(const E&, bson_t*) and FromBson(const bson_t*, E&).
template <class E>
struct ValueCodec<std::vector<std::optional<E>>> {
  using List = std::vector<std::optional<E>>;
  static bool OmitJson(const List& v) { return v.empty(); }
  static bool OmitBson(const List& v) { return v.empty(); }
  static void WriteJson(utils::JsonWriter& w, const List& v) {
    w.BeginArray();
    for (const auto& e : v) {
      if (e.has_value()) {
        WriteRecordJson(w, *e);
      } else {
        w.Null();
      }
    }
    w.EndArray();
  }
  static utils::Result<List> ReadJson(const boost::json::value& v) {
    if (!v.is_array()) return JsonTypeError(v, "array");
    List out;
    for (const auto& e : v.get_array()) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      E item{};
      auto r = FromJson(e, item);
      if (!r) return std::unexpected(r.error());
      out.emplace_back(std::move(item));
    }
    return out;
  }
  static void AppendBson(bson_t* d, std::string_view key, const List& v) {
    bson_t arr;
    CheckAppend(bson_append_array_begin(d, key.data(), static_cast<int>(key.size()), &arr), key);
    for (size_t i = 0; i < v.size(); ++i) {
      const std::string k = std::to_string(i);
      if (!v[i].has_value()) {
        AppendNull(&arr, k);
        continue;
      }
      bson_t sub;
      CheckAppend(bson_append_document_begin(&arr, k.data(), static_cast<int>(k.size()), &sub), k);
      ToBson(*v[i], &sub);
      CheckAppend(bson_append_document_end(&arr, &sub), k);
    }
    CheckAppend(bson_append_array_end(d, &arr), key);
  }
  static utils::Result<List> ReadBson(const bson_iter_t* it) {
    if (!BSON_ITER_HOLDS_ARRAY(it)) return BsonTypeError(it, "array");
    bson_iter_t child;
    if (!bson_iter_recurse(it, &child)) return utils::Fail("malformed BSON array");
    List out;
    while (bson_iter_next(&child)) {
      const bson_type_t t = bson_iter_type(&child);
      if (t == BSON_TYPE_NULL || t == BSON_TYPE_UNDEFINED) {
        out.emplace_back();
        continue;
      }
      bson_t sub;
      if (t != BSON_TYPE_DOCUMENT || !SubDocument(&child, &sub)) return BsonTypeError(&child, "document");
      E item{};
      auto r = FromBson(&sub, item);
      if (!r) return std::unexpected(r.error());
      out.emplace_back(std::move(item));
    }
    return out;
  }

};

template <class R>
struct FieldDef {
  std::string_view json_key;
  std::string_view bson_key;
  bool always;  // written also when empty
  void (*write_json)(utils::JsonWriter&, const FieldDef&, const R&);
  utils::Result<void> (*read_json)(const boost::json::value&, R&);
  void (*append_bson)(bson_t*, const FieldDef&, const R&);
  utils::Result<void> (*read_bson)(const bson_iter_t*, R&);
};

template <auto M>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using Record = R;
  using Type = T;
};

inline constexpr bool kAlways = true;

template <auto M>
constexpr FieldDef<typename MemberOf<M>::Record> Field(std::string_view json_key, std::string_view bson_key,
                                                       bool always = false) {
  using R = typename MemberOf<M>::Record;
  using T = typename MemberOf<M>::Type;
  using C = ValueCodec<T>;
  return FieldDef<R>{
      json_key,
      bson_key,
      always,
      [](utils::JsonWriter& w, const FieldDef<R>& f, const R& r) {
        if (!f.always && C::OmitJson(r.*M)) return;
        w.Key(f.json_key);
        C::WriteJson(w, r.*M);
      },
      [](const boost::json::value& v, R& r) -> utils::Result<void> {
        auto got = C::ReadJson(v);
        if (!got) return std::unexpected(got.error());
        r.*M = std::move(*got);
        return utils::Ok();
      },
      [](bson_t* d, const FieldDef<R>& f, const R& r) {
        if (!f.always && C::OmitBson(r.*M)) return;
        C::AppendBson(d, f.bson_key, r.*M);
      },
      [](const bson_iter_t* it, R& r) -> utils::Result<void> {
        auto got = C::ReadBson(it);
        if (!got) return std::unexpected(got.error());
        r.*M = std::move(*got);
        return utils::Ok();
      },
  };
}

// The same key in JSON and BSON.
template <auto M>
constexpr FieldDef<typename MemberOf<M>::Record> Field(std::string_view key, bool always = false) {
  return Field<M>(key, key, always);
}

template <class R>
void WriteJsonFields(utils::JsonWriter& w, const R& r, std::span<const FieldDef<R>> fields) {
  w.BeginObject();
  for (const auto& f : fields) f.write_json(w, f, r);
  w.EndObject();
}

// null gives the unset record, as an absent body field would.
template <class R>
utils::Result<R> ReadJsonFields(const boost::json::value& v, std::span<const FieldDef<R>> fields,
                                std::string_view type) {
  R r{};
  if (v.is_null()) return r;
  if (!v.is_object()) return JsonTypeError(v, type);
  const auto& obj = v.get_object();
  for (const auto& f : fields) {
    const boost::json::value* m = utils::FindKey(obj, f.json_key);
    if (m == nullptr || m->is_null()) continue;
    auto ok = f.read_json(*m, r);
    if (!ok) {
      return utils::Fail(ok.error().text + " (field " + std::string(type) + "." + std::string(f.json_key) + ")");
    }
  }
  return r;
}

template <class R>
void AppendBsonFields(bson_t* out, const R& r, std::span<const FieldDef<R>> fields) {
  for (const auto& f : fields) f.append_bson(out, f, r);
}

bool BsonKeyMatches(std::string_view element, std::string_view field_key);

template <class R>
utils::Result<R> ReadBsonFields(const bson_t* doc, std::span<const FieldDef<R>> fields, std::string_view type) {
  R r{};
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return utils::Fail("malformed BSON document for " + std::string(type));
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    const FieldDef<R>* field = nullptr;
    for (const auto& f : fields) {
      if (f.bson_key == key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const auto& f : fields) {
        if (BsonKeyMatches(key, f.bson_key)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) continue;
    const bson_type_t t = bson_iter_type(&it);
    if (t == BSON_TYPE_NULL || t == BSON_TYPE_UNDEFINED) continue;
    auto ok = field->read_bson(&it, r);
    if (!ok) return utils::Fail("error decoding key " + std::string(key) + ": " + ok.error().text);
  }
  return r;
}

}  // namespace paysvc::codec

// Their definitions over a field table (in the record's namespace).
#define PAYSVC_RECORD_CODEC_IMPL(T, FIELDS)                                                              \
  void WriteJson(::paysvc::utils::JsonWriter& w, const T& r) {                                          \
    ::paysvc::codec::WriteJsonFields<T>(w, r, FIELDS);                                       \
  }                                                                                                     \
  std::string ToJson(const T& r) {                                                                      \
    ::paysvc::utils::JsonWriter w;                                                                      \
    WriteJson(w, r);                                                                                    \
    return w.Take();                                                                                    \
  }                                                                                                     \
  ::paysvc::utils::Result<T> T##FromJson(const ::boost::json::value& v) {                               \
    return ::paysvc::codec::ReadJsonFields<T>(v, FIELDS, #T);                                \
  }                                                                                                     \
  ::paysvc::utils::Result<T> T##FromJson(std::string_view text) {                                       \
    auto v = ::paysvc::utils::ParseJson(text);                                                          \
    if (!v) return std::unexpected(v.error());                                                          \
    return T##FromJson(*v);                                                                             \
  }                                                                                                     \
  ::paysvc::utils::Result<void> FromJson(const ::boost::json::value& v, T& out) {                       \
    auto r = T##FromJson(v);                                                                            \
    if (!r) return std::unexpected(r.error());                                                          \
    out = std::move(*r);                                                                                \
    return ::paysvc::utils::Ok();                                                                       \
  }                                                                                                     \
  void ToBson(const T& r, bson_t* out) { ::paysvc::codec::AppendBsonFields<T>(out, r, FIELDS); } \
  ::paysvc::codec::BsonPtr ToBson(const T& r) {                                                            \
    auto doc = ::paysvc::codec::NewBson();                                                                 \
    ToBson(r, doc.get());                                                                               \
    return doc;                                                                                         \
  }                                                                                                     \
  ::paysvc::utils::Result<T> T##FromBson(const bson_t* doc) {                                           \
    return ::paysvc::codec::ReadBsonFields<T>(doc, FIELDS, #T);                              \
  }                                                                                                     \
  ::paysvc::utils::Result<void> FromBson(const bson_t* doc, T& out) {                                   \
    auto r = T##FromBson(doc);                                                                          \
    if (!r) return std::unexpected(r.error());                                                          \
    out = std::move(*r);                                                                                \
    return ::paysvc::utils::Ok();                                                                       \
  }
