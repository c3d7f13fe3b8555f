// Pay point administration over loopback HTTP against the MongoDB-compatible server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include "api/point.hpp"
#include "db/mongo_db.hpp"
#include "tests/integration/api/http_client.hpp"
#include "tests/integration/api/service_fixture.hpp"
#include "tests/support/stack.hpp"
#include "tests/support/store_proxy.hpp"
#include "utils/json.hpp"

namespace paysvc::api::testing {
namespace {

namespace json = boost::json;
using V = bhttp::verb;

// Each test has a database and a service of its own.
class PointApiTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: the database handle, the service on it, then the token. The token
  // has to come last, because the running service's own JWT object makes it.
  void SetUp() override {
    auto& stack = paysvc::testing::Stack::Shared();
    auto client = db::MongoClient::Connect(stack.MongoUri()).value();
    // The tests share one server, so the unique name is what keeps their points apart. Totals such
    // as 0 or 4 in the tests below rely on starting from an empty database.
    mongo_ = std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, paysvc::testing::UniqueName("points")));
    running_ = std::make_unique<Running>(TestService(TestConf(), mongo_));
    token_ = running_->Svc().JWT->JwtCreateToken(JWTUser{"u1", "p1", "138", "admin", "", 1}).value().token;
  }
  void TearDown() override {
    // The service goes before its database. MongoDB creates a database on the first write, so a
    // request handled after the drop could bring it back.
    running_.reset();
    EXPECT_TRUE(mongo_->Database.Drop().has_value());
  }

  // Sends one request and returns the parsed answer envelope. A body that is not JSON is recorded
  // as a failure and gives an empty object, so a caller's next at() throws and ends the test
  // there.
  json::object Call(V method, const std::string& target, std::string body = "", bool with_token = true) {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    // Without the token the header is left out altogether, not sent empty.
    if (with_token) headers.emplace_back("Authorization", "Bearer " + token_);
    Reply r = Fetch(running_->Port(), method, target, headers, std::move(body));
    // The HTTP status is expected to be 200 even for refusals; the outcome is in errorNo, so a
    // call without a token gives HTTP 200 with errorNo 401.
    EXPECT_EQ(r.status, 200) << r.body;
    auto parsed = utils::ParseJson(r.body);
    EXPECT_TRUE(parsed.has_value()) << r.body;
    return parsed ? parsed->as_object() : json::object{};
  }
  // Posts a point and returns its id, or "" when the result is not a string. EXPECT is used
  // because gtest's ASSERT macros only work in functions returning void; callers that depend on
  // the id check it themselves.
  std::string Create(const std::string& body) {
    json::object r = Call(V::post, "/pay/point/create", body);
    EXPECT_EQ(r.at("errorNo").as_int64(), 200) << json::serialize(r);
    return r.at("result").is_string() ? std::string(r.at("result").as_string()) : "";
  }
  // Returns the whole envelope rather than the point, so that a caller can also check errorNo and
  // errorDesc of a failed read.
  json::object Detail(const std::string& id) { return Call(V::get, "/pay/point/detail/" + id); }

  // Shared with the service. The fixture keeps its own reference to drop the database after the
  // service is gone, and to read the generated database name.
  std::shared_ptr<db::MongoDB> mongo_;
  std::unique_ptr<Running> running_;
  std::string token_;
};

TEST_F(PointApiTest, RoutesAreRegisteredInTheirOrder) {
  std::vector<std::string> routes = running_->Svc().Engine->Routes();
  const std::vector<std::string> expected{
      "POST /pay/single/alipay/callback", "POST /pay/single/wechat/callback", "POST /pay/multi/alipay/callback",
      "POST /pay/multi/wechat/callback",  "POST /pay/point/create",          "POST /pay/point/delete/:id",
      "GET /pay/point/list",              "GET /pay/point/detail/:id",       "POST /pay/point/update",
      "GET /pay/print"};
  // Looks for the first expected route and compares the ten entries from there on, so other routes
  // may stand before or after the block but not inside it.
  auto first = std::find(routes.begin(), routes.end(), expected.front());
  ASSERT_NE(first, routes.end());
  // Must hold before the range below is built: with fewer than ten routes left, first + 10 would
  // run past the end of the vector.
  ASSERT_GE(static_cast<std::size_t>(routes.end() - first), expected.size());
  EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(expected.size())), expected);
}

