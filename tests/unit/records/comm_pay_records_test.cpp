/*
 * Pins down how the pay records travel between JSON text, the C++ record and a BSON document, and
 * which subject strings are built for each application. A table row holds a label, the input JSON,
 * the JSON written back and the BSON in canonical extended JSON; a fifth string appears only where
 * storage loses something, and is the JSON after reading the document back. Shared runners take
 * the tables together with the record's reader functions. Tables of bad input pair a text with a
 * part expected in the error. Failed reads, unset ids and documents with unusual types are checked
 * by direct calls.
 */
#include "comm/pay/records.hpp"

#include <gtest/gtest.h>

#include "tests/unit/records/record_cases.hpp"

namespace paysvc::comm::pay {
namespace {

using testing::BadCase;
using testing::BsonFromJson;
using testing::RecordCase;

// An ObjectId has 12 bytes, so its unset value prints as 24 zeros.
constexpr const char* kZeroId = "000000000000000000000000";

TEST(PaySubjects, BuildersAndConstants) {
  // The constant and the builder's result are each compared with the same literal. Comparing them
  // only with each other would let both change together unnoticed, while senders and receivers
  // must agree on the exact text.
  struct Case {
    const std::string& constant;
    std::string built;
    const char* want;
  };
  const Case cases[] = {
      {CommPayCloudSuccMsgSubject, NewAppPaySuccSubject("cloud"), "cloud-pay-succ#cloud.paysucc#cloud-paysucc-queue"},
      {CommPayCloudFailMsgSubject, NewAppPayFailSubject("cloud"), "cloud-pay-fail#cloud.payfail#cloud-payfail-queue"},
      {CommPayTavixSuccMsgSubject, NewAppPaySuccSubject("tavix"), "tavix-pay-succ#tavix.paysucc#tavix-paysucc-queue"},
      {CommPayTavixFailMsgSubject, NewAppPayFailSubject("tavix"), "tavix-pay-fail#tavix.payfail#tavix-payfail-queue"},
      {CommPayMallSuccMsgSubject, NewAppPaySuccSubject("mall"), "mall-pay-succ#mall.paysucc#mall-paysucc-queue"},
      {CommPayMallFailMsgSubject, NewAppPayFailSubject("mall"), "mall-pay-fail#mall.payfail#mall-payfail-queue"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.constant, c.want);
    EXPECT_EQ(c.built, c.want);
  }
  // An empty application name is not refused; the separators and suffixes simply remain.
  EXPECT_EQ(NewAppPaySuccSubject(""), "-pay-succ#.paysucc#-paysucc-queue");
  EXPECT_EQ(NewAppPayFailSubject(""), "-pay-fail#.payfail#-payfail-queue");
  EXPECT_EQ(NewAppPaySuccSubject("lumora"), "lumora-pay-succ#lumora.paysucc#lumora-paysucc-queue");
  EXPECT_EQ(PayModAliPay, 0);
  EXPECT_EQ(PayModWechtPay, 1);
}

TEST(OrderMsgCodec, RoundTrips) {
  const RecordCase cases[] = {
      {"every field",
       R"({"_id":"65A1B2C3D4E5F60718293A4B","name":"VIP <月卡> & more","amount":59.7,"payMode":1,)"
       R"("expireTime":"2024-01-02T11:04:05.123456+08:00","project":"mall","os":"ios","ip":"10.0.0.1",)"
       R"("sellerKey":"s1","subId":"sub"})",
       R"({"_id":"65a1b2c3d4e5f60718293a4b","name":"VIP \u003c月卡\u003e \u0026 more","amount":59.7,"payMode":1,)"
       R"("expireTime":"2024-01-02T11:04:05.123456+08:00","project":"mall","os":"ios","ip":"10.0.0.1",)"
       R"("sellerKey":"s1","subId":"sub"})",
       R"({ "_id" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, "name" : "VIP <月卡> & more", )"
       R"("amount" : { "$numberDouble" : "59.700000000000002842" }, "payMode" : { "$numberInt" : "1" }, )"
       R"("expireTime" : { "$date" : { "$numberLong" : "1704164645123" } }, "project" : "mall", "os" : "ios", )"
       R"("ip" : "10.0.0.1", "sellerKey" : "s1", "subId" : "sub" })",
       R"({"_id":"65a1b2c3d4e5f60718293a4b","name":"VIP \u003c月卡\u003e \u0026 more","amount":59.7,"payMode":1,)"
       R"("expireTime":"2024-01-02T03:04:05.123Z","project":"mall","os":"ios","ip":"10.0.0.1",)"
       R"("sellerKey":"s1","subId":"sub"})"},
      {"nothing set: id and time still in JSON, nothing in BSON", "{}",
       R"({"_id":"000000000000000000000000","expireTime":"0001-01-01T00:00:00Z"})", "{ }", nullptr},
      {"payMod is not payMode", R"({"payMod":1,"project":"p"})",
       R"({"_id":"000000000000000000000000","expireTime":"0001-01-01T00:00:00Z","project":"p"})",
       R"({ "project" : "p" })", nullptr},
      {"keys in another case; zero amount and mode are present values",
       R"({"NAME":"n","PayMode":0,"AMOUNT":0,"SellerKEY":"k"})",
       R"({"_id":"000000000000000000000000","name":"n","amount":0,"payMode":0,)"
       R"("expireTime":"0001-01-01T00:00:00Z","sellerKey":"k"})",
       R"({ "name" : "n", "amount" : { "$numberDouble" : "0.0" }, "payMode" : { "$numberInt" : "0" }, )"
       R"("sellerKey" : "k" })",
       nullptr},
      {"empty id text, nulls and unknown keys",
       R"({"_id":"","name":null,"amount":null,"payMode":null,"expireTime":null,"extra":{"a":[1]}})",
       R"({"_id":"000000000000000000000000","expireTime":"0001-01-01T00:00:00Z"})", "{ }", nullptr},
      {"extended JSON id, integral amount", R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"amount":12})",
       R"({"_id":"65a1b2c3d4e5f60718293a4b","amount":12,"expireTime":"0001-01-01T00:00:00Z"})",
       R"({ "_id" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, "amount" : { "$numberDouble" : "12.0" } })", nullptr},
      {"top-level null is the unset record", "null",
       R"({"_id":"000000000000000000000000","expireTime":"0001-01-01T00:00:00Z"})", "{ }", nullptr},
  };
  testing::RunRecordCases<OrderMsg>(cases, &OrderMsgFromJson, &OrderMsgFromBson);
}

