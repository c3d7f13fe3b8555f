#include "db/repo/value.hpp"

#include <fmt/format.h>

#include <cstring>
#include <ctime>
#include <limits>

namespace paysvc::repo {
namespace {

bson_oid_t ToBsonOid(const utils::ObjectId& id) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.data(), 12);
  return oid;
}

utils::ObjectId FromBsonOid(const bson_oid_t* oid) {
  std::array<uint8_t, 12> bytes{};
  std::memcpy(bytes.data(), oid->bytes, 12);
  return utils::ObjectId(bytes);
}

std::string OidHex(const bson_oid_t* oid) {
  char hex[25];
  bson_oid_to_string(oid, hex);
  return hex;
}

int64_t ToMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

utils::Result<boost::json::value> IterToJson(const bson_iter_t* it);

utils::Result<boost::json::object> DocToJson(bson_iter_t* it) {
  boost::json::object obj;
  while (bson_iter_next(it)) {
    auto v = IterToJson(it);
    if (!v) return std::unexpected(v.error());
    obj[bson_iter_key(it)] = std::move(*v);
  }
  return obj;
}

utils::Result<boost::json::value> IterToJson(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      return boost::json::value(bson_iter_double(it));
    case BSON_TYPE_INT32:
      return boost::json::value(static_cast<int64_t>(bson_iter_int32(it)));
    case BSON_TYPE_INT64:
      return boost::json::value(bson_iter_int64(it));
    case BSON_TYPE_BOOL:
      return boost::json::value(bson_iter_bool(it));
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return boost::json::value(nullptr);
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return boost::json::value(boost::json::string(std::string_view(s, len)));
    }
    case BSON_TYPE_OID:
      return boost::json::value(boost::json::string(OidHex(bson_iter_oid(it))));
    case BSON_TYPE_DATE_TIME:
      return boost::json::value(
          boost::json::string(FormatTime(Time(std::chrono::milliseconds(bson_iter_date_time(it))))));
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) return utils::Fail(fmt::format("bad nested document {}", bson_iter_key(it)));
      auto obj = DocToJson(&child);
      if (!obj) return std::unexpected(obj.error());
      if (bson_iter_type(it) == BSON_TYPE_DOCUMENT) return boost::json::value(std::move(*obj));
      boost::json::array arr;
      for (auto& kv : *obj) arr.push_back(std::move(kv.value()));
      return boost::json::value(std::move(arr));
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      bson_iter_decimal128(it, &d);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&d, text);
      return boost::json::value(boost::json::string(text));
    }
    default:
      return utils::Fail(fmt::format("field {}: BSON type 0x{:02x} has no JSON form", bson_iter_key(it),
                                     static_cast<int>(bson_iter_type(it))));
  }
}

}  // namespace

std::string FormatTime(Time t) {
  const auto ms = ToMillis(t);
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

Map MapFromJson(const boost::json::object& obj) {
  Map m;
  for (const auto& kv : obj) m.insert_or_assign(std::string(kv.key()), Value(kv.value()));
  return m;
}

void AppendJson(bson_t* doc, std::string_view key, const boost::json::value& v) {
  const char* k = key.data();
  const int klen = static_cast<int>(key.size());
  switch (v.kind()) {
    case boost::json::kind::null:
      bson_append_null(doc, k, klen);
      break;
    case boost::json::kind::bool_:
      bson_append_bool(doc, k, klen, v.get_bool());
      break;
    case boost::json::kind::int64:
      bson_append_int64(doc, k, klen, v.get_int64());
      break;
    case boost::json::kind::uint64:
      if (v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        bson_append_int64(doc, k, klen, static_cast<int64_t>(v.get_uint64()));
      } else {
        bson_append_double(doc, k, klen, static_cast<double>(v.get_uint64()));
      }
      break;
    case boost::json::kind::double_:
      bson_append_double(doc, k, klen, v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      bson_append_utf8(doc, k, klen, s.data(), static_cast<int>(s.size()));
      break;
    }
    case boost::json::kind::array: {
      bson_t child;
      bson_append_array_begin(doc, k, klen, &child);
      size_t i = 0;
      for (const auto& e : v.get_array()) AppendJson(&child, std::to_string(i++), e);
      bson_append_array_end(doc, &child);
      break;
    }
    case boost::json::kind::object: {
      bson_t child;
      bson_append_document_begin(doc, k, klen, &child);
      for (const auto& kv : v.get_object()) AppendJson(&child, kv.key(), kv.value());
      bson_append_document_end(doc, &child);
      break;
    }
  }
}

void AppendValue(bson_t* doc, std::string_view key, const Value& v) {
  if (const auto* j = v.Json()) {
    AppendJson(doc, key, *j);
  } else if (const auto* id = v.Oid()) {
    const bson_oid_t oid = ToBsonOid(*id);
    bson_append_oid(doc, key.data(), static_cast<int>(key.size()), &oid);
  } else {
    bson_append_date_time(doc, key.data(), static_cast<int>(key.size()), ToMillis(*v.AsTime()));
  }
}

db::BsonPtr MapToBson(const Map& m) {
  auto doc = db::NewBson();
  for (const auto& [k, v] : m) AppendValue(doc.get(), k, v);
  return doc;
}

utils::Result<Map> MapFromBson(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return utils::Fail("invalid BSON document");
  Map m;
  while (bson_iter_next(&it)) {
    if (BSON_ITER_HOLDS_OID(&it)) {
      m.insert_or_assign(bson_iter_key(&it), Value(FromBsonOid(bson_iter_oid(&it))));
    } else if (BSON_ITER_HOLDS_DATE_TIME(&it)) {
      m.insert_or_assign(bson_iter_key(&it), Value(Time(std::chrono::milliseconds(bson_iter_date_time(&it)))));
    } else {
      auto v = IterToJson(&it);
      if (!v) return std::unexpected(v.error());
      m.insert_or_assign(bson_iter_key(&it), Value(std::move(*v)));
    }
  }
  return m;
}

utils::Result<boost::json::object> BsonToJsonObject(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return utils::Fail("invalid BSON document");
  return DocToJson(&it);
}

}  // namespace paysvc::repo
