// A NATS outage longer than the reconnect limit (Nats.MaxReconnect attempts,
// Nats.ReconnDelaySecond apart): the service says so on /healthz and in its
// log, then ends with the status its unit restarts, and a new start serves
// once NATS is back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/stack.hpp"

namespace paysvc::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The status of /healthz, 0 when nothing answers.
int Healthz(int port) {
  try {
    return Http(port, "GET", "/healthz").status;
  } catch (const std::exception&) {
    return 0;
  }
}

TEST(NatsOutageTest, ConnectionGivenUpEndsTheServiceForARestart) {
  auto& shared = testing::Stack::Shared();
  auto stack = testing::Stack::Start({"nats"});
  const std::string dir = MakeTempDir("paysvc-e2e-nats-outage");
  ServiceConfig config{stack->NatsUrl(), testing::FreePort(), {}, {}};
  config.max_reconnect = 2;
  config.reconnect_delay_second = 1;
  const int ops = testing::FreePort();
  config.ops_listen = "127.0.0.1:" + std::to_string(ops);
  WriteConfig(dir, config);
  // The stores from the environment: no configuration service to lose as well.
  const std::vector<testing::EnvChange> env = {
      {"MONGO", shared.MongoUri() + "e2e_nats_outage?serverSelectionTimeoutMS=3000"},
      {"REDIS", shared.RedisAddr() + "#0"}};
  auto service = StartPaysvc(dir, {}, env);
  ASSERT_TRUE(WaitServing(*service, config.port, 60s)) << service->Stdout() << service->Stderr();
  ASSERT_EQ(Healthz(ops), 200);

  stack->StopService("nats");
  const auto stopped = Clock::now();
  bool down = false;
  while (service->Running() && Clock::now() < stopped + 30s) {
    down = down || Healthz(ops) == 503;
    std::this_thread::sleep_for(50ms);
  }
  const auto status = service->Wait(5s);
  ASSERT_TRUE(status.has_value()) << "still running with its connection given up";
  EXPECT_EQ(*status, 3);
  EXPECT_TRUE(down) << "/healthz never answered 503";
  RecordProperty("seconds_to_exit", static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - stopped).count()));
  EXPECT_THAT(service->Stdout(), HasSubstr("Connection closed. Reason: "));
  EXPECT_THAT(ReadText(dir + "/paysvc.log"), HasSubstr("the connection was given up after Nats.MaxReconnect attempts"));

  // The unit's restart, once NATS is back.
  stack->StartService("nats");
  auto again = StartPaysvc(dir, {}, env);
  NatsClient client(stack->NatsUrl());
  ASSERT_TRUE(WaitServing(*again, config.port, 60s, &client)) << again->Stdout() << again->Stderr();
  EXPECT_EQ(Healthz(ops), 200);
  again.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace paysvc::e2e
