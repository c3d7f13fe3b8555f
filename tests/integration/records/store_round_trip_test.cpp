// Every record written to the MongoDB-compatible server and read back: the
// server must take the documents as the records write them, and the records
// must read what the server returns.
#include <gtest/gtest.h>

#include "comm/pay/records.hpp"
#include "db/model/records.hpp"
#include "db/mongoc_handles.hpp"
#include "tests/support/stack.hpp"

namespace paysvc {
namespace {

// Each test runs against its own database, named in SetUp and dropped in TearDown. RoundTrip
// carries a record through the whole path: JSON text to record, record to BSON, Store to insert
// and fetch it, and BSON back to a record whose fields or JSON the test then checks.
class StoreRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    db::InitMongoc();
    const auto& stack = testing::Stack::Shared();
    db::UriPtr uri(mongoc_uri_new(stack.MongoUri().c_str()));
    // mongoc_uri_new returns null for a string it can't parse. The assertion then leaves SetUp
    // with client_ still empty, and the test body is skipped.
    ASSERT_TRUE(uri);
    pool_ = std::shared_ptr<mongoc_client_pool_t>(mongoc_client_pool_new(uri.get()), mongoc_client_pool_destroy);
    client_.emplace(pool_);
    db_name_ = testing::UniqueName("records");
  }

  void TearDown() override {
    // gtest calls TearDown even after a fatal failure in SetUp, so client_ may hold nothing here.
    if (client_) {
      db::DatabasePtr d(mongoc_client_get_database(client_->get(), db_name_.c_str()));
      mongoc_database_drop(d.get(), nullptr);
    }
  }

  db::CollectionPtr Collection(const char* name) {
    return db::CollectionPtr(mongoc_client_get_collection(client_->get(), db_name_.c_str(), name));
  }

  // Inserts the document and returns the stored one (with the "_id" the client adds when missing).
  codec::BsonPtr Store(const char* coll, const bson_t* doc) {
    auto c = Collection(coll);
    // The caller's document is const, so the id is appended to a copy.
    codec::BsonPtr copy = codec::CopyBson(doc);
    if (!bson_has_field(copy.get(), "_id")) {
      bson_oid_t oid;
      bson_oid_init(&oid, nullptr);
      BSON_APPEND_OID(copy.get(), "_id", &oid);
    }
    bson_error_t err;
    EXPECT_TRUE(mongoc_collection_insert_one(c.get(), copy.get(), nullptr, nullptr, &err)) << err.message;
    bson_iter_t it;
    // The filter takes the id straight from the inserted document, so it keeps its BSON type. An
    // ObjectId and a string with the same hex digits would not match each other.
    EXPECT_TRUE(bson_iter_init_find(&it, copy.get(), "_id"));
    auto filter = codec::NewBson();
    EXPECT_TRUE(bson_append_iter(filter.get(), "_id", 3, &it));
    db::CursorPtr cur(mongoc_collection_find_with_opts(c.get(), filter.get(), nullptr, nullptr));
    const bson_t* found = nullptr;
    EXPECT_TRUE(mongoc_cursor_next(cur.get(), &found));
    // The cursor owns the found document and frees it when destroyed, so a copy is returned. With
    // no match the result is an empty document, never null, because the checks here are non-fatal
    // and the caller goes on to read it.
    codec::BsonPtr out = found ? codec::CopyBson(found) : codec::NewBson();
    // mongoc_cursor_next returns false both for no match and for a failure; this check tells them
    // apart.
    EXPECT_FALSE(mongoc_cursor_error(cur.get(), &err)) << err.message;
    return out;
  }

