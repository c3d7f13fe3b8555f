// Pay points and orders over a real nats-server and the MongoDB-compatible
// server: filters, the sort, two-decimal amounts, null for nothing found,
// and the error answers.
#include <gtest/gtest.h>

#include <chrono>

#include "bus/order.hpp"
#include "bus/point.hpp"
#include "db/mongo_db.hpp"
#include "db/repo/repo.hpp"
#include "tests/integration/bus/bus_handlers_fixture.hpp"
#include "tests/support/stack.hpp"

namespace paysvc::bus {
namespace {

using test::Ask;
using test::Envelope;

repo::Value Oid(const std::string& hex) { return repo::Value(utils::ObjectId::FromHex(hex).value()); }

class PointOrderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto client = db::MongoClient::Connect(testing::Stack::Shared().MongoUri()).value();
    deps_ = std::make_shared<pay::Deps>();
    deps_->Mongo = std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, testing::UniqueName("bus_point")));
    SeedPoints();
    std::vector<comm::NatsMsgReplyer> services = {PayPointList(deps_), PayPointDetail(deps_), GetPointAmount(deps_),
                                                  PayOrderCreate(deps_), PayOrderDetail(deps_)};
    bus_ = new test::ServingStack(services);
  }
  // Also runs after a set-up that threw part way, so each piece may be missing.
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    if (deps_ && deps_->Mongo) (void)deps_->Mongo->Database.Drop();
    deps_.reset();
  }

  static repo::RepoSession Session() { return repo::RepoSession{{}, deps_->Mongo, nullptr}; }

  // Four points: D has no sort and no price; C is newer than B with the same sort.
  static void SeedPoints() {
    const auto t1 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    const auto t2 = t1 + std::chrono::hours(1);
    const std::vector<repo::Map> points = {
        {{"_id", Oid(kA)}, {"project", "mall"}, {"level", 1}, {"sort", 2}, {"price", 19.9}, {"createTime", t1}},
        {{"_id", Oid(kB)}, {"project", "mall"}, {"level", 2}, {"sort", 1}, {"price", 2.5}, {"createTime", t1}},
        {{"_id", Oid(kC)}, {"project", "mall"}, {"level", 1}, {"sort", 1}, {"price", 10.0}, {"createTime", t2}},
        {{"_id", Oid(kD)}, {"project", "cloud"}, {"level", 2}, {"createTime", t1}},
    };
    for (const auto& p : points) repo::RepoAddDoc(Session(), "points", p).value();
  }

  // The ids of a list answer, in order; empty for null.
  static std::vector<std::string> ListIds(const comm::NatsResponse& env) {
    std::vector<std::string> ids;
    auto jv = utils::ParseJson(env.Result).value();
    if (jv.is_null()) return ids;
    for (const auto& p : jv.as_array()) ids.emplace_back(p.as_object().at("_id").as_string());
    return ids;
  }

  static comm::NatsResponse Call(const std::string& subject, const std::string& body) {
    return Envelope(Ask(*bus_->client, subject, body));
  }

  static inline const std::string kA = "65a1b2c3d4e5f60718293a01";
  static inline const std::string kB = "65a1b2c3d4e5f60718293a02";
  static inline const std::string kC = "65a1b2c3d4e5f60718293a03";
  static inline const std::string kD = "65a1b2c3d4e5f60718293a04";
  static inline std::shared_ptr<pay::Deps> deps_;
  static inline test::ServingStack* bus_ = nullptr;
};

