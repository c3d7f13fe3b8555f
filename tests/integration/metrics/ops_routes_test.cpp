// The operations routes on the service's own engine: no request log line for
// them, readiness naming each check, and HTTP series labelled by route
// pattern, never by the raw path; and the series each hook moves. The
// service's own checks against the suite's servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "api/engine.hpp"
#include "api/server.hpp"
#include "comm/nats_bus.hpp"
#include "comm/nats_handles.hpp"
#include "comm/nats_stream.hpp"
#include "conf/app_conf.hpp"
#include "db/mongo_db.hpp"
#include "metrics/metrics.hpp"
#include "metrics/ops.hpp"
#include "pay/pay.hpp"
#include "tests/integration/api/http_client.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/command.hpp"

namespace paysvc::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using V = api::testing::bhttp::verb;

TEST(OpsRoutesTest, ProbesLeaveNoLogLineAndSeriesCarryRoutePatterns) {
  auto meters = std::make_shared<Metrics>();
  auto engine = api::NewEngine();
  engine->GET("/pay/point/detail/:id", {[](api::Context& c) { c.String(200, "point"); }});
  std::atomic<bool> store_answers{true};
  auto sources = std::make_shared<OpsSources>();
  sources->Meters = meters;
  sources->Alive = [] { return true; };
  sources->Checks = {{"nats", [] { return utils::Ok(); }},
                     {"store", [&store_answers]() -> utils::Result<void> {
                        if (store_answers) return utils::Ok();
                        return utils::Fail("no ping answer");
                      }}};
  RegisterOps(*engine, sources);
  api::ServerOptions options;
  options.observer = meters;
  api::HttpServer server(*engine, options);
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  std::thread serving([&] { server.Serve(); });

  ::testing::internal::CaptureStdout();
  api::testing::Client client(server.Port());
  EXPECT_EQ(client.Send(V::get, "/pay/point/detail/6587a1f0c2b3d4e5f6a7b8c9").status, 200);
  EXPECT_EQ(client.Send(V::get, "/no/such/6587a1f0c2b3d4e5f6a7b8c9?x=1").status, 404);
  const auto health = client.Send(V::get, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  const auto ready = client.Send(V::get, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"status":"ready","checks":{"nats":"ok","store":"ok"}})");
  store_answers = false;
  const auto not_ready = client.Send(V::get, "/readyz");
  EXPECT_EQ(not_ready.status, 503);
  EXPECT_EQ(not_ready.body, R"({"status":"not ready","checks":{"nats":"ok","store":"no ping answer"}})");
  const auto scrape = client.Send(V::get, "/metrics");
  const std::string out = ::testing::internal::GetCapturedStdout();
  server.Stop();
  serving.join();

  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.Header("Content-Type"), Metrics::kContentType);
  EXPECT_THAT(out, HasSubstr("/pay/point/detail/6587a1f0c2b3d4e5f6a7b8c9"));  // the request log still runs
  EXPECT_THAT(out, HasSubstr("/no/such/"));
  for (const char* probe : {"/healthz", "/readyz", "/metrics"}) EXPECT_THAT(out, Not(HasSubstr(probe)));

  const std::string& text = scrape.body;
  for (const char* series : {
           R"(paysvc_http_requests_total{method="GET",route="/pay/point/detail/:id",status="200"} 1)",
           R"(paysvc_http_requests_total{method="GET",route="unmatched",status="404"} 1)",
           R"(paysvc_http_requests_total{method="GET",route="/healthz",status="200"} 1)",
           R"(paysvc_http_requests_total{method="GET",route="/readyz",status="200"} 1)",
           R"(paysvc_http_requests_total{method="GET",route="/readyz",status="503"} 1)",
           R"(paysvc_http_request_duration_seconds_count{method="GET",route="/readyz"} 2)",
       }) {
    EXPECT_THAT(text, HasSubstr(series));
  }
  EXPECT_THAT(text, Not(HasSubstr("6587a1f0")));
}

