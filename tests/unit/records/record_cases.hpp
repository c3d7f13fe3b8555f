// Table-driven round trips shared by the record tests: JSON in, JSON out,
// the stored BSON (canonical extended JSON, so that types show), and the
// JSON of the record read back from that BSON.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "codec/bson_handles.hpp"
#include "utils/error.hpp"

namespace paysvc::testing {

struct RecordCase {
  const char* name;
  const char* in;          // JSON read
  const char* json;        // JSON written back
  const char* bson;        // canonical extended JSON of the BSON written
  const char* after_bson;  // JSON of the record read from that BSON; nullptr: same as json
};

inline std::string Canonical(const bson_t* doc) {
  std::unique_ptr<char, decltype(&bson_free)> s(bson_as_canonical_extended_json(doc, nullptr), &bson_free);
  return s ? std::string(s.get()) : std::string("<invalid>");
}

inline codec::BsonPtr BsonFromJson(std::string_view json) {
  bson_error_t err;
  codec::BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                     static_cast<ssize_t>(json.size()), &err));
  if (!doc) ADD_FAILURE() << "bad test BSON " << json << ": " << err.message;
  return doc;
}

// T: the record; FromJsonText / FromBsonDoc: its TFromJson / TFromBson.
template <class T>
void RunRecordCases(std::span<const RecordCase> cases, utils::Result<T> (*from_json)(std::string_view),
                    utils::Result<T> (*from_bson)(const bson_t*)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = from_json(c.in);
    ASSERT_TRUE(rec.has_value()) << rec.error().text;
    EXPECT_EQ(ToJson(*rec), c.json);
    // Writing what was read gives the same record again.
    auto again = from_json(ToJson(*rec));
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_EQ(*again, *rec);

    codec::BsonPtr doc = ToBson(*rec);
    EXPECT_EQ(Canonical(doc.get()), c.bson);
    auto back = from_bson(doc.get());
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(ToJson(*back), c.after_bson ? c.after_bson : c.json);
    // And the store form is stable once read back.
    EXPECT_EQ(Canonical(ToBson(*back).get()), c.bson);
  }
}

struct BadCase {
  const char* name;
  const char* in;
  const char* error_part;  // a piece the error text must contain
};

template <class T>
void RunBadJsonCases(std::span<const BadCase> cases, utils::Result<T> (*from_json)(std::string_view)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = from_json(c.in);
    ASSERT_FALSE(rec.has_value()) << ToJson(*rec);
    EXPECT_NE(rec.error().text.find(c.error_part), std::string::npos) << rec.error().text;
  }
}

}  // namespace paysvc::testing