TEST(OrderMsgCodec, RefusesBadJson) {
  // Numbers are not converted from text, and a JSON integer must be written without a fraction:
  // even 1.0 is refused. 3000000000 is over the int32 limit of 2147483647 and must not wrap to a
  // negative mode. The first two rows fail in the JSON parser, before any field is known, so they
  // expect no particular text.
  const BadCase cases[] = {
      {"not JSON", "{\"name\":", ""},
      {"empty body", "", ""},
      {"array body", "[]", "OrderMsg"},
      {"text amount", R"({"amount":"12"})", "amount"},
      {"fractional mode", R"({"payMode":1.5})", "payMode"},
      {"mode written as float", R"({"payMode":1.0})", "payMode"},
      {"mode beyond int32", R"({"payMode":3000000000})", "payMode"},
      {"short id", R"({"_id":"65a1b2"})", "_id"},
      {"id with a non-hex digit", R"({"_id":"65a1b2c3d4e5f60718293a4g"})", "_id"},
      {"numeric id", R"({"_id":12})", "_id"},
      {"date without time", R"({"expireTime":"2024-01-02"})", "expireTime"},
      {"numeric time", R"({"expireTime":1704164645})", "expireTime"},
      {"numeric name", R"({"name":5})", "name"},
  };
  testing::RunBadJsonCases<OrderMsg>(cases, &OrderMsgFromJson);
}

TEST(OrderMsgCodec, FailedReadLeavesTargetAlone) {
  OrderMsg m;
  m.Name = "kept";
  // The valid name stands before the bad amount, so a reader that wrote straight into its target
  // would already have replaced "kept" when it failed.
  auto v = utils::ParseJson(R"({"name":"new","amount":"x"})").value();
  EXPECT_FALSE(FromJson(v, m).has_value());
  EXPECT_EQ(m.Name, "kept");
  // The same target is used again on purpose: it still holds "kept", which shows whether the
  // second read clears it.
  ASSERT_TRUE(FromJson(utils::ParseJson(R"({"project":"p"})").value(), m).has_value());
  // A successful read replaces the record; nothing of the old one stays.
  EXPECT_EQ(m.Name, "");
  EXPECT_EQ(m.Project, "p");
}

