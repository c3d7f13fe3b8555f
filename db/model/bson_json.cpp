/*
 * Converts between BSON and Boost.JSON by recursion, in both directions. On the way to JSON,
 * BsonValueToJson picks a conversion by element type and shares the work with ArrayToJson and
 * DocumentToJson, which call it back for each child; the first failure travels up as the Result
 * and the partial output is dropped. On the way to BSON, AppendJsonValue writes straight into the
 * open parent and returns nothing. A round trip does not restore types that JSON lacks: object
 * ids, dates and binary data come back as strings.
 */
#include "db/model/bson_json.hpp"

#include <limits>

#include "codec/fields.hpp"
#include "utils/base64.hpp"
#include "utils/json.hpp"
#include "utils/time.hpp"

namespace paysvc::model {

namespace {

utils::Result<boost::json::array> ArrayToJson(const bson_iter_t* it) {
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return utils::Fail("malformed BSON array");
  boost::json::array out;
  while (bson_iter_next(&child)) {
    auto v = BsonValueToJson(&child);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

utils::Result<boost::json::object> DocumentToJson(bson_iter_t* it) {
  boost::json::object out;
  // The iterator has to stand before the first element, as bson_iter_init and bson_iter_recurse
  // leave it, because the loop advances before it reads.
  while (bson_iter_next(it)) {
    auto v = BsonValueToJson(it);
    if (!v) return std::unexpected(v.error());
    // A duplicate key keeps its first position and takes the last value: a:1, b:2, a:3 becomes
    // {"a":3,"b":2}.
    out.insert_or_assign(boost::json::string_view(bson_iter_key(it), bson_iter_key_len(it)), std::move(*v));
  }
  return out;
}

}  // namespace

utils::Result<boost::json::value> BsonValueToJson(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      return boost::json::value(bson_iter_double(it));
    case BSON_TYPE_UTF8:
      return boost::json::value(boost::json::string(codec::Utf8FromIter(it)));
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_symbol(it, &len);
      return boost::json::value(boost::json::string(std::string_view(s, len)));
    }
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* s = bson_iter_code(it, &len);
      return boost::json::value(boost::json::string(std::string_view(s, len)));
    }
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) return utils::Fail("malformed BSON document");
      auto obj = DocumentToJson(&child);
      if (!obj) return std::unexpected(obj.error());
      return boost::json::value(std::move(*obj));
    }
    case BSON_TYPE_ARRAY: {
      auto arr = ArrayToJson(it);
      if (!arr) return std::unexpected(arr.error());
      return boost::json::value(std::move(*arr));
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t sub;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      // The subtype is read because the call returns it, but it is not passed on. Bytes 01 02 03
      // give "AQID".
      bson_iter_binary(it, &sub, &len, &data);
      return boost::json::value(boost::json::string(utils::Base64Encode(std::string_view(reinterpret_cast<const char*>(data), len))));
    }
    case BSON_TYPE_OID:
      return boost::json::value(boost::json::string(codec::OidFromIter(it).Hex()));
    case BSON_TYPE_BOOL:
      return boost::json::value(bson_iter_bool(it));
    case BSON_TYPE_DATE_TIME: {
      const utils::Time t = utils::Time::FromUnixMilli(bson_iter_date_time(it));
      // An out_of_range exception from the formatter is turned into a failed Result, so such a
      // date ends the conversion the same way as the other errors do.
      try {
        return boost::json::value(boost::json::string(utils::FormatRfc3339(t)));
      } catch (const std::out_of_range& e) {
        return utils::Fail(std::string(e.what()) + " (key " + bson_iter_key(it) + ")");
      }
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return boost::json::value(nullptr);
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      // A null pointer cannot initialise a JSON string, so it is replaced by an empty one.
      return boost::json::value(boost::json::object{{"Pattern", pattern ? pattern : ""},
                                                    {"Options", options ? options : ""}});
    }
    case BSON_TYPE_INT32:
      // Widened so that both integer widths share one JSON kind; AppendJsonValue would write it
      // back as 64 bits.
      return boost::json::value(static_cast<int64_t>(bson_iter_int32(it)));
    case BSON_TYPE_INT64:
      return boost::json::value(bson_iter_int64(it));
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      return boost::json::value(boost::json::object{{"T", t}, {"I", i}});
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      if (!bson_iter_decimal128(it, &d)) return utils::Fail("malformed BSON decimal128");
      char buf[BSON_DECIMAL128_STRING];
      // Kept as text because a double could not hold all 34 decimal digits.
      bson_decimal128_to_string(&d, buf);
      return boost::json::value(boost::json::string(buf));
    }
    default:
      // Names the innermost key, not the path to it.
      return utils::Fail("cannot convert BSON " + std::string(codec::BsonTypeName(bson_iter_type(it))) +
                         " to JSON (key " + bson_iter_key(it) + ")");
  }
}

