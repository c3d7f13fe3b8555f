#include "db/model/records.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "db/model/bson_json.hpp"
#include "tests/unit/records/record_cases.hpp"

namespace paysvc::model {
namespace {

using testing::BadCase;
using testing::BsonFromJson;
using testing::RecordCase;

TEST(ResData, PresetsAndCopyingSetters) {
  struct Case {
    const ResData& preset;
    int64_t code;
    const char* message;
  };
  const Case cases[] = {{SUCCESS, 2000, "成功"},
                        {FAILD, 4000, "失败"},
                        {TIMEOUT, 4001, "超时"},
                        {DATA_FORMATE_ERROR, 4002, "格式转换异常"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.preset.Code, c.code);
    EXPECT_EQ(c.preset.Message, c.message);
    EXPECT_FALSE(c.preset.Data.has_value());
  }

  const ResData withData = SUCCESS.SetData(boost::json::value{{"url", "https://qr"}});
  EXPECT_EQ(withData.Code, 2000);
  EXPECT_EQ(withData.Message, "成功");
  EXPECT_EQ(ToJson(withData), R"({"message":"成功","code":2000,"data":{"url":"https://qr"}})");
  EXPECT_FALSE(SUCCESS.Data.has_value());
  EXPECT_EQ(ToJson(SUCCESS), R"({"message":"成功","code":2000})");

  EXPECT_EQ(FAILD.SetMessage("x").Message, "x");
  EXPECT_EQ(FAILD.Message, "失败");
  EXPECT_EQ(FAILD.SetCode(1).Code, 1);
  EXPECT_EQ(FAILD.Code, 4000);

  // Through a reference the setters copy as well.
  std::shared_ptr<ResData> r = NewResData(7, "seven");
  const ResData changed = r->SetCode(8).SetMessage("eight");
  EXPECT_EQ(r->Code, 7);
  EXPECT_EQ(r->Message, "seven");
  EXPECT_EQ(changed.Code, 8);
  EXPECT_EQ(changed.Message, "eight");
  EXPECT_FALSE(r->Data.has_value());
}

TEST(ResDataCodec, RoundTrips) {
  const RecordCase cases[] = {
      {"zero code and empty message is an empty object", R"({"code":0,"message":""})", "{}", "{ }", nullptr},
      {"null payload is no payload", R"({"code":4000,"data":null})", R"({"code":4000})",
       R"({ "code" : { "$numberLong" : "4000" } })", nullptr},
      {"nested payload keeps order and numbers",
       R"({"message":"<ok>","code":-1,"data":{"z":[1,2.5,"a",true,null],"a":{"b":59.7}}})",
       R"({"message":"\u003cok\u003e","code":-1,"data":{"z":[1,2.5,"a",true,null],"a":{"b":59.7}}})",
       R"({ "message" : "<ok>", "code" : { "$numberLong" : "-1" }, "data" : { "z" : [ { "$numberLong" : "1" }, )"
       R"({ "$numberDouble" : "2.5" }, "a", true, null ], "a" : { "b" : { "$numberDouble" : "59.700000000000002842" } } } })",
       nullptr},
      {"text payload", R"({"data":"qr-text"})", R"({"data":"qr-text"})", R"({ "data" : "qr-text" })", nullptr},
  };
  testing::RunRecordCases<ResData>(cases, &ResDataFromJson, &ResDataFromBson);
  const BadCase bad[] = {{"fractional code", R"({"code":1.5})", "code"}, {"text code", R"({"code":"1"})", "code"}};
  testing::RunBadJsonCases<ResData>(bad, &ResDataFromJson);
}

TEST(OrderMsgCodec, RoundTrips) {
  const RecordCase cases[] = {
      {"notification event: id, project, mode 0",
       R"({"_id":"65a1b2c3d4e5f60718293a4b","modName":"mall","payMode":0})",
       R"({"_id":"65a1b2c3d4e5f60718293a4b","payMode":0,"expireTime":"0001-01-01T00:00:00Z","modName":"mall",)"
       R"("SellerKey":""})",
       R"({ "_id" : "65a1b2c3d4e5f60718293a4b", "payMode" : { "$numberLong" : "0" }, "modName" : "mall", )"
       R"("sellerkey" : "" })",
       nullptr},
      {"every field",
       R"({"_id":"abc","name":"n","amount":1999,"subId":"s","payMode":1,"expireTime":"2024-01-02T03:04:05Z",)"
       R"("modName":"m","os":"android","ip":"::1","SellerKey":"k"})",
       R"({"_id":"abc","name":"n","amount":1999,"subId":"s","payMode":1,"expireTime":"2024-01-02T03:04:05Z",)"
       R"("modName":"m","os":"android","ip":"::1","SellerKey":"k"})",
       R"({ "_id" : "abc", "name" : "n", "amount" : { "$numberLong" : "1999" }, "subId" : "s", )"
       R"("payMode" : { "$numberLong" : "1" }, "expireTime" : { "$date" : { "$numberLong" : "1704164645000" } }, )"
       R"("modName" : "m", "os" : "android", "ip" : "::1", "sellerkey" : "k" })",
       nullptr},
      {"sellerKey of a request fills SellerKey", R"({"sellerKey":"k"})",
       R"({"expireTime":"0001-01-01T00:00:00Z","SellerKey":"k"})", R"({ "sellerkey" : "k" })", nullptr},
      {"nothing set", "{}", R"({"expireTime":"0001-01-01T00:00:00Z","SellerKey":""})", R"({ "sellerkey" : "" })",
       nullptr},
  };
  testing::RunRecordCases<OrderMsg>(cases, &OrderMsgFromJson, &OrderMsgFromBson);
  const BadCase bad[] = {{"fractional amount", R"({"amount":19.99})", "amount"},
                         {"text mode", R"({"payMode":"1"})", "payMode"},
                         {"object id where text is due", R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"}})", "_id"}};
  testing::RunBadJsonCases<OrderMsg>(bad, &OrderMsgFromJson);
}

TEST(OrderMsgCodec, StoredSellerKeyInAnyCase) {
  codec::BsonPtr doc = BsonFromJson(R"({"SellerKey":"k","payMode":{"$numberInt":"1"}})");
  ASSERT_TRUE(doc);
  auto m = OrderMsgFromBson(doc.get());
  ASSERT_TRUE(m.has_value()) << m.error().text;
  EXPECT_EQ(m->SellerKey, "k");
  EXPECT_EQ(m->PayMode, 1);
}

TEST(MultiSellerCodec, IdFromStore) {
  struct Case {
    const char* name;
    const char* bson;
    const char* id;
  };
  const Case cases[] = {
      {"object id reads as hex", R"({"_id":{"$oid":"65A1B2C3D4E5F60718293A4B"},"key":"k"})", "65a1b2c3d4e5f60718293a4b"},
      {"text id reads unchanged", R"({"_id":"seller-1","key":"k"})", "seller-1"},
      {"no id", R"({"key":"k"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    codec::BsonPtr doc = BsonFromJson(c.bson);
    ASSERT_TRUE(doc);
    auto s = MultiSellerFromBson(doc.get());
    ASSERT_TRUE(s.has_value()) << s.error().text;
    EXPECT_EQ(s->Id, c.id);
    EXPECT_EQ(s->Key, "k");
  }
  codec::BsonPtr bad = BsonFromJson(R"({"_id":{"$numberInt":"5"}})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(MultiSellerFromBson(bad.get()).has_value());
}

TEST(MultiSellerCodec, RoundTrips) {
  const RecordCase cases[] = {
      {"every field",
       R"({"_id":"65a1b2c3d4e5f60718293a4b","key":"k","wechatSellerId":"w","alipayAuthToken":"t","alipaySellerId":"a"})",
       R"({"_id":"65a1b2c3d4e5f60718293a4b","key":"k","wechatSellerId":"w","alipayAuthToken":"t","alipaySellerId":"a"})",
       R"({ "_id" : "65a1b2c3d4e5f60718293a4b", "key" : "k", "wechatSellerId" : "w", "alipayAuthToken" : "t", )"
       R"("alipaySellerId" : "a" })",
       nullptr},
      {"empty texts left out", R"({"key":"k","_id":""})", R"({"key":"k"})", R"({ "key" : "k" })", nullptr},
  };
  testing::RunRecordCases<MultiSeller>(cases, &MultiSellerFromJson, &MultiSellerFromBson);
}

TEST(ReFundCodec, RoundTrips) {
  const RecordCase cases[] = {
      {"without _id the id stays absent", R"({"tradeNo":"mall_65a1b2c3d4e5f60718293a4b","refund":100,"total":200})",
       R"({"tradeNo":"mall_65a1b2c3d4e5f60718293a4b","refund":100,"total":200,)"
       R"("createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})",
       R"({ "tradeNo" : "mall_65a1b2c3d4e5f60718293a4b", "refund" : { "$numberInt" : "100" }, )"
       R"("total" : { "$numberInt" : "200" } })",
       nullptr},
      {"a zero id is present in JSON, left out of the store",
       R"({"_id":"000000000000000000000000","userId":"","payMode":0})",
       R"({"_id":"000000000000000000000000","userId":"000000000000000000000000","payMode":0,)"
       R"("createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})",
       R"({ "payMode" : { "$numberInt" : "0" } })",
       R"({"payMode":0,"createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})"},
      {"every field",
       R"({"_id":"65a1b2c3d4e5f60718293a40","userId":"65a1b2c3d4e5f60718293a41","merchantId":"65a1b2c3d4e5f60718293a42",)"
       R"("shopId":"65a1b2c3d4e5f60718293a43","sellerKey":"sk","tradeNo":"t","reason":"r","refund":1,"total":2,)"
       R"("refundFee":3,"productId":"65a1b2c3d4e5f60718293a44","productName":"p","productPrice":4,"refundAmount":5,)"
       R"("refundQuantity":6,"status":7,"payMode":1,"createTime":"2024-01-02T03:04:05Z",)"
       R"("updateTime":"2024-01-02T03:04:05.25Z"})",
       R"({"_id":"65a1b2c3d4e5f60718293a40","userId":"65a1b2c3d4e5f60718293a41","merchantId":"65a1b2c3d4e5f60718293a42",)"
       R"("shopId":"65a1b2c3d4e5f60718293a43","sellerKey":"sk","tradeNo":"t","reason":"r","refund":1,"total":2,)"
       R"("refundFee":3,"productId":"65a1b2c3d4e5f60718293a44","productName":"p","productPrice":4,"refundAmount":5,)"
       R"("refundQuantity":6,"status":7,"payMode":1,"createTime":"2024-01-02T03:04:05Z",)"
       R"("updateTime":"2024-01-02T03:04:05.25Z"})",
       R"({ "_id" : { "$oid" : "65a1b2c3d4e5f60718293a40" }, "userId" : { "$oid" : "65a1b2c3d4e5f60718293a41" }, )"
       R"("merchantId" : { "$oid" : "65a1b2c3d4e5f60718293a42" }, "shopId" : { "$oid" : "65a1b2c3d4e5f60718293a43" }, )"
       R"("sellerKey" : "sk", "tradeNo" : "t", "reason" : "r", "refund" : { "$numberInt" : "1" }, )"
       R"("total" : { "$numberInt" : "2" }, "refundFee" : { "$numberInt" : "3" }, )"
       R"("productId" : { "$oid" : "65a1b2c3d4e5f60718293a44" }, "productName" : "p", )"
       R"("productPrice" : { "$numberInt" : "4" }, "refundAmount" : { "$numberInt" : "5" }, )"
       R"("refundQuantity" : { "$numberInt" : "6" }, "status" : { "$numberInt" : "7" }, )"
       R"("payMode" : { "$numberInt" : "1" }, "createTime" : { "$date" : { "$numberLong" : "1704164645000" } }, )"
       R"("updateTime" : { "$date" : { "$numberLong" : "1704164645250" } } })",
       nullptr},
  };
  testing::RunRecordCases<ReFund>(cases, &ReFundFromJson, &ReFundFromBson);
  const BadCase bad[] = {{"fen as a fraction", R"({"refund":1.5})", "refund"},
                         {"fen beyond int32", R"({"total":2147483648})", "total"},
                         {"malformed id", R"({"_id":"xyz"})", "_id"}};
  testing::RunBadJsonCases<ReFund>(bad, &ReFundFromJson);

