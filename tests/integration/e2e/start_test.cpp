// Start-up failures of the built service against real servers: what it
// prints and the status it ends with when NATS, the configuration service or
// MongoDB is missing (3), or the JWT key is empty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/stack.hpp"
#include "utils/json.hpp"

namespace paysvc::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("paysvc-e2e-start"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// The JSON log lines of the output with that message prefix.
std::vector<std::string> LogMessages(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : Lines(out)) {
    if (!line.starts_with("{")) continue;
    auto v = utils::ParseJson(line);
    if (!v || !v->is_object() || !v->as_object().contains("message")) continue;
    std::string m(v->as_object().at("message").as_string());
    if (m.starts_with(prefix)) found.push_back(m);
  }
  return found;
}

TEST_F(StartTest, UnreachableNatsIsAStartFailureWithStatusThree) {
  const std::string url = "nats://127.0.0.1:" + std::to_string(testing::FreePort());
  WriteConfig(dir_, ServiceConfig{url, testing::FreePort(), {}, {}});
  auto p = StartPaysvc(dir_);
  const auto status = p->Wait(60s);
  ASSERT_TRUE(status.has_value()) << "still running without NATS";
  EXPECT_EQ(*status, 3);  // restarted by the unit: the server may come up later

  const std::string out = p->Stdout();
  // The configuration's lines and the option line come before the bus tries.
  const auto option_at = out.find("\n 0\n");
  const auto conning_at = out.find("conning to nats ====>  " + url + "\n");
  ASSERT_NE(option_at, std::string::npos) << out;
  ASSERT_NE(conning_at, std::string::npos) << out;
  EXPECT_LT(out.find("pay NATS ADDR =>  " + url + "\n"), option_at) << out;
  EXPECT_LT(option_at, conning_at) << out;
  const auto failed_at = out.find("conn to nats failed ====> ");
  ASSERT_NE(failed_at, std::string::npos) << out;
  EXPECT_LT(conning_at, failed_at);
  EXPECT_THAT(out.substr(failed_at), HasSubstr(url));
  const auto fails = LogMessages(out, "the corvel service start fail ");
  ASSERT_EQ(fails.size(), 1u) << out;
  EXPECT_THAT(fails[0], HasSubstr("NatsBus"));
  // The connection failure comes first; nothing asks the configuration service.
  EXPECT_LT(failed_at, out.find("the corvel service start fail"));
  EXPECT_THAT(out, Not(HasSubstr("config mongodns")));
  EXPECT_FALSE(p->Stderr().empty());
}

TEST_F(StartTest, MissingConfigurationServiceEndsWithStatusThreeWithoutTheStartFailLine) {
  auto stack = testing::Stack::Start({"nats"});
  WriteConfig(dir_, ServiceConfig{stack->NatsUrl(), testing::FreePort(), {}, {}});
  auto p = StartPaysvc(dir_);
  const auto status = p->Wait(60s);
  ASSERT_TRUE(status.has_value()) << "still running without a configuration service";
  EXPECT_EQ(*status, 3);  // restarted by the unit: the server may come up later

  const std::string out = p->Stdout();
  EXPECT_THAT(out, HasSubstr("nats bus Connected"));
  EXPECT_TRUE(LogMessages(out, "the corvel service start fail").empty()) << out;
  EXPECT_THAT(out, Not(HasSubstr("config mongodns")));
  EXPECT_FALSE(p->Stderr().empty());
}

TEST_F(StartTest, UnreachableMongoEndsWithStatusThreeWithoutTheStartFailLine) {
  auto stack = testing::Stack::Start({"nats"});
  const std::string mongo = "mongodb://admin:Secr3t@127.0.0.1:" + std::to_string(testing::FreePort()) +
                            "/comm?serverSelectionTimeoutMS=200&connectTimeoutMS=200";
  auto configer = StartConfiger(stack->NatsUrl(), mongo, "127.0.0.1:1#0");
  WriteConfig(dir_, ServiceConfig{stack->NatsUrl(), testing::FreePort(), {}, {}});
  auto p = StartPaysvc(dir_);
  const auto status = p->Wait(60s);
  ASSERT_TRUE(status.has_value()) << "still running without MongoDB";
  EXPECT_EQ(*status, 3);  // restarted by the unit: the server may come up later

  const std::string out = p->Stdout();
  EXPECT_THAT(out, HasSubstr("mongo-format database =>  comm\n"));
  EXPECT_TRUE(LogMessages(out, "the corvel service start fail").empty()) << out;
  EXPECT_THAT(out, Not(HasSubstr("config rediscnf")));
  // The process ends with the bus still up: no disconnect lines.
  EXPECT_THAT(out, Not(HasSubstr("Got disconnected")));
  EXPECT_THAT(p->Stderr(), HasSubstr("ping: "));
  EXPECT_THAT(out + p->Stderr(), Not(HasSubstr("Secr3t")));
}

TEST_F(StartTest, EmptyJwtKeyEndsWithStatusOneAndItsReason) {
  auto& shared = testing::Stack::Shared();
  auto stack = testing::Stack::Start({"nats"});
  auto configer = StartConfiger(stack->NatsUrl(), shared.MongoUri() + "e2e_start?serverSelectionTimeoutMS=3000",
                                shared.RedisAddr() + "#0");
  ServiceConfig config{stack->NatsUrl(), testing::FreePort(), {}, {}};
  config.jwt_key = "";
  WriteConfig(dir_, config);
  auto p = StartPaysvc(dir_);
  const auto status = p->Wait(60s);
  ASSERT_TRUE(status.has_value()) << "still running without a JWT key";
  EXPECT_EQ(*status, 1);

  EXPECT_THAT(p->Stdout(), HasSubstr("redis-format addr => "));
  EXPECT_TRUE(LogMessages(p->Stdout(), "the corvel service start fail").empty()) << p->Stdout();
  EXPECT_THAT(p->Stderr(), ::testing::MatchesRegex(
                               "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} JWT Error:secret key is required\n"));
}

TEST_F(StartTest, MongoAndRedisVariablesNeedNoConfigurationService) {
  auto& shared = testing::Stack::Shared();
  auto stack = testing::Stack::Start({"nats"});
  ServiceConfig config{stack->NatsUrl(), testing::FreePort(), {}, {}};
  WriteConfig(dir_, config);
  const std::string mongo = shared.MongoUri() + "e2e_start_env?serverSelectionTimeoutMS=3000";
  auto p = StartPaysvc(dir_, {}, {{"MONGO", mongo}, {"REDIS", shared.RedisAddr() + "#0"}});
  NatsClient client(stack->NatsUrl());
  ASSERT_TRUE(WaitServing(*p, config.port, 60s, &client)) << p->Stdout() << p->Stderr();
  const std::string out = p->Stdout();
  EXPECT_THAT(out, HasSubstr("env mongodns =>  " + mongo + "\n"));
  EXPECT_THAT(out, HasSubstr("mongo-format database =>  e2e_start_env\n"));
  EXPECT_THAT(out, HasSubstr("env rediscnf =>  " + shared.RedisAddr() + "#0\n"));
  const auto list = client.RequestResult("pay.point.list", R"({"project":"none"})");
  EXPECT_TRUE(list.is_null()) << boost::json::serialize(list);
}

}  // namespace
}  // namespace paysvc::e2e