  // The record read back from the store, from the record read from JSON.
  template <class T>
  T RoundTrip(const char* coll, std::string_view json, utils::Result<T> (*from_json)(std::string_view),
              utils::Result<T> (*from_bson)(const bson_t*)) {
    auto rec = from_json(json);
    EXPECT_TRUE(rec.has_value()) << rec.error().text;
    // A fatal assertion can't be used in a function that returns a value, so a failed parse is
    // recorded above and a default record is returned instead of reading an empty result.
    if (!rec) return T{};
    // The BSON made by ToBson is a temporary that lives until the end of this statement, long
    // enough for Store to copy it.
    codec::BsonPtr stored = Store(coll, ToBson(*rec).get());
    auto back = from_bson(stored.get());
    EXPECT_TRUE(back.has_value()) << back.error().text;
    return back.value_or(T{});
  }

  // Declared before client_ so that it is destroyed after it: members are destroyed in reverse
  // order, and a client must go back to its pool before its pool is destroyed.
  std::shared_ptr<mongoc_client_pool_t> pool_;
  std::optional<db::PooledClient> client_;
  std::string db_name_;
};

TEST_F(StoreRoundTrip, SharedRecords) {
  struct Case {
    const char* in;
    const char* want;
  };
  // BSON dates hold whole milliseconds in UTC, so 11:04:05.123456+08:00 returns as 03:04:05.123Z.
  // In rules, a null entry stays null, while an empty object returns with both its fields as empty
  // strings.
  const Case points[] = {
      {R"({"_id":"65a1b2c3d4e5f60718293a4b","project":"mall","productName":"月卡","level":0,)"
       R"("rules":[{"Key":"days","Value":"30"},null,{}],"types":[{"Key":"k","Value":"v"}],"price":59.7,"sort":-1,)"
       R"("createTime":"2024-01-02T11:04:05.123456+08:00","updateTime":"2024-01-02T03:04:05Z"})",
       R"({"_id":"65a1b2c3d4e5f60718293a4b","project":"mall","productName":"月卡","level":0,)"
       R"("rules":[{"Key":"days","Value":"30"},null,{"Key":"","Value":""}],"types":[{"Key":"k","Value":"v"}],)"
       R"("price":59.7,"sort":-1,"createTime":"2024-01-02T03:04:05.123Z","updateTime":"2024-01-02T03:04:05Z"})"},
  };
  for (const auto& c : points) {
    EXPECT_EQ(ToJson(RoundTrip<comm::pay::Point>("points", c.in, &comm::pay::PointFromJson,
                                                 &comm::pay::PointFromBson)),
              c.want);
  }

  const comm::pay::OrderMsg msg = RoundTrip<comm::pay::OrderMsg>(
      "msgs",
      R"({"_id":"65a1b2c3d4e5f60718293a4c","name":"n","amount":0.01,"payMode":1,"expireTime":"2030-01-01T00:00:00Z",)"
      R"("project":"p","os":"ios","ip":"127.0.0.1","sellerKey":"s","subId":"u"})",
      &comm::pay::OrderMsgFromJson, &comm::pay::OrderMsgFromBson);
  EXPECT_EQ(ToJson(msg),
            R"({"_id":"65a1b2c3d4e5f60718293a4c","name":"n","amount":0.01,"payMode":1,)"
            R"("expireTime":"2030-01-01T00:00:00Z","project":"p","os":"ios","ip":"127.0.0.1","sellerKey":"s","subId":"u"})");

  // No id: the stored order gets one, and reads back with it.
  const comm::pay::Order order = RoundTrip<comm::pay::Order>(
      "orders", R"({"UserId":"65a1b2c3d4e5f60718293a4d","payMod":0,"quantity":2,"realAmount":119.4})",
      &comm::pay::OrderFromJson, &comm::pay::OrderFromBson);
  // The id is generated in Store, so the test can't know its value, only that it is set.
  EXPECT_FALSE(order.Id.IsZero());
  EXPECT_EQ(order.UserId.Hex(), "65a1b2c3d4e5f60718293a4d");
  EXPECT_EQ(order.PayMod, 0);
  EXPECT_EQ(order.Quantity, 2);
  EXPECT_EQ(order.RealAmount, 119.4);
  // The input has no price, and it must come back as absent, not as 0.
  EXPECT_FALSE(order.Price.has_value());

  const auto req = RoundTrip<comm::pay::PointAmountReq>("reqs", R"({"pointId":"65a1b2c3d4e5f60718293a4b","quantity":0})",
                                                        &comm::pay::PointAmountReqFromJson,
                                                        &comm::pay::PointAmountReqFromBson);
  // A quantity of 0 must be written out, not dropped as if it were unset.
  EXPECT_EQ(ToJson(req), R"({"pointId":"65a1b2c3d4e5f60718293a4b","quantity":0})");
}