TEST(OrderCodec, RoundTrips) {
  // The keys differ from OrderMsg: the mode is payMod, and UserId starts with a capital. JSON
  // input matches names in any case, so userId is accepted, but the output always uses the
  // record's own spelling. 0.30000000000000004 needs all its digits to come back as the same
  // double; the longer figures in the BSON column are the same values printed with more digits.
  // The codec stores the amounts as given and does not derive them from price and quantity.
  const RecordCase cases[] = {
      {"every field",
       R"({"_id":"65a1b2c3d4e5f60718293a4b","pointId":"65a1b2c3d4e5f60718293a4c","UserId":"65a1b2c3d4e5f60718293a4d",)"
       R"("payMod":0,"quantity":3,"price":12.5,"amount":37.5,"realPrice":0.1,"realAmount":0.30000000000000004,)"
       R"("status":2,"createTime":"2024-01-02T03:04:05Z","updateTime":"2024-01-02T03:04:06.5Z"})",
       R"({"_id":"65a1b2c3d4e5f60718293a4b","pointId":"65a1b2c3d4e5f60718293a4c","UserId":"65a1b2c3d4e5f60718293a4d",)"
       R"("payMod":0,"quantity":3,"price":12.5,"amount":37.5,"realPrice":0.1,"realAmount":0.30000000000000004,)"
       R"("status":2,"createTime":"2024-01-02T03:04:05Z","updateTime":"2024-01-02T03:04:06.5Z"})",
       R"({ "_id" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, "pointId" : { "$oid" : "65a1b2c3d4e5f60718293a4c" }, )"
       R"("UserId" : { "$oid" : "65a1b2c3d4e5f60718293a4d" }, "payMod" : { "$numberInt" : "0" }, )"
       R"("quantity" : { "$numberInt" : "3" }, "price" : { "$numberDouble" : "12.5" }, )"
       R"("amount" : { "$numberDouble" : "37.5" }, "realPrice" : { "$numberDouble" : "0.10000000000000000555" }, )"
       R"("realAmount" : { "$numberDouble" : "0.30000000000000004441" }, "status" : { "$numberInt" : "2" }, )"
       R"("createTime" : { "$date" : { "$numberLong" : "1704164645000" } }, )"
       R"("updateTime" : { "$date" : { "$numberLong" : "1704164646500" } } })",
       nullptr},
      {"unset ids: zeros in JSON, absent in BSON", R"({"quantity":1})",
       R"({"_id":"000000000000000000000000","pointId":"000000000000000000000000","UserId":"000000000000000000000000",)"
       R"("quantity":1,"createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})",
       R"({ "quantity" : { "$numberInt" : "1" } })", nullptr},
      {"payMode is not payMod", R"({"payMode":1})",
       R"({"_id":"000000000000000000000000","pointId":"000000000000000000000000","UserId":"000000000000000000000000",)"
       R"("createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})",
       "{ }", nullptr},
      {"userId in lower case still fills UserId", R"({"userId":"65a1b2c3d4e5f60718293a4d"})",
       R"({"_id":"000000000000000000000000","pointId":"000000000000000000000000","UserId":"65a1b2c3d4e5f60718293a4d",)"
       R"("createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})",
       R"({ "UserId" : { "$oid" : "65a1b2c3d4e5f60718293a4d" } })", nullptr},
  };
  testing::RunRecordCases<Order>(cases, &OrderFromJson, &OrderFromBson);
}

TEST(OrderCodec, UnsetIdIsLeftToTheStore) {
  Order o;
  o.Quantity = 2;
  // With no _id in the document MongoDB gets a new one on insert. Were the zero id written
  // instead, the second such order would collide with the first, since _id is unique in a
  // collection.
  codec::BsonPtr doc = ToBson(o);
  EXPECT_FALSE(bson_has_field(doc.get(), "_id"));
  // JSON keeps the key even so, and a reader of the message sees 24 zeros for an unset id.
  EXPECT_NE(ToJson(o).find(std::string("\"_id\":\"") + kZeroId + "\""), std::string::npos);
}

