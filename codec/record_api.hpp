// The codec functions every record offers, declared by one macro next to
// the record:
//   WriteJson(w, r), ToJson(r)            JSON by the platform's rules
//   FromJson(value, out), TFromJson(text) strict reading; out is replaced only on success
//   ToBson(r, doc), ToBson(r)             append to a document, or a new owned one
//   FromBson(doc, out), TFromBson(doc)    reading a stored document
// Writing JSON throws std::out_of_range for a time whose year is outside
// 0..9999, which only a stored date can hold.
#pragma once

#include <bson/bson.h>

#include <boost/json.hpp>

#include <string>
#include <string_view>

#include "codec/bson_handles.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

// The public codec functions of one record type, declared next to it.
#define PAYSVC_RECORD_CODEC(T)                                                      \
  void WriteJson(::paysvc::utils::JsonWriter& w, const T& r);                       \
  std::string ToJson(const T& r);                                                   \
  ::paysvc::utils::Result<void> FromJson(const ::boost::json::value& v, T& out);    \
  ::paysvc::utils::Result<T> T##FromJson(std::string_view text);                    \
  inline ::paysvc::utils::Result<T> T##FromJson(const char* text) {                 \
    return T##FromJson(std::string_view(text));                                     \
  }                                                                                 \
  ::paysvc::utils::Result<T> T##FromJson(const ::boost::json::value& v);            \
  void ToBson(const T& r, bson_t* out);                                             \
  ::paysvc::codec::BsonPtr ToBson(const T& r);                                         \
  ::paysvc::utils::Result<void> FromBson(const bson_t* doc, T& out);                \
  ::paysvc::utils::Result<T> T##FromBson(const bson_t* doc);