TEST_F(StoreRoundTrip, ServiceRecords) {
  const model::OrderMsg event = RoundTrip<model::OrderMsg>(
      "events", R"({"_id":"65a1b2c3d4e5f60718293a4b","modName":"mall","payMode":0,"amount":1999})",
      &model::OrderMsgFromJson, &model::OrderMsgFromBson);
  // Fields missing from the input come back as zero values: expireTime as the first instant of
  // year 1 and SellerKey as an empty string.
  EXPECT_EQ(ToJson(event),
            R"({"_id":"65a1b2c3d4e5f60718293a4b","amount":1999,"payMode":0,"expireTime":"0001-01-01T00:00:00Z",)"
            R"("modName":"mall","SellerKey":""})");

  const model::ReFund refund = RoundTrip<model::ReFund>(
      "refunds",
      R"({"_id":"65a1b2c3d4e5f60718293a40","tradeNo":"mall_65a1b2c3d4e5f60718293a4b","refund":100,"total":200,)"
      R"("productId":"65a1b2c3d4e5f60718293a44","payMode":1,"createTime":"2024-01-02T03:04:05.5Z"})",
      &model::ReFundFromJson, &model::ReFundFromBson);
  EXPECT_EQ(ToJson(refund),
            R"({"_id":"65a1b2c3d4e5f60718293a40","tradeNo":"mall_65a1b2c3d4e5f60718293a4b","refund":100,"total":200,)"
            R"("productId":"65a1b2c3d4e5f60718293a44","payMode":1,"createTime":"2024-01-02T03:04:05.5Z",)"
            R"("updateTime":"0001-01-01T00:00:00Z"})");

  const model::ResData res = RoundTrip<model::ResData>(
      "results", R"({"message":"成功","code":2000,"data":{"list":[1,"a",null],"ok":true}})", &model::ResDataFromJson,
      &model::ResDataFromBson);
  // The nested data keeps its mixed element types, its null and its order. The id that Store added
  // to the document doesn't show up in the record's JSON.
  EXPECT_EQ(ToJson(res), R"({"message":"成功","code":2000,"data":{"list":[1,"a",null],"ok":true}})");

  // A seller stored with an object id, as the platform's tools store them.
  auto doc = codec::NewBson();
  // Built by hand, not through RoundTrip, so that the id is certain to be an ObjectId. Store finds
  // it present and adds none.
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65a1b2c3d4e5f60718293a4e");
  BSON_APPEND_OID(doc.get(), "_id", &oid);
  BSON_APPEND_UTF8(doc.get(), "key", "seller-1");
  BSON_APPEND_UTF8(doc.get(), "wechatSellerId", "1900000109");
  auto seller = model::MultiSellerFromBson(Store("multi-sellers", doc.get()).get());
  ASSERT_TRUE(seller.has_value()) << seller.error().text;
  // The ObjectId is read into a text field as its 24 hex digits.
  EXPECT_EQ(seller->Id, "65a1b2c3d4e5f60718293a4e");
  EXPECT_EQ(seller->Key, "seller-1");
  EXPECT_EQ(seller->WechatSellerId, "1900000109");
}

}  // namespace
}  // namespace paysvc