// Stored documents written by other tools: types the records accept, and those they refuse.
TEST(OrderCodec, ReadsStoredDocuments) {
  struct Case {
    const char* name;
    const char* bson;  // canonical extended JSON
    const char* json;  // nullptr: reading fails
    const char* error_part;
  };
  // Reading BSON is more lenient with number types than reading JSON: a 64-bit 7 and a double 2.0
  // both fit an int32 field. The value must survive unchanged, so 2.5 is refused, and so is
  // 4294967296, which is 2^32 and would be cut to 0. An id may be text if it is valid, but a time
  // must be a real BSON date, although JSON carries it as text. Null counts as absent.
  const Case cases[] = {
      {"payMode is not payMod", R"({"payMode":{"$numberInt":"1"}})",
       R"({"_id":"000000000000000000000000","pointId":"000000000000000000000000","UserId":"000000000000000000000000",)"
       R"("createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})",
       nullptr},
      // The store's fallback lower-cases the element name only, so "userid" misses "UserId".
      {"64-bit and integral double counts, integer price, text id, nulls, lower-case userid",
       R"({"_id":"65a1b2c3d4e5f60718293a4b","quantity":{"$numberLong":"7"},"status":{"$numberDouble":"2.0"},)"
       R"("price":{"$numberInt":"12"},"userid":{"$oid":"65a1b2c3d4e5f60718293a4d"},"amount":null,"other":1})",
       R"({"_id":"65a1b2c3d4e5f60718293a4b","pointId":"000000000000000000000000","UserId":"000000000000000000000000",)"
       R"("quantity":7,"price":12,"status":2,"createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})",
       nullptr},
      {"fractional count", R"({"quantity":{"$numberDouble":"2.5"}})", nullptr, "quantity"},
      {"count beyond int32", R"({"quantity":{"$numberLong":"4294967296"}})", nullptr, "quantity"},
      {"text price", R"({"price":"12.5"})", nullptr, "price"},
      {"malformed text id", R"({"_id":"zz"})", nullptr, "_id"},
      {"time as text", R"({"createTime":"2024-01-02T03:04:05Z"})", nullptr, "createTime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    codec::BsonPtr doc = BsonFromJson(c.bson);
    // Tells a mistake in the row's own extended JSON from a refusal by the reader under test.
    ASSERT_TRUE(doc);
    auto o = OrderFromBson(doc.get());
    if (c.json == nullptr) {
      // The record is printed only when the check fails, which is just when there is one to print.
      ASSERT_FALSE(o.has_value()) << ToJson(*o);
      EXPECT_NE(o.error().text.find(c.error_part), std::string::npos) << o.error().text;
    } else {
      ASSERT_TRUE(o.has_value()) << o.error().text;
      EXPECT_EQ(ToJson(*o), c.json);
    }
  }
}

TEST(PointCodec, RoundTrips) {
  // JSON writes the pairs as "Key" and "Value", BSON as "key" and "value". A null inside a list is
  // kept in its place, whereas an empty or null list disappears from both forms. In the last row
  // 03:04:05.0019 at +01:00 is 02:04:05.0019 UTC; the store keeps whole milliseconds and cuts
  // rather than rounds, giving 1704161045001. The JSON written from the record still has the
  // original digits and offset.
  const RecordCase cases[] = {
      {"every field, rules with a null entry, lower-case type keys",
       R"({"_id":"65a1b2c3d4e5f60718293a4b","project":"mall","productName":"月卡","level":0,)"
       R"("rules":[{"Key":"days","Value":"30"},null],"types":[{"key":"k","value":"v"}],"price":12.5,"sort":-1,)"
       R"("createTime":"2024-01-02T03:04:05.001Z","updateTime":"2024-01-02T03:04:05Z"})",
       R"({"_id":"65a1b2c3d4e5f60718293a4b","project":"mall","productName":"月卡","level":0,)"
       R"("rules":[{"Key":"days","Value":"30"},null],"types":[{"Key":"k","Value":"v"}],"price":12.5,"sort":-1,)"
       R"("createTime":"2024-01-02T03:04:05.001Z","updateTime":"2024-01-02T03:04:05Z"})",
       R"({ "_id" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, "project" : "mall", "productName" : "月卡", )"
       R"("level" : { "$numberInt" : "0" }, "rules" : [ { "key" : "days", "value" : "30" }, null ], )"
       R"("types" : [ { "key" : "k", "value" : "v" } ], "price" : { "$numberDouble" : "12.5" }, )"
       R"("sort" : { "$numberInt" : "-1" }, "createTime" : { "$date" : { "$numberLong" : "1704164645001" } }, )"
       R"("updateTime" : { "$date" : { "$numberLong" : "1704164645000" } } })",
       nullptr},
      {"empty and null lists are left out", R"({"rules":[],"types":null})",
       R"({"_id":"000000000000000000000000","createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})",
       "{ }", nullptr},
      {"empty pairs keep both keys", R"({"rules":[{}],"types":[{"Key":"","value":null}]})",
       R"({"_id":"000000000000000000000000","rules":[{"Key":"","Value":""}],"types":[{"Key":"","Value":""}],)"
       R"("createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})",
       R"({ "rules" : [ { "key" : "", "value" : "" } ], "types" : [ { "key" : "", "value" : "" } ] })", nullptr},
      {"sub-millisecond time is cut in the store", R"({"createTime":"2024-01-02T03:04:05.0019+01:00"})",
       R"({"_id":"000000000000000000000000","createTime":"2024-01-02T03:04:05.0019+01:00",)"
       R"("updateTime":"0001-01-01T00:00:00Z"})",
       R"({ "createTime" : { "$date" : { "$numberLong" : "1704161045001" } } })",
       R"({"_id":"000000000000000000000000","createTime":"2024-01-02T02:04:05.001Z",)"
       R"("updateTime":"0001-01-01T00:00:00Z"})"},
  };
  testing::RunRecordCases<Point>(cases, &PointFromJson, &PointFromBson);
}