  auto r = ReFundFromJson(R"({"tradeNo":"t"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Id.has_value());
}

TEST(BsonJson, StoredDocumentAsJson) {
  codec::BsonPtr doc = BsonFromJson(
      R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"createTime":{"$date":{"$numberLong":"1704164645120"}},)"
      R"("i":{"$numberInt":"-3"},"l":{"$numberLong":"9007199254740993"},"d":{"$numberDouble":"59.7"},)"
      R"("whole":{"$numberDouble":"2.0"},"s":"<&>","b":false,"n":null,)"
      R"("rules":[{"key":"a","value":"b"},null],"nested":{"at":{"$date":{"$numberLong":"-1"}},)"
      R"("ids":[{"$oid":"65a1b2c3d4e5f60718293a4c"}]},"bin":{"$binary":{"base64":"AQID","subType":"00"}},)"
      R"("dec":{"$numberDecimal":"12.50"},"ts":{"$timestamp":{"t":5,"i":6}}})");
  ASSERT_TRUE(doc);
  auto json = BsonToJson(doc.get());
  ASSERT_TRUE(json.has_value()) << json.error().text;
  EXPECT_EQ(*json,
            R"({"_id":"65a1b2c3d4e5f60718293a4b","createTime":"2024-01-02T03:04:05.12Z","i":-3,)"
            R"("l":9007199254740993,"d":59.7,"whole":2,"s":"\u003c\u0026\u003e","b":false,"n":null,)"
            R"("rules":[{"key":"a","value":"b"},null],"nested":{"at":"1969-12-31T23:59:59.999Z",)"
            R"("ids":["65a1b2c3d4e5f60718293a4c"]},"bin":"AQID","dec":"12.50","ts":{"T":5,"I":6}})");