TEST(OpsRoutesTest, WithoutMetricsOnlyTheProbesAreServed) {
  auto engine = api::NewEngine();
  auto sources = std::make_shared<OpsSources>();
  sources->Checks = {{"nats", [] { return utils::Ok(); }}};
  RegisterOps(*engine, sources);
  api::HttpServer server(*engine, api::ServerOptions{});
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  std::thread serving([&] { server.Serve(); });
  ::testing::internal::CaptureStdout();
  api::testing::Client client(server.Port());
  const int health = client.Send(V::get, "/healthz").status;
  const int ready = client.Send(V::get, "/readyz").status;
  const int scrape = client.Send(V::get, "/metrics").status;
  ::testing::internal::GetCapturedStdout();
  server.Stop();
  serving.join();
  EXPECT_EQ(health, 200);
  EXPECT_EQ(ready, 200);
  EXPECT_EQ(scrape, 404);
}

// Each hook's label sets keep series of their own, found again on later
// calls, and only label sets that happened are listed.
TEST(MetricsTest, EachLabelSetMovesItsOwnSeries) {
  using namespace std::chrono_literals;
  Metrics m;
  m.Request("pay.point.amount", comm::RequestOutcome::kTerm, 1ms);
  m.Request("pay.point.amount", comm::RequestOutcome::kNoReply, 1ms);
  m.Request("pay.point.amount", comm::RequestOutcome::kNoReply, 1ms);
  m.Request("pay.single.crateQr", comm::RequestOutcome::kAnswered200, 1ms);
  m.WatcherFetch("a-pay-succ", comm::FetchOutcome::kMessage, 1);
  m.WatcherFetch("a-pay-succ", comm::FetchOutcome::kMessage, 2);
  m.WatcherFetch("a-pay-succ", comm::FetchOutcome::kEmpty, 0);
  m.WatcherFetch("b-pay-succ", comm::FetchOutcome::kMessage, 3);
  m.StreamPush("a-pay-succ", true);
  m.StreamPush("b-pay-succ", true);
  m.StreamPush("a-pay-fail", false);
  m.StreamPush("other", true);
  m.Notification("alipay", "single", api::NotifyResult::kPaid);
  m.Notification("alipay", "multi", api::NotifyResult::kPaid);
  m.Notification("wechatpay", "single", api::NotifyResult::kRefusedSignature);
  m.Call("alipay", "single", "alipay.trade.precreate", pay::CallOutcome::kOk, 1ms);
  m.Call("alipay", "single", "alipay.trade.precreate", pay::CallOutcome::kBadSignature, 1ms);
  m.Call("wechatpay", "multi", "/v3/pay/partner/transactions/native", pay::CallOutcome::kOk, 1ms);
  m.Request("POST", "/pay/single/alipay/callback", 200, 1ms);
  m.Request("POST", "/pay/single/alipay/callback", 200, 1ms);
  m.Request("POST", "/pay/single/alipay/callback", 500, 1ms);
  m.Request("BREW", "", 404, 1ms);
  {
    // Another Metrics' series, the last this thread used, gone with it.
    Metrics other;
    other.Request("POST", "/pay/single/alipay/callback", 500, 1ms);
  }
  m.Request("POST", "/pay/single/alipay/callback", 500, 1ms);
  const std::string text = m.Text();

  for (const char* series : {
           R"(paysvc_bus_requests_total{outcome="term",subject="pay.point.amount"} 1)",
           R"(paysvc_bus_requests_total{outcome="no_reply",subject="pay.point.amount"} 2)",
           R"(paysvc_bus_requests_total{outcome="answered_200",subject="pay.single.crateQr"} 1)",
           R"(paysvc_bus_request_duration_seconds_count{subject="pay.point.amount"} 3)",
           R"(paysvc_bus_request_duration_seconds_count{subject="pay.single.crateQr"} 1)",
           R"(paysvc_watcher_fetches_total{outcome="message",stream="a-pay-succ"} 2)",
           R"(paysvc_watcher_fetches_total{outcome="empty",stream="a-pay-succ"} 1)",
           R"(paysvc_watcher_fetches_total{outcome="message",stream="b-pay-succ"} 1)",
           R"(paysvc_watcher_redeliveries_total{stream="a-pay-succ"} 1)",
           R"(paysvc_watcher_redeliveries_total{stream="b-pay-succ"} 1)",
           R"(paysvc_events_pushed_total{kind="succ"} 2)",
           R"(paysvc_events_pushed_total{kind="other"} 1)",
           R"(paysvc_event_push_failures_total{kind="fail"} 1)",
           R"(paysvc_notifications_total{mode="single",provider="alipay",result="paid"} 1)",
           R"(paysvc_notifications_total{mode="multi",provider="alipay",result="paid"} 1)",
           R"(paysvc_notifications_total{mode="single",provider="wechatpay",result="refused_signature"} 1)",
           R"(paysvc_provider_calls_total{mode="single",operation="alipay.trade.precreate",outcome="ok",provider="alipay"} 1)",
           R"(paysvc_provider_calls_total{mode="single",operation="alipay.trade.precreate",outcome="bad_signature",provider="alipay"} 1)",
           R"(paysvc_provider_calls_total{mode="multi",operation="/v3/pay/partner/transactions/native",outcome="ok",provider="wechatpay"} 1)",
           R"(paysvc_provider_call_duration_seconds_count{mode="single",operation="alipay.trade.precreate",provider="alipay"} 2)",
           R"(paysvc_http_requests_total{method="POST",route="/pay/single/alipay/callback",status="200"} 2)",
           R"(paysvc_http_requests_total{method="POST",route="/pay/single/alipay/callback",status="500"} 2)",
           R"(paysvc_http_requests_total{method="other",route="unmatched",status="404"} 1)",
           R"(paysvc_http_request_duration_seconds_count{method="POST",route="/pay/single/alipay/callback"} 4)",
       }) {
    EXPECT_THAT(text, HasSubstr(series));
  }
  for (const char* absent : {R"(outcome="answered_400")", R"(outcome="empty",stream="b-pay-succ")",
                             R"(paysvc_event_push_failures_total{kind="succ"})", R"(result="unpaid")",
                             R"(outcome="transport_error")"}) {
    EXPECT_THAT(text, Not(HasSubstr(absent)));
  }
}

