#include "codec/fields.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace paysvc::codec {

namespace {

int KeyLen(std::string_view key) { return static_cast<int>(key.size()); }

template <class Int>
utils::Result<Int> IntFromBson(const bson_iter_t* it, std::string_view want) {
  constexpr auto kMin = std::numeric_limits<Int>::min();
  constexpr auto kMax = std::numeric_limits<Int>::max();
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT32:
      return static_cast<Int>(bson_iter_int32(it));
    case BSON_TYPE_INT64: {
      const int64_t v = bson_iter_int64(it);
      if (v < kMin || v > kMax) {
        return utils::Fail(std::to_string(v) + " overflows " + std::string(want));
      }
      return static_cast<Int>(v);
    }
    case BSON_TYPE_DOUBLE: {
      // Stored fractions are refused rather than cut.
      const double v = bson_iter_double(it);
      if (std::floor(v) != v) {
        return utils::Fail("cannot decode fractional double " + utils::FormatJsonNumber(v) + " into " +
                           std::string(want));
      }
      if (v < static_cast<double>(kMin) || v >= -static_cast<double>(kMin)) {
        return utils::Fail(utils::FormatJsonNumber(v) + " overflows " + std::string(want));
      }
      return static_cast<Int>(v);
    }
    case BSON_TYPE_BOOL:
      return static_cast<Int>(bson_iter_bool(it) ? 1 : 0);
    default:
      return BsonTypeError(it, want);
  }
}

}  // namespace

const char* BsonTypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "embedded document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "objectID";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_DATE_TIME: return "UTC datetime";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_DBPOINTER: return "dbPointer";
    case BSON_TYPE_CODE: return "javascript";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_CODEWSCOPE: return "code with scope";
    case BSON_TYPE_INT32: return "32-bit integer";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "64-bit integer";
    case BSON_TYPE_DECIMAL128: return "128-bit decimal";
    case BSON_TYPE_MAXKEY: return "max key";
    case BSON_TYPE_MINKEY: return "min key";
    case BSON_TYPE_EOD: return "end of document";
  }
  return "unknown type";
}

void CheckAppend(bool ok, std::string_view key) {
  if (ok) return;
  if (key.find('\0') != std::string_view::npos) throw std::invalid_argument("BSON key holds a NUL byte");
  throw std::length_error("BSON document too large at key " + std::string(key));
}

void AppendUtf8(bson_t* d, std::string_view key, std::string_view v) {
  CheckAppend(bson_append_utf8(d, key.data(), KeyLen(key), v.data(), static_cast<int>(v.size())), key);
}

void AppendOid(bson_t* d, std::string_view key, const utils::ObjectId& id) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.data(), sizeof oid.bytes);
  CheckAppend(bson_append_oid(d, key.data(), KeyLen(key), &oid), key);
}

void AppendDate(bson_t* d, std::string_view key, const utils::Time& t) {
  CheckAppend(bson_append_date_time(d, key.data(), KeyLen(key), t.UnixMilli()), key);
}

void AppendInt32(bson_t* d, std::string_view key, int32_t v) {
  CheckAppend(bson_append_int32(d, key.data(), KeyLen(key), v), key);
}

void AppendInt64(bson_t* d, std::string_view key, int64_t v) {
  CheckAppend(bson_append_int64(d, key.data(), KeyLen(key), v), key);
}

void AppendDouble(bson_t* d, std::string_view key, double v) {
  CheckAppend(bson_append_double(d, key.data(), KeyLen(key), v), key);
}

void AppendNull(bson_t* d, std::string_view key) { CheckAppend(bson_append_null(d, key.data(), KeyLen(key)), key); }

utils::ObjectId OidFromIter(const bson_iter_t* it) {
  std::array<uint8_t, 12> b{};
  std::memcpy(b.data(), bson_iter_oid(it)->bytes, b.size());
  return utils::ObjectId(b);
}

std::string_view Utf8FromIter(const bson_iter_t* it) {
  uint32_t len = 0;
  const char* s = bson_iter_utf8(it, &len);
  return std::string_view(s, len);
}