TEST_F(PointApiTest, CreateReadUpdateDelete) {
  const std::string id = Create(
      R"({"project":"mall","productName":"vip","level":2,"rules":[{"Key":"days","Value":"30"}],)"
      R"("types":[{"Key":"t","Value":"month"}],"price":59.7,"sort":3})");
  // An ObjectID in hex is 12 bytes, so 24 characters. The test stops here otherwise, as the later
  // steps address the point by this id.
  ASSERT_EQ(id.size(), 24u);

  json::object got = Detail(id);
  ASSERT_EQ(got.at("errorNo").as_int64(), 200) << json::serialize(got);
  json::object p = got.at("result").as_object();
  EXPECT_EQ(p.at("_id").as_string(), id);
  EXPECT_EQ(p.at("project").as_string(), "mall");
  EXPECT_EQ(p.at("productName").as_string(), "vip");
  EXPECT_EQ(p.at("level").as_int64(), 2);
  // Compared exactly on purpose: 59.7 has no exact binary form, so this holds only if the same
  // double survives the store and the JSON conversions both ways.
  EXPECT_EQ(p.at("price").as_double(), 59.7);
  EXPECT_EQ(p.at("sort").as_int64(), 3);
  EXPECT_EQ(json::serialize(p.at("rules")), R"([{"Key":"days","Value":"30"}])");
  // The body carried neither time, so both values were filled in on the way to the store. They are
  // kept as text to compare with the point after its update.
  const std::string created(p.at("createTime").as_string());
  const std::string updated(p.at("updateTime").as_string());
  EXPECT_NE(created, "0001-01-01T00:00:00Z");
  EXPECT_NE(updated, "0001-01-01T00:00:00Z");

  // Only the fields of the body change; updateTime keeps its value.
  json::object up = Call(V::post, "/pay/point/update", R"({"_id":")" + id + R"(","price":88})");
  // Comparing the serialized text pins the order of the keys too. ModifiedCount is 1 because the
  // price really changes, from 59.7 to 88.
  EXPECT_EQ(json::serialize(up),
            R"({"errorNo":200,"result":{"MatchedCount":1,"ModifiedCount":1,"UpsertedCount":0,"UpsertedID":null},"errorDesc":""})");
  p = Detail(id).at("result").as_object();
  // as_int64 refuses a number parsed as a double, so a whole price has to be written as 88, not
  // 88.0, although the same field was read as a double before.
  EXPECT_EQ(p.at("price").as_int64(), 88);
  EXPECT_EQ(p.at("productName").as_string(), "vip");
  EXPECT_EQ(p.at("updateTime").as_string(), updated);
  EXPECT_EQ(p.at("createTime").as_string(), created);

  // Deleting is repeatable: the second call finds nothing and still succeeds, with DeletedCount 0.
  // Only reading the deleted point is an error.
  EXPECT_EQ(json::serialize(Call(V::post, "/pay/point/delete/" + id)),
            R"({"errorNo":200,"result":{"DeletedCount":1},"errorDesc":""})");
  EXPECT_EQ(json::serialize(Call(V::post, "/pay/point/delete/" + id)),
            R"({"errorNo":200,"result":{"DeletedCount":0},"errorDesc":""})");
  EXPECT_EQ(json::serialize(Detail(id)), R"({"errorNo":500,"result":null,"errorDesc":"未找到该数据"})");
}

TEST_F(PointApiTest, CreateKeepsAGivenId) {
  const std::string given = "65a1b2c3d4e5f60718293a4b";
  // The returned id must be the given one, and the read below uses the given id, so the point is
  // shown to be stored under it as well.
  EXPECT_EQ(Create(R"({"_id":")" + given + R"(","project":"mall"})"), given);
  EXPECT_EQ(Detail(given).at("result").as_object().at("project").as_string(), "mall");
}

