// Generic field-to-value documents for the repository: the values of a query
// and of documents that have no record type.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "db/mongoc_handles.hpp"
#include "utils/error.hpp"
#include "utils/object_id.hpp"

namespace paysvc::repo {

using Time = std::chrono::system_clock::time_point;

// One value: anything JSON can carry (null, booleans, numbers, texts, nested
// documents and lists), or an object id, or a time.
class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool v) : v_(boost::json::value(v)) {}
  Value(int v) : v_(boost::json::value(static_cast<int64_t>(v))) {}
  Value(int64_t v) : v_(boost::json::value(v)) {}
  Value(double v) : v_(boost::json::value(v)) {}
  Value(const char* v) : v_(boost::json::value(boost::json::string(v))) {}
  Value(std::string_view v) : v_(boost::json::value(boost::json::string(v))) {}
  Value(const std::string& v) : v_(boost::json::value(boost::json::string(v))) {}
  Value(const utils::ObjectId& v) : v_(v) {}
  Value(Time v) : v_(v) {}
  Value(boost::json::value v) : v_(std::move(v)) {}
  Value(boost::json::object v) : v_(boost::json::value(std::move(v))) {}
  Value(boost::json::array v) : v_(boost::json::value(std::move(v))) {}

  bool IsNull() const { return Json() != nullptr && Json()->is_null(); }
  const boost::json::value* Json() const { return std::get_if<boost::json::value>(&v_); }
  const utils::ObjectId* Oid() const { return std::get_if<utils::ObjectId>(&v_); }
  const Time* AsTime() const { return std::get_if<Time>(&v_); }
  // The text when the value is one.
  const boost::json::string* Text() const { return Json() != nullptr ? Json()->if_string() : nullptr; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<boost::json::value, utils::ObjectId, Time> v_;
};

// A document or a query: field name to value.
using Map = std::map<std::string, Value, std::less<>>;

// Turns every member of a JSON object into a Map entry (a request used as a filter).
Map MapFromJson(const boost::json::object& obj);

// BSON conversions.
void AppendValue(bson_t* doc, std::string_view key, const Value& v);
void AppendJson(bson_t* doc, std::string_view key, const boost::json::value& v);
codec::BsonPtr MapToBson(const Map& m);
// Top-level object ids and dates become Value ids and times; nested ones
// become their JSON texts (24 hex digits, RFC 3339), as in page lists
// (model::BsonToJsonObject).
utils::Result<Map> MapFromBson(const bson_t* doc);

}  // namespace paysvc::repo
