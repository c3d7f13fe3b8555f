// Handlers reach the store through the ApiSession's CreateRepoCtx.
#include <gtest/gtest.h>

#include <thread>

#include "db/mongo_db.hpp"
#include "db/repo/repo.hpp"
#include "tests/integration/api/http_client.hpp"
#include "tests/integration/api/service_fixture.hpp"
#include "tests/support/stack.hpp"
#include "utils/json.hpp"

namespace paysvc::api::testing {
namespace {

// Two handlers share one store: the first adds a document over HTTP, the second finds it by the
// returned id, so the value "vip" makes the full round trip through the database.
TEST(CreateRepoCtx, HandlersWriteAndReadThroughTheServiceStore) {
  auto& stack = paysvc::testing::Stack::Shared();
  auto client = db::MongoClient::Connect(stack.MongoUri()).value();
  ASSERT_TRUE(client.PingPrimary().has_value());
  std::string dbname = paysvc::testing::UniqueName("api");
  auto mongo = std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, dbname));

  auto svc = TestService(TestConf(), mongo);
  ApiRouter r = svc->NewApiRouter("/pay");
  r.POST("/t/add", [](Context& c, ApiSession& s) -> HandlerReply {
    repo::RepoSession ctx = s.CreateRepoCtx();
    // Compares addresses: the handler's context must hold the very object given to the service,
    // not an equal copy.
    EXPECT_EQ(ctx.Client.get(), s.Svc->Deps->Mongo.get());
    // No stop can ever be requested through this context, so store calls made with it are not
    // cancelled that way.
    EXPECT_FALSE(ctx.Ctx.stop_possible());
    repo::Map doc{{"name", repo::Value(c.Query("name"))}};
    auto id = repo::RepoAddDoc(ctx, "points", doc);
    if (!id) return std::unexpected(id.error());
    return RawJson::String(*id);
  });
  r.GET("/t/get/:id", [](Context& c, ApiSession& s) -> HandlerReply {
    repo::Map out;
    repo::DocSearchOptions opt;
    opt.CollectName = "points";
    opt.Query = repo::Map{{"_id", repo::Value(c.Param("id"))}};
    auto found = repo::RepoSeachDoc(s.CreateRepoCtx(), opt, out);
    if (!found) return std::unexpected(found.error());
    // The result has two layers: an error means the search failed, while a false value means it
    // ran and matched nothing.
    if (!*found) return std::unexpected(NewError("未找到该数据"));
    const boost::json::string* name = out.at("name").Text();
    if (name == nullptr) return std::unexpected(NewError("name is not a text"));
    return RawJson::String(*name);
  });
  Running running(std::move(svc));

  Reply add = Fetch(running.Port(), bhttp::verb::post, "/pay/t/add?name=vip");
  auto body = utils::ParseJson(add.body).value().as_object();
  // Must hold before the id is read: a failed answer carries a null result, on which as_string
  // would throw.
  ASSERT_EQ(body.at("errorNo").as_int64(), 200) << add.body;
  std::string id(body.at("result").as_string());
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(Fetch(running.Port(), bhttp::verb::get, "/pay/t/get/" + id).body,
            R"({"errorNo":200,"result":"vip","errorDesc":""})");
  // Well-formed at 24 hex digits but never stored, so this reaches the no-match branch.
  EXPECT_EQ(Fetch(running.Port(), bhttp::verb::get, "/pay/t/get/000000000000000000000001").body,
            R"({"errorNo":500,"result":null,"errorDesc":"未找到该数据"})");
  EXPECT_TRUE(mongo->Database.Drop().has_value());
}

}  // namespace
}  // namespace paysvc::api::testing
