// The operations endpoints of the running service: /metrics before and after
// real traffic, /readyz while its NATS server is down and after it is back,
// and the text read by prometheus-client's parser. The endpoints are on a
// listener of their own (Ops.Listen).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "comm/nats_handles.hpp"
#include "tests/integration/e2e/e2e_support.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/test_pki.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"
#include "version/version.hpp"

namespace paysvc::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;

// Each sample line of an exposition: "name{labels}" -> value.
using Samples = std::map<std::string, double>;

Samples ParseSamples(const std::string& text) {
  Samples out;
  for (const auto& line : Lines(text)) {
    if (line.empty() || line.front() == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// The series whose value changed (or appeared), with the change. Histogram
// buckets and sums follow their _count and are left out; so are watcher
// fetches that waited in vain, which tick with the clock.
std::map<std::string, double> Moved(const Samples& before, const Samples& after) {
  std::map<std::string, double> out;
  for (const auto& [key, value] : after) {
    const std::string name = key.substr(0, key.find('{'));
    if (name.ends_with("_bucket") || name.ends_with("_sum")) continue;
    if (name == "paysvc_watcher_fetches_total" && key.find(R"(outcome="empty")") != std::string::npos) continue;
    const auto was = before.find(key);
    const double delta = value - (was == before.end() ? 0.0 : was->second);
    if (delta != 0) out[key] = delta;
  }
  return out;
}

class OpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = testing::Stack::Start().release();
    gateway_ = new testing::AlipayGateway();
    dir_ = MakeTempDir("paysvc-e2e-ops");
    const auto pki = testing::TestPki::Shared().WriteFiles(dir_ + "/pki");
    configer_ = StartConfiger(stack_->NatsUrl(), stack_->MongoUri() + "paysvc_e2e_ops?appname=e2e",
                              stack_->RedisAddr() + "#0")
                    .release();
    ServiceConfig c{stack_->NatsUrl(), testing::FreePort(), gateway_->Url(), pki};
    ops_port_ = testing::FreePort();
    c.ops_listen = fmt::format("127.0.0.1:{}", ops_port_);
    port_ = c.port;
    WriteConfig(dir_, c);
    service_ = StartPaysvc(dir_).release();
    client_ = new NatsClient(c.nats_url);
    ASSERT_TRUE(WaitServing(*service_, port_, 60s)) << service_->Stdout() << service_->Stderr();
  }

  static void TearDownTestSuite() {
    delete std::exchange(client_, nullptr);
    delete std::exchange(service_, nullptr);
    delete std::exchange(configer_, nullptr);
    delete std::exchange(gateway_, nullptr);
    delete std::exchange(stack_, nullptr);
    std::filesystem::remove_all(dir_);
  }

  static HttpAnswer Ops(const std::string& target) { return Http(ops_port_, "GET", target); }
  static Samples Scrape() {
    const auto got = Ops("/metrics");
    EXPECT_EQ(got.status, 200);
    return ParseSamples(got.body);
  }

  // Scrapes until the series whose names start with `prefix` moved since
  // `before` as `done` wants, or 30 s went by; how they moved at the last scrape.
  using Moves = std::map<std::string, double>;
  static Moves WaitMoved(const Samples& before, std::string_view prefix, const std::function<bool(const Moves&)>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      Moves moved;
      for (const auto& [key, delta] : Moved(before, Scrape())) {
        if (key.starts_with(prefix)) moved.emplace(key, delta);
      }
      if (done(moved) || std::chrono::steady_clock::now() >= until) return moved;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Polls /readyz until it answers `status`; the last answer.
  static HttpAnswer WaitReadyz(int status, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    HttpAnswer got = Ops("/readyz");
    while (got.status != status && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      got = Ops("/readyz");
    }
    return got;
  }

  static inline testing::Stack* stack_ = nullptr;
  static inline testing::AlipayGateway* gateway_ = nullptr;
  static inline std::string dir_;
  static inline Process* configer_ = nullptr;
  static inline Process* service_ = nullptr;
  static inline NatsClient* client_ = nullptr;
  static inline int port_ = 0;
  static inline int ops_port_ = 0;
};

TEST_F(OpsTest, ExactlyTheSeriesOfTheTrafficMove) {
  const Samples before = Scrape();
  ASSERT_TRUE(before.contains("paysvc_nats_connected")) << "no connection gauge";

  // Bus: a body that does not decode, a refused request, a payment that calls Alipay.
  EXPECT_EQ(client_->Request("pay.point.amount", "not json"), "+TERM");
  EXPECT_THAT(client_->Request("pay.point.amount", R"({"pointId":"6587a1f0c2b3d4e5f6a7b8c9"})"),
              HasSubstr(R"("ErrorNo":400)"));
  const std::string app = "e2eops" + std::to_string(::getpid());
  utils::JsonWriter order;
  order.BeginObject().Field("_id", utils::ObjectId::New().Hex()).Field("name", "ops").Field("amount", 12.5);
  order.Field("payMode", 0).Field("project", app).EndObject();
  EXPECT_TRUE(client_->RequestResult("pay.single.crateQr", order.Take()).is_string());

  // Notifications: one paid and signed, one whose signature does not match.
  const std::string route = "/pay/single/alipay/callback";
  const auto paid = Http(port_, "POST", route,
                         gateway_->MakeNotification({{"out_trade_no", app + "_" + utils::ObjectId::New().Hex()},
                                                     {"trade_status", "TRADE_SUCCESS"}}),
                         "application/x-www-form-urlencoded");
  EXPECT_EQ(paid.body, "success");
  std::string forged = gateway_->MakeNotification(
      {{"out_trade_no", app + "_" + utils::ObjectId::New().Hex()}, {"trade_status", "TRADE_SUCCESS"}});
  forged += "&total_amount=0.01";  // after signing
  const auto refused = Http(port_, "POST", route, forged, "application/x-www-form-urlencoded");
  EXPECT_THAT(refused.body, HasSubstr(R"("errorNo":500)"));

  const Samples after = Scrape();
  const auto http_key = [&](int status) {
    return fmt::format(R"(paysvc_http_requests_total{{method="POST",route="{}",status="{}"}})", route, status);
  };
  std::map<std::string, double> want = {
      {R"(paysvc_bus_requests_total{outcome="term",subject="pay.point.amount"})", 1},
      {R"(paysvc_bus_requests_total{outcome="answered_400",subject="pay.point.amount"})", 1},
      {R"(paysvc_bus_requests_total{outcome="answered_200",subject="pay.single.crateQr"})", 1},
      {R"(paysvc_bus_request_duration_seconds_count{subject="pay.point.amount"})", 2},
      {R"(paysvc_bus_request_duration_seconds_count{subject="pay.single.crateQr"})", 1},
      {R"(paysvc_provider_calls_total{mode="single",operation="alipay.trade.precreate",outcome="ok",provider="alipay"})",
       1},
      {R"(paysvc_provider_call_duration_seconds_count{mode="single",operation="alipay.trade.precreate",provider="alipay"})",
       1},
      {R"(paysvc_notifications_total{mode="single",provider="alipay",result="paid"})", 1},
      {R"(paysvc_notifications_total{mode="single",provider="alipay",result="refused_signature"})", 1},
      {R"(paysvc_events_pushed_total{kind="succ"})", 1},
      {R"(paysvc_ledger_moves_total{from="pending",to="paid"})", 1},
      {fmt::format(R"(paysvc_http_request_duration_seconds_count{{method="POST",route="{}"}})", route), 2},
      // The first scrape, counted once it was answered.
      {R"(paysvc_http_requests_total{method="GET",route="/metrics",status="200"})", 1},
      {R"(paysvc_http_request_duration_seconds_count{method="GET",route="/metrics"})", 1},
  };
  want[http_key(paid.status)] += 1;
  want[http_key(refused.status)] += 1;
  EXPECT_EQ(Moved(before, after), want);

  // No order id, project or raw path became a label value.
  for (const auto& [key, value] : after) {
    EXPECT_THAT(key, Not(HasSubstr(app))) << key;
  }
  EXPECT_EQ(after.at(fmt::format(R"(paysvc_build_info{{commit="{}",version="{}"}})", version::GitCommit(),
                                 version::Version())),
            1);
}

TEST_F(OpsTest, RequestsWithoutAReplySubjectCountAsNoReply) {
  const Samples before = Scrape();
  // Published, not requested: neither the +TERM of a body that does not
  // decode nor the envelope of a refusal has anywhere to go.
  for (const char* body : {"not json", R"({"pointId":"6587a1f0c2b3d4e5f6a7b8c9"})"}) {
    ASSERT_EQ(natsConnection_PublishString(client_->get(), "pay.point.amount", body), NATS_OK);
  }
  ASSERT_EQ(natsConnection_Flush(client_->get()), NATS_OK);
  const Moves want = {
      {R"(paysvc_bus_requests_total{outcome="no_reply",subject="pay.point.amount"})", 2},
      {R"(paysvc_bus_request_duration_seconds_count{subject="pay.point.amount"})", 2},
  };
  EXPECT_EQ(WaitMoved(before, "paysvc_bus_", [&](const Moves& m) { return m == want; }), want);
}

TEST_F(OpsTest, SuccessWatcherAcknowledgesWhatItFetched) {
  // An unacknowledged message would come back once the consumer's ack wait is
  // over: a minute, shortened here to a second and restored at the end.
  const std::string stream = "lumora-pay-succ";
  jsCtx* raw_js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&raw_js, client_->get(), nullptr), NATS_OK);
  comm::JsCtxPtr js(raw_js);
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const auto consumer = [&] {
    comm::JsConsumerInfoPtr info;
    jsConsumerInfo* raw = nullptr;
    if (js_GetConsumerInfo(&raw, js.get(), stream.c_str(), "lumora-paysucc-queue", nullptr, &jerr) == NATS_OK) {
      info.reset(raw);
    }
    return info;
  };
  comm::JsConsumerInfoPtr info;
  for (const auto until = std::chrono::steady_clock::now() + 30s; !info && std::chrono::steady_clock::now() < until;) {
    if (!(info = consumer())) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(info) << "the watcher made no consumer";
  jsConsumerConfig config = *info->Config;
  const int64_t ack_wait = config.AckWait;
  const auto set_ack_wait = [&](int64_t ns) {
    config.AckWait = ns;
    jsConsumerInfo* raw = nullptr;
    const natsStatus s = js_UpdateConsumer(&raw, js.get(), stream.c_str(), &config, nullptr, &jerr);
    comm::JsConsumerInfoPtr updated(raw);
    return s;
  };
  ASSERT_EQ(set_ack_wait(std::chrono::nanoseconds(1s).count()), NATS_OK) << jerr;

  const Samples before = Scrape();
  const std::string event = R"({"message":"ok","code":200})";
  ASSERT_EQ(js_Publish(nullptr, js.get(), "lumora.paysucc", event.data(), static_cast<int>(event.size()), nullptr, &jerr),
            NATS_OK);
  const std::string fetched = R"(paysvc_watcher_fetches_total{outcome="message",stream="lumora-pay-succ"})";
  WaitMoved(before, "paysvc_watcher_", [&](const Moves& m) { return m.contains(fetched); });
  // Two ack waits: long enough for a redelivery, had the message been left.
  std::this_thread::sleep_for(2500ms);
  // config points into info: the later state comes in an object of its own.
  const auto after = consumer();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->NumAckPending, 0);
  EXPECT_EQ(after->NumRedelivered, 0);
  EXPECT_EQ(after->NumPending, 0u);
  EXPECT_EQ(js_PurgeStream(js.get(), stream.c_str(), nullptr, &jerr), NATS_OK);
  EXPECT_EQ(set_ack_wait(ack_wait), NATS_OK) << jerr;

  // One fetch of a message, no redelivery.
  const Moves moved = WaitMoved(before, "paysvc_watcher_", [](const Moves&) { return true; });
  EXPECT_EQ(moved, (Moves{{fetched, 1}})) << ::testing::PrintToString(moved);
}