std::unexpected<utils::Error> JsonTypeError(const boost::json::value& v, std::string_view want) {
  const char* kind = "value";
  switch (v.kind()) {
    case boost::json::kind::null: kind = "null"; break;
    case boost::json::kind::bool_: kind = "bool"; break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: kind = "number"; break;
    case boost::json::kind::string: kind = "string"; break;
    case boost::json::kind::array: kind = "array"; break;
    case boost::json::kind::object: kind = "object"; break;
  }
  return utils::Fail("json: cannot unmarshal " + std::string(kind) + " into value of type " + std::string(want));
}

std::unexpected<utils::Error> BsonTypeError(const bson_iter_t* it, std::string_view want) {
  return utils::Fail("cannot decode " + std::string(BsonTypeName(bson_iter_type(it))) + " into " +
                     std::string(want));
}

bool SubDocument(const bson_iter_t* it, bson_t* out) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(it)) {
    bson_iter_document(it, &len, &data);
  } else if (BSON_ITER_HOLDS_ARRAY(it)) {
    bson_iter_array(it, &len, &data);
  } else {
    return false;
  }
  return data != nullptr && bson_init_static(out, data, len);
}

bool BsonKeyMatches(std::string_view element, std::string_view field_key) {
  if (element.size() != field_key.size()) return false;
  for (size_t i = 0; i < element.size(); ++i) {
    char c = element[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != field_key[i]) return false;
  }
  return true;
}

utils::Result<std::string> ValueCodec<std::string>::ReadBson(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_UTF8:
      return std::string(Utf8FromIter(it));
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_symbol(it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_OID:
      return OidFromIter(it).Hex();
    default:
      return BsonTypeError(it, "string");
  }
}

utils::Result<utils::ObjectId> ValueCodec<utils::ObjectId>::ReadJson(const boost::json::value& v) {
  const boost::json::value* text = &v;
  if (v.is_object()) {
    // Extended JSON, as other tools write ids.
    text = v.get_object().if_contains("$oid");
    if (text == nullptr) return utils::Fail("not an extended JSON ObjectID");
  }
  if (!text->is_string()) return JsonTypeError(*text, "ObjectID");
  const std::string_view s = text->get_string();
  if (s.empty()) return utils::ObjectId();
  if (s.size() != 24) {
    return utils::Fail("cannot unmarshal into an ObjectID, the length must be 24 but it is " +
                       std::to_string(s.size()));
  }
  return utils::ObjectId::FromHex(s);
}

utils::Result<utils::ObjectId> ValueCodec<utils::ObjectId>::ReadBson(const bson_iter_t* it) {
  if (BSON_ITER_HOLDS_OID(it)) return OidFromIter(it);
  if (BSON_ITER_HOLDS_UTF8(it)) return utils::ObjectId::FromHex(Utf8FromIter(it));
  return BsonTypeError(it, "ObjectID");
}

utils::Result<utils::Time> ValueCodec<utils::Time>::ReadJson(const boost::json::value& v) {
  if (!v.is_string()) return utils::Fail("Time.UnmarshalJSON: input is not a JSON string");
  return utils::ParseRfc3339(v.get_string());
}

utils::Result<utils::Time> ValueCodec<utils::Time>::ReadBson(const bson_iter_t* it) {
  if (BSON_ITER_HOLDS_DATE_TIME(it)) return utils::Time::FromUnixMilli(bson_iter_date_time(it));
  return BsonTypeError(it, "time.Time");
}

utils::Result<int32_t> ValueCodec<int32_t>::ReadBson(const bson_iter_t* it) {
  return IntFromBson<int32_t>(it, "int32");
}

utils::Result<int64_t> ValueCodec<int64_t>::ReadBson(const bson_iter_t* it) {
  return IntFromBson<int64_t>(it, "int64");
}

utils::Result<double> ValueCodec<double>::ReadBson(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: return bson_iter_double(it);
    case BSON_TYPE_INT32: return static_cast<double>(bson_iter_int32(it));
    case BSON_TYPE_INT64: return static_cast<double>(bson_iter_int64(it));
    case BSON_TYPE_BOOL: return bson_iter_bool(it) ? 1.0 : 0.0;
    default: return BsonTypeError(it, "float64");
  }
}

}  // namespace paysvc::codec
