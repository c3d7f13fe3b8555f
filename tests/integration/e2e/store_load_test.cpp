// A store outage under steady load: store-backed bus requests arrive at a
// fixed rate (PAYSVC_STORE_CALLS_PER_SECOND, one binary per rate so that the
// rates run in parallel) while the MongoDB-compatible server is stopped for
// 40 s; every answer during the outage, the last second as the first, comes
// within the configured server-selection time, and calls succeed again once
// the server is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/stack.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"

#ifndef PAYSVC_STORE_CALLS_PER_SECOND
#define PAYSVC_STORE_CALLS_PER_SECOND 40
#endif

namespace paysvc::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDatabase = "paysvc_store_load";
constexpr int kRate = PAYSVC_STORE_CALLS_PER_SECOND;
constexpr auto kSelection = 3000ms;  // the service's default: the setting is left out
constexpr auto kBefore = 3s;
constexpr auto kOutage = 40s;
constexpr auto kAfter = 8s;

// One request sent at a fixed rate; its answer is filled in by the client's
// delivery thread.
struct Call {
  Clock::time_point sent;
  std::atomic<int64_t> took_ms{-1};  // -1: no answer yet
  std::atomic<int> error_no{0};
};

void OnReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* calls = static_cast<std::vector<Call>*>(closure);
  const std::string subject = natsMsg_GetSubject(msg);
  const size_t n = std::stoul(subject.substr(subject.rfind('.') + 1));
  Call& c = calls->at(n);
  c.took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.sent).count();
  auto env = utils::ParseJson(std::string_view(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))));
  c.error_no = env && env->is_object() ? static_cast<int>(env->as_object().at("ErrorNo").to_number<int64_t>()) : -1;
  natsMsg_Destroy(msg);
}

TEST(StoreLoadTest, OutageUnderLoadIsAnsweredWithinTheSelectionTime) {
  auto stack = testing::Stack::Start();
  const std::string dir = MakeTempDir("paysvc-e2e-store-load");
  const std::string point = utils::ObjectId::New().Hex();
  InsertDocument(stack->MongoUri() + kDatabase + "?appname=load-seed", kDatabase, "points",
                 R"({"_id":{"$oid":")" + point + R"("},"project":"load","price":19.9})");
  ServiceConfig config;
  config.nats_url = stack->NatsUrl();
  config.port = testing::FreePort();
  WriteConfig(dir, config);
  auto service = StartPaysvc(dir, {}, {{"MONGO", stack->MongoUri() + kDatabase + "?appname=load"},
                                       {"REDIS", stack->RedisAddr() + "#0"}});
  NatsClient client(stack->NatsUrl());
  ASSERT_TRUE(WaitServing(*service, config.port, 60s, &client)) << service->Stdout() << service->Stderr();

  const auto total = std::chrono::duration_cast<std::chrono::seconds>(kBefore + kOutage + kAfter).count() * kRate;
  std::vector<Call> calls(static_cast<size_t>(total));
  natsSubscription* raw = nullptr;
  const std::string inbox = "_INBOX.store_load";
  ASSERT_EQ(natsConnection_Subscribe(&raw, client.get(), (inbox + ".*").c_str(), &OnReply, &calls), NATS_OK);
  comm::NatsSubscriptionPtr sub(raw);
  (void)natsSubscription_SetPendingLimits(raw, -1, -1);
  const std::string body = R"({"pointId":")" + point + R"(","quantity":3})";

  const auto start = Clock::now();
  const auto stop_at = start + kBefore;
  const auto start_at = stop_at + kOutage;
  bool stopped = false;
  bool started = false;
  for (size_t n = 0; n < calls.size(); ++n) {
    const auto due = start + std::chrono::microseconds(1'000'000 * static_cast<int64_t>(n) / kRate);
    std::this_thread::sleep_until(due);
    if (!stopped && Clock::now() >= stop_at) {
      std::thread([&] { stack->StopService("mongo"); }).detach();
      stopped = true;
    }
    if (!started && Clock::now() >= start_at) {
      stack->StartService("mongo");
      started = true;
    }
    calls[n].sent = Clock::now();
    const std::string reply = inbox + "." + std::to_string(n);
    ASSERT_EQ(natsConnection_PublishRequest(client.get(), "pay.point.amount", reply.c_str(), body.data(),
                                            static_cast<int>(body.size())),
              NATS_OK);
  }
  // The last answers of the outage may take the selection time, and a backlog more.
  const auto wait_until = Clock::now() + 60s;
  while (Clock::now() < wait_until &&
         std::any_of(calls.begin(), calls.end(), [](const Call& c) { return c.took_ms.load() < 0; })) {
    std::this_thread::sleep_for(100ms);
  }
  sub.reset();

  // Answer times by second since the start: the slowest of each second.
  int64_t worst_outage_ms = 0;
  int unanswered = 0;
  int failed_after = 0;
  std::vector<int64_t> worst(static_cast<size_t>(calls.size() / kRate + 1), 0);
  for (const Call& c : calls) {
    const int64_t took = c.took_ms.load();
    if (took < 0) {
      ++unanswered;
      continue;
    }
    const auto second = static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(c.sent - start).count());
    worst.at(second) = std::max(worst.at(second), took);
    if (c.sent >= stop_at && c.sent < start_at) worst_outage_ms = std::max(worst_outage_ms, took);
    // Well after the restart every call succeeds again.
    if (c.sent >= start_at + 5s && c.error_no.load() != 200) ++failed_after;
  }
  std::string series;
  for (size_t s = 0; s < worst.size(); ++s) series += (s ? " " : "") + std::to_string(worst[s]);
  RecordProperty("calls_per_second", kRate);
  RecordProperty("worst_answer_ms_during_outage", static_cast<int>(worst_outage_ms));
  RecordProperty("worst_answer_ms_by_second", series);
  std::printf("store calls %d/s, worst answer (ms) by second: %s\n", kRate, series.c_str());
  EXPECT_EQ(unanswered, 0);
  // The selection time, plus what the handler and the bus take besides.
  EXPECT_LT(worst_outage_ms, std::chrono::duration_cast<std::chrono::milliseconds>(kSelection + 1000ms).count())
      << series;
  EXPECT_EQ(failed_after, 0) << series;
  EXPECT_TRUE(service->Running());

  service.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace paysvc::e2e