TEST_F(PointApiTest, BadIdsAndBodies) {
  struct Case {
    const char* name;
    V method;
    std::string target;
    std::string body;
    std::string desc;  // empty: any decoder text
  };
  // Well-formed hex of the right length, yet refused as an id. The same length ending in 1 passes
  // the id check and gets as far as "not found", which separates the two errors.
  const std::string zeros(24, '0');
  // An empty desc: the decoder's text, whatever the id.
  const std::vector<Case> cases{
      {"detail zero id", V::get, "/pay/point/detail/" + zeros, "", "id错误"},
      {"detail not hex", V::get, "/pay/point/detail/zzzzzzzzzzzzzzzzzzzzzzzz", "", "id错误"},
      {"detail short", V::get, "/pay/point/detail/abc", "", "id错误"},
      {"detail unknown id", V::get, "/pay/point/detail/000000000000000000000001", "", "未找到该数据"},
      {"delete zero id", V::post, "/pay/point/delete/" + zeros, "", "id错误"},
      {"delete not hex", V::post, "/pay/point/delete/not-an-id", "", "id错误"},
      {"update without id", V::post, "/pay/point/update", R"({"price":1})", "id错误"},
      {"update zero id", V::post, "/pay/point/update", R"({"_id":")" + zeros + R"(","price":1})", "id错误"},
      {"update empty id", V::post, "/pay/point/update", R"({"_id":"","price":1})", "id错误"},
      {"update not hex id", V::post, "/pay/point/update", R"({"_id":"xyz","price":1})", "id错误"},
      {"update not json", V::post, "/pay/point/update", "{nope", ""},
      {"update not hex id, bad field", V::post, "/pay/point/update", R"({"_id":"xyz","price":"cheap"})", ""},
      {"create not json", V::post, "/pay/point/create", "[1,2", ""},
      {"create wrong type", V::post, "/pay/point/create", R"({"price":"cheap"})", ""},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since the checks are the same lines for the whole
    // table.
    SCOPED_TRACE(c.name);
    json::object r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.at("errorNo").as_int64(), 500) << json::serialize(r);
    EXPECT_TRUE(r.at("result").is_null());
    if (!c.desc.empty()) {
      EXPECT_EQ(r.at("errorDesc").as_string(), c.desc);
    } else {
      EXPECT_FALSE(r.at("errorDesc").as_string().empty());
      // Fixes the order of the checks: with "_id":"xyz" and a text price both wrong, the decoder's
      // complaint must win, so the body is decoded before the id is judged.
      EXPECT_NE(r.at("errorDesc").as_string(), "id错误");
    }
  }
  // An update of an id no point has touches nothing.
  EXPECT_EQ(json::serialize(Call(V::post, "/pay/point/update", R"({"_id":"000000000000000000000002","price":1})")),
            R"({"errorNo":200,"result":{"MatchedCount":0,"ModifiedCount":0,"UpsertedCount":0,"UpsertedID":null},"errorDesc":""})");
  // The database began empty, so 0 shows that no refused create left a point behind and that the
  // update of an unknown id did not insert one.
  EXPECT_EQ(Call(V::get, "/pay/point/list").at("result").as_object().at("total").as_int64(), 0);
}

