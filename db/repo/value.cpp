#include "db/repo/value.hpp"

#include "db/model/bson_json.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <stdexcept>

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

int64_t ToMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// libbson refuses a key holding a NUL byte (and a document past its size
// limit); going on would write into a child document that was never opened.
void Check(bool ok, std::string_view key) {
  if (!ok) throw std::invalid_argument(fmt::format("BSON cannot hold the key {:?}", key));
}

}  // namespace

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
      Check(bson_append_null(doc, k, klen), key);
      break;
    case boost::json::kind::bool_:
      Check(bson_append_bool(doc, k, klen, v.get_bool()), key);
      break;
    case boost::json::kind::int64:
      Check(bson_append_int64(doc, k, klen, v.get_int64()), key);
      break;
    case boost::json::kind::uint64:
      if (v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        Check(bson_append_int64(doc, k, klen, static_cast<int64_t>(v.get_uint64())), key);
      } else {
        Check(bson_append_double(doc, k, klen, static_cast<double>(v.get_uint64())), key);
      }
      break;
    case boost::json::kind::double_:
      Check(bson_append_double(doc, k, klen, v.get_double()), key);
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      Check(bson_append_utf8(doc, k, klen, s.data(), static_cast<int>(s.size())), key);
      break;
    }
    case boost::json::kind::array: {
      bson_t child;
      Check(bson_append_array_begin(doc, k, klen, &child), key);
      size_t i = 0;
      for (const auto& e : v.get_array()) AppendJson(&child, std::to_string(i++), e);
      Check(bson_append_array_end(doc, &child), key);
      break;
    }
    case boost::json::kind::object: {
      bson_t child;
      Check(bson_append_document_begin(doc, k, klen, &child), key);
      for (const auto& kv : v.get_object()) AppendJson(&child, kv.key(), kv.value());
      Check(bson_append_document_end(doc, &child), key);
      break;
    }
  }
}

void AppendValue(bson_t* doc, std::string_view key, const Value& v) {
  if (const auto* j = v.Json()) {
    AppendJson(doc, key, *j);
  } else if (const auto* id = v.Oid()) {
    const bson_oid_t oid = ToBsonOid(*id);
    Check(bson_append_oid(doc, key.data(), static_cast<int>(key.size()), &oid), key);
  } else {
    Check(bson_append_date_time(doc, key.data(), static_cast<int>(key.size()), ToMillis(*v.AsTime())), key);
  }
}

codec::BsonPtr MapToBson(const Map& m) {
  auto doc = codec::NewBson();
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
      // A Time counts nanoseconds: about 292 years either side of 1970.
      const int64_t ms = bson_iter_date_time(&it);
      constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(Time::duration::max()).count();
      if (ms > kLimit || ms < -kLimit) {
        return utils::Fail(std::string("BSON date out of range (key ") + bson_iter_key(&it) + ")");
      }
      m.insert_or_assign(bson_iter_key(&it), Value(Time(std::chrono::milliseconds(ms))));
    } else {
      auto v = model::BsonValueToJson(&it);
      if (!v) return std::unexpected(v.error());
      m.insert_or_assign(bson_iter_key(&it), Value(std::move(*v)));
    }
  }
  return m;
}

}  // namespace paysvc::repo