TEST_F(PointOrderTest, PointListFiltersAndSorts) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;  // empty: "Result" null
  };
  const std::vector<Case> cases = {
      // No sort first, then sort ascending, newer first within a sort.
      {"{}", {kD, kC, kB, kA}},
      {R"({"project":"mall"})", {kC, kB, kA}},
      {R"({"project":"cloud"})", {kD}},
      // Sent right after the one above: nothing of it is left in this query.
      {R"({"level":1})", {kC, kA}},
      {R"({"level":2,"project":"mall"})", {kB}},
      {R"({"project":"none"})", {}},
      // Operators are values, not operators.
      {R"({"price":{"$gt":0}})", {}},
      // A name BSON cannot hold matches nothing instead of breaking the filter.
      {R"({"pro\u0000ject":"mall"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto env = Call("pay.point.list", c.query);
    EXPECT_EQ(env.ErrorNo, 200);
    EXPECT_EQ(ListIds(env), c.ids);
    if (c.ids.empty()) {
      EXPECT_EQ(env.Result, "null");
    }
  }
}

TEST_F(PointOrderTest, PointDetail) {
  auto env = Call("pay.point.detail", R"({"_id":")" + kA + R"("})");
  EXPECT_EQ(env.ErrorNo, 200);
  auto point = comm::pay::PointFromJson(env.Result).value();
  EXPECT_EQ(point.Id.Hex(), kA);
  EXPECT_EQ(point.Project, "mall");
  EXPECT_EQ(point.Price, 19.9);
  EXPECT_EQ(point.Sort, 2);

  for (const std::string query : {R"({"_id":"65a1b2c3d4e5f60718293aff"})", R"({"_id":"zz"})",
                                  R"({"project":"mall","level":3})"}) {
    SCOPED_TRACE(query);
    env = Call("pay.point.detail", query);
    EXPECT_EQ(env.ErrorNo, 200);
    EXPECT_EQ(env.Result, "null");
  }
}

TEST_F(PointOrderTest, PointAmount) {
  struct Case {
    std::string body;
    int64_t errorNo;
    std::string text;  // Result for 200, a part of ErrorDesc for 400
  };
  const std::vector<Case> cases = {
      {R"({"pointId":")" + kA + R"(","quantity":3})", 200, "59.7"},
      {R"({"pointId":")" + kA + R"(","quantity":0})", 200, "0"},
      {R"({"pointId":")" + kB + R"(","quantity":5})", 200, "12.5"},
      {R"({"pointId":")" + kC + R"(","quantity":7})", 200, "70"},
      {R"({"pointId":")" + kD + R"(","quantity":1})", 400, "has no price"},
      {R"({"pointId":"65a1b2c3d4e5f60718293aff","quantity":1})", 400, "no pay point with id 65a1b2c3d4e5f60718293aff"},
      {R"({"quantity":1})", 400, "no pay point"},
      {R"({"pointId":")" + kA + R"("})", 400, "no quantity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto env = Call("pay.point.amount", c.body);
    EXPECT_EQ(env.ErrorNo, c.errorNo);
    if (c.errorNo == 200) {
      EXPECT_EQ(env.Result, c.text);
    } else {
      EXPECT_NE(env.ErrorDesc.find(c.text), std::string::npos) << env.ErrorDesc;
      EXPECT_EQ(env.Result, "");
    }
  }
}

TEST_F(PointOrderTest, UndecodableBodiesAreTerminated) {
  test::ExpectTerminated(*bus_->client, {
      {"pay.point.list", "[]"},
      {"pay.point.detail", "nope"},
      {"pay.point.amount", R"({"quantity":"3"})"},
      {"pay.order.create", R"({"quantity":1.5})"},
      {"pay.order.detail", "\"text\""},
      // A number beyond the range of a double, wherever it stands.
      {"pay.point.amount", R"({"pointId":")" + kA + R"(","quantity":3,"note":1e400})"},
      {"pay.order.create", R"({"pointId":")" + kA + R"(","quantity":1,"price":1e400})"},
      {"pay.order.create", R"({"pointId":")" + kA + R"(","quantity":1,"amount":-)" + std::string(401, '9') + "}"},
  });
}

TEST_F(PointOrderTest, OrderCreateStoresExactlyWhatWasSent) {
  const std::string body = R"({"UserId":"65a1b2c3d4e5f60718293b01","pointId":")" + kA +
                           R"(","quantity":3,"price":19.9})";
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto env = Call("pay.order.create", body);
    ASSERT_EQ(env.ErrorNo, 200) << env.ErrorDesc;
    auto jv = utils::ParseJson(env.Result).value();
    ASSERT_TRUE(jv.is_string()) << env.Result;
    ids.emplace_back(jv.as_string());
    ASSERT_TRUE(utils::ObjectId::FromHex(ids.back()));
  }
  EXPECT_NE(ids[0], ids[1]);

  repo::Map stored;
  ASSERT_TRUE(repo::RepoSeachDoc(Session(), repo::DocSearchOptions{"orders", repo::Map{{"_id", ids[0]}}, {}, {}},
                                 stored)
                  .value());
  std::vector<std::string> keys;
  for (const auto& kv : stored) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"UserId", "_id", "pointId", "price", "quantity"}));

  // The same id again is refused by the store.
  auto env = Call("pay.order.create", R"({"_id":")" + ids[0] + R"(","quantity":1})");
  EXPECT_EQ(env.ErrorNo, 400);
  EXPECT_FALSE(env.ErrorDesc.empty());
  EXPECT_EQ(env.Result, "");
}