TEST(PointCodec, RefusesBadJson) {
  // A list may hold null, but any other entry has to be an object. An error inside an entry names
  // the inner key, here "Key".
  const BadCase cases[] = {
      {"rules not a list", R"({"rules":{"Key":"a"}})", "rules"},
      {"rule not an object", R"({"rules":[1]})", "rules"},
      {"numeric rule key", R"({"rules":[{"Key":1}]})", "Key"},
      {"text level", R"({"level":"1"})", "level"},
      {"fractional sort", R"({"sort":0.5})", "sort"},
  };
  testing::RunBadJsonCases<Point>(cases, &PointFromJson);
}

TEST(PointCodec, PairKeysInStoredDocuments) {
  // "Key" and "VALUE" find their fields through the lower-cased name.
  codec::BsonPtr doc = BsonFromJson(R"({"rules":[{"Key":"a","VALUE":"b"}],"types":[null,{"key":"c"}]})");
  ASSERT_TRUE(doc);
  auto p = PointFromBson(doc.get());
  ASSERT_TRUE(p.has_value()) << p.error().text;
  // The size has to be certain before the entries are indexed below.
  ASSERT_EQ(p->Rules.size(), 1u);
  EXPECT_EQ(p->Rules[0], (PayRules{"a", "b"}));
  ASSERT_EQ(p->Types.size(), 2u);
  // The null entry still takes up position 0, so the pair after it remains at index 1 as in the
  // document.
  EXPECT_FALSE(p->Types[0].has_value());
  // A pair without a value is accepted, and the missing half reads as empty text.
  EXPECT_EQ(p->Types[1], (PayTypes{"c", ""}));

  // A plain string in the list is an error; it is neither skipped nor turned into an empty entry.
  codec::BsonPtr bad = BsonFromJson(R"({"rules":["a"]})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(PointFromBson(bad.get()).has_value());
}

TEST(PayRulesCodec, KeysDifferBetweenForms) {
  // Both keys are written even when they are empty, unlike the optional fields of the larger
  // records, so {} does not come back as {}.
  const RecordCase cases[] = {
      {"lower-case JSON keys fill both fields", R"({"key":"a","value":"b"})", R"({"Key":"a","Value":"b"})",
       R"({ "key" : "a", "value" : "b" })", nullptr},
      {"empty pair", "{}", R"({"Key":"","Value":""})", R"({ "key" : "", "value" : "" })", nullptr},
  };
  // One table serves both pair types, because they use the same keys in each form. If either type
  // gains a field, it needs rows of its own.
  testing::RunRecordCases<PayRules>(cases, &PayRulesFromJson, &PayRulesFromBson);
  testing::RunRecordCases<PayTypes>(cases, &PayTypesFromJson, &PayTypesFromBson);
}

TEST(PointAmountReqCodec, RoundTrips) {
  // A quantity of 0 is kept while a missing one is left out, so the receiver can tell the two
  // apart. The unset pointId follows the rule for ids: zeros in JSON, absent in BSON.
  const RecordCase cases[] = {
      {"both fields", R"({"pointId":"65a1b2c3d4e5f60718293a4b","quantity":3})",
       R"({"pointId":"65a1b2c3d4e5f60718293a4b","quantity":3})",
       R"({ "pointId" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, "quantity" : { "$numberInt" : "3" } })", nullptr},
      {"zero quantity is present", R"({"quantity":0})", R"({"pointId":"000000000000000000000000","quantity":0})",
       R"({ "quantity" : { "$numberInt" : "0" } })", nullptr},
      {"nothing", "{}", R"({"pointId":"000000000000000000000000"})", "{ }", nullptr},
  };
  testing::RunRecordCases<PointAmountReq>(cases, &PointAmountReqFromJson, &PointAmountReqFromBson);
  // -2147483649 is one below the smallest int32, so the lower limit is covered too; a wrapped
  // value would turn into a large positive quantity.
  const BadCase bad[] = {{"text quantity", R"({"quantity":"3"})", "quantity"},
                         {"negative beyond int32", R"({"quantity":-2147483649})", "quantity"}};
  testing::RunBadJsonCases<PointAmountReq>(bad, &PointAmountReqFromJson);
}

}  // namespace
}  // namespace paysvc::comm::pay