// A store's refusal reaches the caller in the store's own words.
TEST_F(PointApiTest, StoreRefusalsAreAnsweredUnchanged) {
  // This point's id is used again in the last case, where the store's unique index on _id refuses
  // the second create.
  const std::string id = Create(R"({"project":"mall"})");
  struct Case {
    const char* name;
    V method;
    std::string target;
    std::string body;
    std::string desc;
  };
  // The expected numbers follow skip = (page - 1) * size. Page 0 with size 5 gives -5; "abc"
  // counts as page 0 and, with the default size of 10, gives -10.
  const std::vector<Case> cases{
      {"page not a number", V::get, "/pay/point/list?page=abc", "", "BSON field 'skip' value must be >= 0, actual value '-10'"},
      {"page 0 of 5", V::get, "/pay/point/list?page=0&size=5", "", "BSON field 'skip' value must be >= 0, actual value '-5'"},
      {"create of a taken id", V::post, "/pay/point/create", R"({"_id":")" + id + R"("})",
       "E11000 duplicate key error collection: " + mongo_->Database.Name() + ".points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::object r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.at("errorNo").as_int64(), 500) << json::serialize(r);
    EXPECT_EQ(r.at("errorDesc").as_string(), c.desc);
  }
}

TEST_F(PointApiTest, ChangingRoutesNeedAToken) {
  // Price 1 differs from the 2 in the update below, so an update that got through would show in
  // the final read.
  const std::string id = Create(R"({"project":"mall","price":1})");
  const std::vector<std::pair<std::string, std::string>> routes{
      {"/pay/point/create", R"({"project":"x"})"},
      {"/pay/point/delete/" + id, ""},
      {"/pay/point/update", R"({"_id":")" + id + R"(","price":2})"},
  };
  for (const auto& [target, body] : routes) {
    SCOPED_TRACE(target);
    json::object r = Call(V::post, target, body, /*with_token=*/false);
    EXPECT_EQ(r.at("errorNo").as_int64(), 401) << json::serialize(r);
  }
  // Reading needs no token; the store is as before.
  json::object list = Call(V::get, "/pay/point/list", "", false);
  // The total alone is not enough: a create and a delete that both got through would also leave 1.
  // The read by id below shows that the first point survived with its price.
  EXPECT_EQ(list.at("result").as_object().at("total").as_int64(), 1);
  json::object detail = Call(V::get, "/pay/point/detail/" + id, "", false);
  ASSERT_EQ(detail.at("errorNo").as_int64(), 200) << json::serialize(detail);
  EXPECT_EQ(detail.at("result").as_object().at("price").as_int64(), 1);
}

TEST_F(PointApiTest, ListSortsPagesAndFilters) {
  // Equal "sort" keys are ordered by the newest createTime first.
  std::vector<std::string> ids;
  // The numbers are the "sort" keys. Two points share key 1, so the order between them depends on
  // createTime alone.
  const std::vector<std::pair<std::string, int>> points{{"mall", 2}, {"mall", 1}, {"cloud", 1}, {"mall", 3}};
  for (const auto& [project, sort] : points) {
    ids.push_back(Create(R"({"project":")" + project + R"(","sort":)" + std::to_string(sort) + "}"));
    // BSON dates count whole milliseconds. Without the pause the two points with key 1 could get
    // the same createTime, and their order would be open.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reduces a list answer to its ids in the order received, so order and paging can be compared as
  // one vector.
  auto list_ids = [](const json::object& r) {
    std::vector<std::string> out;
    for (const auto& item : r.at("result").as_object().at("list").as_array()) {
      out.emplace_back(item.as_object().at("_id").as_string());
    }
    return out;
  };
  json::object all = Call(V::get, "/pay/point/list", "", false);
  ASSERT_EQ(all.at("errorNo").as_int64(), 200) << json::serialize(all);
  const json::object& page = all.at("result").as_object();
  EXPECT_EQ(page.at("total").as_int64(), 4);
  EXPECT_EQ(page.at("page").as_int64(), 1);
  EXPECT_EQ(page.at("size").as_int64(), 10);
  // Keys ascend 1, 1, 2, 3. Of the two points with key 1, ids[2] was created later and comes
  // first, then ids[1], ids[0] with key 2 and ids[3] with key 3.
  EXPECT_EQ(list_ids(all), (std::vector<std::string>{ids[2], ids[1], ids[0], ids[3]}));

  json::object second = Call(V::get, "/pay/point/list?page=2&size=2", "", false);
  // Page 2 of size 2 skips ids[2] and ids[1]. The total still counts all four points, not those on
  // the page.
  EXPECT_EQ(list_ids(second), (std::vector<std::string>{ids[0], ids[3]}));
  EXPECT_EQ(second.at("result").as_object().at("total").as_int64(), 4);

  struct Filter {
    const char* name;
    std::string query;  // the JSON of "query", URL-encoded below
    int64_t total;
  };
  // Both operator cases would match all four points if the store ran them: each sort key is above
  // 0, and "1" is a true condition. A total of 0 shows they are compared as plain data.
  const std::vector<Filter> filters{
      {"project", R"({"project":"mall"})", 3},
      {"empty text ignored", R"({"project":""})", 4},
      {"operator is a plain value", R"({"sort":{"$gt":0}})", 0},
      {"operator name", R"({"$where":"1"})", 0},
  };
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.name);
    std::string enc;
    // Encodes every byte, letters included, so no character needs a special case: "{" becomes %7B.
    // The unsigned type keeps bytes above 0x7F from being formatted as negative numbers.
    for (unsigned char ch : f.query) enc += fmt::format("%{:02X}", ch);
    json::object r = Call(V::get, "/pay/point/list?query=" + enc, "", false);
    ASSERT_EQ(r.at("errorNo").as_int64(), 200) << json::serialize(r);
    EXPECT_EQ(r.at("result").as_object().at("total").as_int64(), f.total);
  }
}