TEST_F(OpsTest, TextParsesWithPrometheusClient) {
  const auto got = Ops("/metrics");
  ASSERT_EQ(got.status, 200);
  const std::string path = dir_ + "/scrape.txt";
  std::ofstream(path) << got.body;
  const std::string families = testing::RunCommand(std::string(PAYSVC_PYTHON) + " " + PAYSVC_SOURCE_DIR +
                                                   "/tests/integration/e2e/parse_metrics.py " + path);
  for (const char* name : {"paysvc_bus_requests counter", "paysvc_http_request_duration_seconds histogram",
                           "paysvc_nats_connected gauge", "paysvc_build_info gauge",
                           "paysvc_process_start_time_seconds gauge"}) {
    EXPECT_THAT(families, HasSubstr(name));
  }
}

TEST_F(OpsTest, ReadyzFollowsTheNatsServer) {
  auto ready = WaitReadyz(200, 30s);
  ASSERT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.body,
            R"({"status":"ready","checks":{"nats":"ok","jetstream":"ok","store":"ok","single_alipay":"ok","multi_alipay":"ok","clock":"ok"}})");
  const double reconnects = Scrape().at("paysvc_nats_reconnects_total");

  stack_->StopService("nats");
  const auto down = WaitReadyz(503, 30s);
  EXPECT_EQ(down.status, 503);
  EXPECT_THAT(down.body, HasSubstr(R"("status":"not ready")"));
  EXPECT_THAT(down.body, HasSubstr(R"("nats":"not connected")"));
  EXPECT_THAT(down.body, HasSubstr(R"("jetstream":"no connection")"));
  EXPECT_THAT(down.body, HasSubstr(R"("store":"ok")"));
  EXPECT_EQ(Ops("/healthz").status, 200) << "the process still serves";
  EXPECT_EQ(Scrape().at("paysvc_nats_connected"), 0);

  stack_->StartService("nats");
  const auto back = WaitReadyz(200, 30s);
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(Scrape().at("paysvc_nats_reconnects_total"), reconnects + 1);
  EXPECT_EQ(Scrape().at("paysvc_nats_connected"), 1);
}

TEST_F(OpsTest, EndpointsStayOffTheMainPortAndOutOfTheRequestLog) {
  EXPECT_EQ(Ops("/healthz").status, 200);
  EXPECT_EQ(Ops("/healthz").body, R"({"status":"ok"})");
  for (const auto& line : Lines(service_->Stdout())) {
    EXPECT_THAT(line, Not(HasSubstr("/healthz")));
    EXPECT_THAT(line, Not(HasSubstr("/readyz")));
    EXPECT_THAT(line, Not(HasSubstr("/metrics")));
  }
  EXPECT_EQ(Http(port_, "GET", "/metrics").status, 404);
  EXPECT_EQ(Ops("/pay/print").status, 404);
}

}  // namespace
}  // namespace paysvc::e2e
