// Query building and the stored-document-to-JSON conversion, without a server.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "db/repo/repo.hpp"

namespace paysvc::repo {
namespace {

boost::json::value AsJson(const bson_t* doc) {
  char* text = bson_as_relaxed_extended_json(doc, nullptr);
  boost::json::value v = boost::json::parse(text);
  bson_free(text);
  return v;
}

struct FilterCase {
  const char* name;
  Map query;
  bool convert_id;
  bool drop_empty;
  const char* want;  // relaxed extended JSON; nullptr: matches nothing
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, Builds) {
  const auto& c = GetParam();
  const auto f = detail::BuildFilter(&c.query, c.convert_id, c.drop_empty);
  if (c.want == nullptr) {
    EXPECT_TRUE(f.none);
    return;
  }
  EXPECT_FALSE(f.none);
  EXPECT_EQ(AsJson(f.doc.get()), boost::json::parse(c.want));
}

const std::array<uint8_t, 12> kIdBytes{0x5f, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0xa3, 0xb4};

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTest,
    ::testing::Values(
        FilterCase{"text", {{"key", "seller-1"}}, true, false, R"({"key":{"$eq":"seller-1"}})"},
        FilterCase{"operator_value_is_plain_document",
                   {{"price", boost::json::object{{"$gt", 0}}}},
                   true,
                   false,
                   R"({"price":{"$eq":{"$gt":0}}})"},
        FilterCase{"operator_name", {{"$where", "1"}, {"a", 1}}, true, false, nullptr},
        FilterCase{"hex_id", {{"_id", "5f1a2b3c4d5e6f708192a3b4"}}, true, false,
                   R"({"_id":{"$eq":{"$oid":"5f1a2b3c4d5e6f708192a3b4"}}})"},
        FilterCase{"upper_hex_id", {{"_id", "5F1A2B3C4D5E6F708192A3B4"}}, true, false,
                   R"({"_id":{"$eq":{"$oid":"5f1a2b3c4d5e6f708192a3b4"}}})"},
        FilterCase{"malformed_id_is_zero", {{"_id", "not-hex"}}, true, false,
                   R"({"_id":{"$eq":{"$oid":"000000000000000000000000"}}})"},
        FilterCase{"id_of_other_type_unchanged", {{"_id", 7}}, true, false, R"({"_id":{"$eq":7}})"},
        FilterCase{"object_id_value", {{"_id", utils::ObjectId(kIdBytes)}}, true, false,
                   R"({"_id":{"$eq":{"$oid":"5f1a2b3c4d5e6f708192a3b4"}}})"},
        FilterCase{"empty_text_kept", {{"project", ""}}, true, false, R"({"project":{"$eq":""}})"},
        FilterCase{"empty_text_and_null_dropped", {{"project", ""}, {"x", nullptr}, {"level", 2}}, true, true,
                   R"({"level":{"$eq":2}})"},
        FilterCase{"nested_array", {{"tags", boost::json::array{"a", 1, true}}}, true, false,
                   R"({"tags":{"$eq":["a",1,true]}})"},
        // BSON keys cannot hold a NUL byte: such names and values equal nothing stored.
        FilterCase{"nul_in_name", {{std::string("pro\0ject", 8), "mall"}}, true, false, nullptr},
        FilterCase{"nul_in_nested_key", {{"rules", boost::json::parse(R"([{"k\u0000":1}])")}}, true, true,
                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilterTest, AbsentQueryMatchesAll) {
  const auto f = detail::BuildFilter(nullptr, true, false);
  EXPECT_FALSE(f.none);
  EXPECT_EQ(AsJson(f.doc.get()), boost::json::parse("{}"));
}

TEST(DocumentJsonTest, KeysBsonCannotHoldAreRefused) {
  EXPECT_THROW(MapToBson(Map{{std::string("a\0b", 3), 1}}), std::invalid_argument);
  EXPECT_THROW(MapToBson(Map{{"p", boost::json::parse(R"({"x\u0000y":{"z":1}})")}}), std::invalid_argument);
}

TEST(DocumentJsonTest, MapKeepsIdsAndDates) {
  auto doc = codec::NewBson();
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1a2b3c4d5e6f708192a3b4");
  BSON_APPEND_OID(doc.get(), "_id", &oid);
  BSON_APPEND_DATE_TIME(doc.get(), "createTime", 1700000000123);
  BSON_APPEND_DATE_TIME(doc.get(), "updateTime", 1700000000000);
  BSON_APPEND_DOUBLE(doc.get(), "price", 59.7);
  BSON_APPEND_INT32(doc.get(), "sort", 3);
  bson_t rules;
  BSON_APPEND_ARRAY_BEGIN(doc.get(), "rules", &rules);
  bson_t rule;
  BSON_APPEND_DOCUMENT_BEGIN(&rules, "0", &rule);
  BSON_APPEND_UTF8(&rule, "key", "k");
  BSON_APPEND_OID(&rule, "ref", &oid);
  bson_append_document_end(&rules, &rule);
  bson_append_array_end(doc.get(), &rules);

  // Read as a Map, the top-level id and date keep their types; nested ones
  // take their JSON forms.
  const auto m = MapFromBson(doc.get()).value();
  EXPECT_EQ(m.at("price"), Value(59.7));
  EXPECT_EQ(m.at("sort"), Value(3));
  EXPECT_EQ(m.at("rules"), Value(boost::json::parse(R"([{"key":"k","ref":"5f1a2b3c4d5e6f708192a3b4"}])")));
  ASSERT_NE(m.at("_id").Oid(), nullptr);
  EXPECT_EQ(m.at("_id").Oid()->Bytes(), kIdBytes);
  ASSERT_NE(m.at("createTime").AsTime(), nullptr);
  EXPECT_EQ(m.at("createTime").AsTime()->time_since_epoch(), std::chrono::milliseconds(1700000000123));
}

TEST(DocumentJsonTest, PageJson) {
  PageResult empty;
  empty.Page = 3;
  empty.Size = 10;
  EXPECT_EQ(ToJson(empty), R"({"list":[],"total":0,"page":3,"size":10})");

  PageResult one;
  one.List.push_back(boost::json::object{{"name", "<a&b>"}, {"price", 12.5}});
  one.Total = 1;
  EXPECT_EQ(ToJson(one), R"({"list":[{"name":"\u003ca\u0026b\u003e","price":12.5}],"total":1,"page":0,"size":0})");
}

}  // namespace
}  // namespace paysvc::repo