  codec::BsonPtr empty = codec::NewBson();
  EXPECT_EQ(BsonToJson(empty.get()).value(), "{}");

  codec::BsonPtr odd = BsonFromJson(R"({"k":{"$maxKey":1}})");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(BsonToJson(odd.get()).has_value());
}

TEST(BsonJson, JsonObjectToBson) {
  auto v = utils::ParseJson(R"({"a":1,"b":[1.5,"x",{"c":null}],"d":true,"u":18446744073709551615})").value();
  codec::BsonPtr doc = JsonObjectToBson(v.as_object());
  EXPECT_EQ(testing::Canonical(doc.get()),
            R"({ "a" : { "$numberLong" : "1" }, "b" : [ { "$numberDouble" : "1.5" }, "x", { "c" : null } ], )"
            R"("d" : true, "u" : { "$numberDouble" : "18446744073709551616.0" } })");
  // BSON keys are C strings: a key with a NUL byte is refused as such, at any depth.
  for (const char* json : {R"({"a\u0000b":1})", R"({"x":{"\u0000":[1]}})"}) {
    auto bad = utils::ParseJson(json).value();
    EXPECT_THROW(JsonObjectToBson(bad.as_object()), std::invalid_argument) << json;
  }
}

}  // namespace
}  // namespace paysvc::model
