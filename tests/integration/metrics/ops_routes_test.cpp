// The operations routes on the service's own engine: no request log line for
// them, readiness naming each check, and HTTP series labelled by route
// pattern, never by the raw path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "api/engine.hpp"
#include "api/server.hpp"
#include "metrics/metrics.hpp"
#include "metrics/ops.hpp"
#include "tests/integration/api/http_client.hpp"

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

}  // namespace
}  // namespace paysvc::metrics
