// Stored documents as JSON and JSON values as BSON, for documents and values
// that have no record type (page results, any-value payloads).
//
// BSON to JSON: object ids become 24 lowercase hex digits, dates RFC 3339
// texts in UTC (fraction only as long as needed), 32- and 64-bit integers
// integers, doubles numbers, decimal128 its text, binary data base64 text,
// timestamps {"T":seconds,"I":increment}, regular expressions
// {"Pattern":..,"Options":..}, undefined null; nested documents and arrays
// keep their order. Other types (code with scope, min/max key, db pointer)
// are an error.
//
// JSON to BSON: objects become documents, arrays arrays, integers 64-bit
// integers (an unsigned value beyond that range a double), numbers with a
// fraction or exponent doubles.
#pragma once

#include <bson/bson.h>

#include <boost/json.hpp>

#include <string>
#include <string_view>

#include "codec/bson_handles.hpp"
#include "utils/error.hpp"

namespace paysvc::model {

utils::Result<boost::json::value> BsonValueToJson(const bson_iter_t* it);
utils::Result<boost::json::object> BsonToJsonObject(const bson_t* doc);
// The document as JSON text through the service's one writer.
utils::Result<std::string> BsonToJson(const bson_t* doc);

void AppendJsonValue(bson_t* doc, std::string_view key, const boost::json::value& v);
codec::BsonPtr JsonObjectToBson(const boost::json::object& obj);

}  // namespace paysvc::model