TEST_F(PointOrderTest, OrderDetailRoundsRealAmountOnly) {
  struct Case {
    std::string id;
    std::optional<double> stored;
    std::optional<double> answered;
  };
  const std::vector<Case> cases = {
      {"65a1b2c3d4e5f60718293c01", 2.675, 2.67},  // stored just below the tie
      {"65a1b2c3d4e5f60718293c02", 0.125, 0.12},  // an exact tie goes to the even digit
      {"65a1b2c3d4e5f60718293c03", 59.699999999999996, 59.7},
      {"65a1b2c3d4e5f60718293c04", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    repo::Map doc{{"_id", Oid(c.id)}, {"amount", 2.675}, {"quantity", 1}};
    if (c.stored) doc["realAmount"] = *c.stored;
    repo::RepoAddDoc(Session(), "orders", doc).value();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto env = Call("pay.order.detail", R"({"_id":")" + c.id + R"("})");
    ASSERT_EQ(env.ErrorNo, 200) << env.ErrorDesc;
    auto order = comm::pay::OrderFromJson(env.Result).value();
    EXPECT_EQ(order.Id.Hex(), c.id);
    EXPECT_EQ(order.RealAmount, c.answered);
    EXPECT_EQ(order.Amount, 2.675);
    EXPECT_EQ(order.Quantity, 1);
  }
  auto env = Call("pay.order.detail", R"({"_id":"65a1b2c3d4e5f60718293cff"})");
  EXPECT_EQ(env.ErrorNo, 200);
  EXPECT_EQ(env.Result, "null");
}

TEST_F(PointOrderTest, StoreFailureIsAnErrorAnswerAndServingGoesOn) {
  auto healthy = deps_->Mongo;
  {
    // A store nobody listens on; no request is in flight while the holder changes.
    const std::string uri = "mongodb://127.0.0.1:" + std::to_string(testing::FreePort()) +
                            "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300";
    auto client = db::MongoClient::Connect(uri).value();
    deps_->Mongo = std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, "gone"));
  }
  struct Case {
    std::string subject;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"pay.point.list", "{}"},
      {"pay.point.detail", "{}"},
      {"pay.point.amount", R"({"pointId":")" + kA + R"(","quantity":1})"},
      {"pay.order.create", R"({"quantity":1})"},
      {"pay.order.detail", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto env = Call(c.subject, c.body);
    EXPECT_EQ(env.ErrorNo, 400);
    EXPECT_FALSE(env.ErrorDesc.empty());
  }
  deps_->Mongo = healthy;
  EXPECT_EQ(Call("pay.point.amount", R"({"pointId":")" + kA + R"(","quantity":3})").Result, "59.7");
}

}  // namespace
}  // namespace paysvc::bus
