// A store outage seen by the service's callers: while the MongoDB-compatible
// server is down, store-backed requests are answered with the store's error
// within the configured server-selection time-out (not the driver's 30 s),
// and once it is back they succeed again without a restart of the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/stack.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"

namespace paysvc::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kDatabase = "paysvc_outage";
constexpr auto kSelection = 1500ms;

struct Answer {
  int64_t error_no = 0;
  std::string text;  // "Result" on success, "ErrorDesc" otherwise
  Clock::duration took{};
};

Answer Amount(NatsClient& client, const std::string& point) {
  const auto start = Clock::now();
  const std::string reply = client.Request("pay.point.amount", R"({"pointId":")" + point + R"(","quantity":3})", 20s);
  const auto env = utils::ParseJson(reply).value().as_object();
  Answer a;
  a.took = Clock::now() - start;
  a.error_no = env.at("ErrorNo").to_number<int64_t>();
  a.text = std::string(env.at(a.error_no == 200 ? "Result" : "ErrorDesc").as_string());
  return a;
}

TEST(StoreOutageTest, RequestsFailWithinTheSelectionTimeOutAndRecoverOnTheirOwn) {
  auto stack = testing::Stack::Start();
  const std::string dir = MakeTempDir("paysvc-e2e-outage");
  const std::string point = utils::ObjectId::New().Hex();
  InsertDocument(stack->MongoUri() + kDatabase + "?appname=outage-seed", kDatabase, "points",
                 R"({"_id":{"$oid":")" + point + R"("},"project":"outage","price":19.9})");
  // The connection string leaves the time-out to the service's setting.
  auto configer =
      StartConfiger(stack->NatsUrl(), stack->MongoUri() + kDatabase + "?appname=outage", stack->RedisAddr() + "#0");
  ServiceConfig config;
  config.nats_url = stack->NatsUrl();
  config.port = testing::FreePort();
  config.mongo_selection_timeout_ms = kSelection.count();
  WriteConfig(dir, config);
  auto service = StartPaysvc(dir);
  NatsClient client(stack->NatsUrl());
  ASSERT_TRUE(WaitServing(*service, config.port, 60s, &client)) << service->Stdout() << service->Stderr();
  ASSERT_EQ(Amount(client, point).text, "59.7");

  stack->StopService("mongo");
  // One caller at a time, so that each call's own wait is measured. The
  // first calls may still meet the pooled connections to the dead server,
  // the later ones only the server selection.
  constexpr int kCalls = 6;
  int failed_fast = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto a = Amount(client, point);
    EXPECT_EQ(a.error_no, 400) << a.text;
    // The selection time-out, plus the time the handler takes besides.
    EXPECT_LT(a.took, kSelection + 2500ms) << a.text;
    if (a.error_no == 400 && !a.text.empty() && a.took < kSelection + 2500ms) ++failed_fast;
    // The driver's own words, passed on unchanged.
    if (i == kCalls - 1) {
      EXPECT_THAT(a.text, HasSubstr("No suitable servers found"));
    }
  }
  EXPECT_EQ(failed_fast, kCalls);
  // The HTTP side likewise: the error envelope, in time.
  const auto list_start = Clock::now();
  const auto list = Http(config.port, "GET", "/pay/point/list?page=1&size=10");
  EXPECT_LT(Clock::now() - list_start, kSelection + 2500ms);
  const auto envelope = utils::ParseJson(list.body).value().as_object();
  EXPECT_NE(envelope.at("errorNo").to_number<int64_t>(), 200) << list.body;
  EXPECT_THAT(list.body, HasSubstr("No suitable servers found"));

  stack->StartService("mongo");
  // The driver finds the server again by itself; no call is lost on the way
  // back, each is either the old error or the answer.
  int recovered_after = 0;
  const auto deadline = Clock::now() + 30s;
  Answer a;
  while ((a = Amount(client, point)).error_no != 200 && Clock::now() < deadline) {
    ASSERT_EQ(a.error_no, 400);
    ++recovered_after;
  }
  ASSERT_EQ(a.error_no, 200) << "no recovery within 30 s: " << a.text;
  int succeeded = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto b = Amount(client, point);
    succeeded += b.error_no == 200 && b.text == "59.7";
  }
  EXPECT_EQ(succeeded, kCalls);
  EXPECT_THAT(Http(config.port, "GET", "/pay/point/list?page=1&size=10").body, HasSubstr(point));
  RecordProperty("failed_calls_after_restart", recovered_after);
  EXPECT_TRUE(service->Running());

  service.reset();
  configer.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace paysvc::e2e