// Every route answers a store failure with errorNo 500 and the store's text.
TEST(PointApiStoreDown, StoreFailuresAreAnswered) {
  // Nothing is expected to listen on this port. The short time-outs bound how long each call below
  // waits for a server.
  const std::string uri = "mongodb://127.0.0.1:" + std::to_string(paysvc::testing::FreePort()) +
                          "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300&serverSelectionTryOnce=true";
  auto client = db::MongoClient::Connect(uri);
  // Connecting succeeds without a server, because the driver looks for one only at the first
  // operation. The failures therefore show up in the requests, which is what is tested here.
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto mongo = std::make_shared<db::MongoDB>(*client, db::MongoDatabase(*client, "down"));
  Running running(TestService(TestConf(), mongo));
  const std::string token =
      running.Svc().JWT->JwtCreateToken(JWTUser{"u1", "p1", "138", "admin", "", 1}).value().token;
  // Well formed, so the calls with an id pass the id check and really reach the store.
  const std::string id = "65a1b2c3d4e5f60718293a4b";
  const std::vector<std::tuple<V, std::string, std::string>> calls{
      {V::post, "/pay/point/create", R"({"project":"mall"})"},
      {V::post, "/pay/point/delete/" + id, ""},
      {V::get, "/pay/point/list", ""},
      {V::get, "/pay/point/detail/" + id, ""},
      {V::post, "/pay/point/update", R"({"_id":")" + id + R"(","price":1})"},
  };
  for (const auto& [method, target, body] : calls) {
    SCOPED_TRACE(target);
    Reply r = Fetch(running.Port(), method, target, {{"Authorization", "Bearer " + token}}, body);
    auto o = utils::ParseJson(r.body).value().as_object();
    EXPECT_EQ(o.at("errorNo").as_int64(), 500) << r.body;
    EXPECT_TRUE(o.at("result").is_null()) << r.body;
    EXPECT_FALSE(o.at("errorDesc").as_string().empty());
    // The general "system error" wording must not take the place of the store's own text.
    EXPECT_NE(o.at("errorDesc").as_string(), "系统异常");
  }
}

// A list whose page was read but whose count failed is a failure too, not a
// page with "total": 0.
TEST(PointApiStoreDown, ListWhoseCountFailsIsAnError) {
  auto& stack = paysvc::testing::Stack::Shared();
  const std::string dbname = paysvc::testing::UniqueName("points_count");
  // Two ways to one database: this client goes straight to the server and is used for the final
  // drop, while the service's client goes through the proxy.
  auto direct = db::MongoClient::Connect(stack.MongoUri()).value();
  db::MongoDatabase seeded(direct, dbname);
  paysvc::testing::StoreProxy proxy(stack.MongoPort());
  auto client = db::MongoClient::Connect("mongodb://127.0.0.1:" + std::to_string(proxy.Port()) +
                                         "/?serverSelectionTimeoutMS=2000&connectTimeoutMS=2000")
                    .value();
  auto mongo = std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, dbname));
  Running running(TestService(TestConf(), mongo));
  const std::string token =
      running.Svc().JWT->JwtCreateToken(JWTUser{"u1", "p1", "138", "admin", "", 1}).value().token;
  // Stored through the proxy before anything is cut, which also shows that the service's path to
  // the store works.
  for (int i = 0; i < 3; ++i) {
    Reply r = Fetch(running.Port(), V::post, "/pay/point/create",
                    {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, R"({"project":"mall"})");
    ASSERT_NE(r.body.find(R"("errorNo":200)"), std::string::npos) << r.body;
  }
  // MongoDB drivers count documents with an aggregate command and read a page with find, so
  // cutting this one command fails the count and lets the page through.
  proxy.CutCommand("aggregate");
  Reply r = Fetch(running.Port(), V::get, "/pay/point/list?page=1&size=2", {}, "");
  auto o = utils::ParseJson(r.body).value().as_object();
  EXPECT_EQ(o.at("errorNo").as_int64(), 500) << r.body;
  EXPECT_TRUE(o.at("result").is_null()) << r.body;
  EXPECT_FALSE(o.at("errorDesc").as_string().empty());
  // Shows that the error came from the cut and not from something else. At least one, because a
  // driver may retry a failed read.
  EXPECT_GE(proxy.Cuts(), 1);
  // Done over the direct connection, so the clean-up does not depend on the proxy.
  EXPECT_TRUE(seeded.Drop().has_value());
}

}  // namespace
}  // namespace paysvc::api::testing