TEST(ServiceChecksTest, AStreamWhoseDuplicateWindowCannotBeWidenedMakesJetStreamNotReady) {
  auto& stack = testing::Stack::Shared();
  auto bus = comm::NewNatsBus(stack.NatsUrl(), 0, 1, {}).value();
  bus->SetStreamDuplicates(std::chrono::hours(48));
  auto client = db::MongoClient::Connect(stack.MongoUri()).value();
  auto mongo = std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, testing::UniqueName("ready")));
  const pay::Registry no_providers;
  const auto checks = ServiceChecks(*bus, mongo, no_providers);
  EXPECT_EQ(CheckReadiness(checks).Body, R"({"status":"ready","checks":{"nats":"ok","jetstream":"ok","store":"ok"}})");

  // A stream made by hand whose maximum age bounds its window at a minute.
  const std::string stream = testing::UniqueName("RW");
  const std::string topic = testing::UniqueName("rw") + ".paysucc";
  jsCtx* raw_js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&raw_js, bus->GetNatsConn(), nullptr), NATS_OK);
  comm::JsCtxPtr js(raw_js);
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {topic.c_str()};
  cfg.Name = stream.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.MaxAge = std::chrono::nanoseconds(std::chrono::minutes(1)).count();
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_AddStream(&si, js.get(), &cfg, nullptr, nullptr), NATS_OK);
  comm::JsStreamInfoPtr added(si);

  ASSERT_TRUE(comm::PushMessage(*bus, stream + "#" + topic, comm::RawJson{"1"}));
  const Readiness refused = CheckReadiness(checks);
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Body, R"({"status":"not ready","checks":{"nats":"ok","jetstream":"duplicate window of stream )" +
                              stream + R"( is 60 s, not 172800 s: update refused","store":"ok"}})");

  js_DeleteStream(js.get(), stream.c_str(), nullptr, nullptr);
  (void)mongo->Database.Drop();
}

}  // namespace
}  // namespace paysvc::metrics