utils::Result<boost::json::object> BsonToJsonObject(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return utils::Fail("malformed BSON document");
  return DocumentToJson(&it);
}

utils::Result<std::string> BsonToJson(const bson_t* doc) {
  auto obj = BsonToJsonObject(doc);
  if (!obj) return std::unexpected(obj.error());
  utils::JsonWriter w;
  w.Value(boost::json::value(std::move(*obj)));
  return w.Take();
}

void AppendJsonValue(bson_t* doc, std::string_view key, const boost::json::value& v) {
  const int klen = static_cast<int>(key.size());
  switch (v.kind()) {
    case boost::json::kind::null:
      codec::AppendNull(doc, key);
      return;
    case boost::json::kind::bool_:
      codec::CheckAppend(bson_append_bool(doc, key.data(), klen, v.get_bool()), key);
      return;
    case boost::json::kind::int64:
      codec::AppendInt64(doc, key, v.get_int64());
      return;
    case boost::json::kind::uint64: {
      const uint64_t u = v.get_uint64();
      // Unsigned values that fit stay exact integers. 9223372036854775808 is one too many and
      // becomes a double, where larger values may be rounded: 9223372036854775809 ends up as
      // 9223372036854775808.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        codec::AppendInt64(doc, key, static_cast<int64_t>(u));
      } else {
        codec::AppendDouble(doc, key, static_cast<double>(u));
      }
      return;
    }
    case boost::json::kind::double_:
      codec::AppendDouble(doc, key, v.get_double());
      return;
    case boost::json::kind::string:
      codec::AppendUtf8(doc, key, v.get_string());
      return;
    case boost::json::kind::array: {
      bson_t child;
      // Between begin and end the child writes into the parent's buffer, so nothing may be
      // appended to doc until the child is closed.
      codec::CheckAppend(bson_append_array_begin(doc, key.data(), klen, &child), key);
      size_t i = 0;
      // BSON arrays are documents keyed by decimal position, so ["a","b"] is written under "0" and
      // "1".
      for (const auto& e : v.get_array()) AppendJsonValue(&child, std::to_string(i++), e);
      codec::CheckAppend(bson_append_array_end(doc, &child), key);
      return;
    }
    case boost::json::kind::object: {
      bson_t child;
      codec::CheckAppend(bson_append_document_begin(doc, key.data(), klen, &child), key);
      for (const auto& kv : v.get_object()) AppendJsonValue(&child, kv.key(), kv.value());
      codec::CheckAppend(bson_append_document_end(doc, &child), key);
      return;
    }
  }
}

codec::BsonPtr JsonObjectToBson(const boost::json::object& obj) {
  auto doc = codec::NewBson();
  // The caller owns the result; an empty object adds no fields.
  for (const auto& kv : obj) AppendJsonValue(doc.get(), kv.key(), kv.value());
  return doc;
}

}  // namespace paysvc::model
