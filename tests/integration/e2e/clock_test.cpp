// Two instances of the service on one store and one gateway, the second with
// its clock an hour ahead (libfaketime preloaded into it): the payments the
// first made a few seconds earlier are checked but never closed before their
// expiry, and the instance whose clock is off says so in its log, on /readyz
// and in /metrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tools/gateways/test_pki.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"

namespace paysvc::e2e {
namespace {

using ::testing::HasSubstr;

// Close calls and query calls the gateway received for the trades.
std::map<std::string, int> Calls(const testing::AlipayGateway& gw, const std::vector<std::string>& trades) {
  std::map<std::string, int> out;
  for (const auto& r : gw.Requests()) {
    const auto* no = r.biz.if_contains("out_trade_no");
    const auto method = r.params.find("method");
    if (no == nullptr || !no->is_string() || method == r.params.end()) continue;
    for (const auto& t : trades) {
      if (no->as_string() == t) ++out[method->second];
    }
  }
  return out;
}

double Sample(const std::string& exposition, const std::string& name) {
  for (const auto& line : Lines(exposition)) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

TEST(ClockTest, AnInstanceWhoseClockIsAnHourAheadClosesNothing) {
  // Servers of its own: the services answer every bus request they hear.
  auto owned = testing::Stack::Start();
  auto& stack = *owned;
  testing::AlipayGateway gateway;
  const std::string dir = MakeTempDir("paysvc-e2e-clock");
  const auto pki = testing::TestPki::Shared().WriteFiles(dir + "/pki");
  const std::string db = "paysvc_e2e_clock_" + std::to_string(::getpid());
  auto configer = StartConfiger(stack.NatsUrl(), stack.MongoUri() + db + "?appname=e2e", stack.RedisAddr() + "#0");
  // Checked a second after creation and every second or two after that; the
  // close would come two minutes after the ten-minute expiry.
  ServiceConfig right{stack.NatsUrl(), testing::FreePort(), gateway.Url(), pki};
  right.extra_yaml = "Sync:\n  FirstCheckSecond: 1\n  BackoffSecond: 1\n  MaxBackoffSecond: 2\n  ScanSecond: 1\n";
  ServiceConfig ahead = right;
  ahead.port = testing::FreePort();
  std::filesystem::create_directories(dir + "/right");
  std::filesystem::create_directories(dir + "/ahead");
  WriteConfig(dir + "/right", right);
  WriteConfig(dir + "/ahead", ahead);

  auto first = StartPaysvc(dir + "/right");
  NatsClient client(stack.NatsUrl());
  ASSERT_TRUE(WaitServing(*first, right.port, 60s, &client)) << first->Stdout() << first->Stderr();
  const std::string app = "e2eclock" + std::to_string(::getpid());
  std::vector<std::string> trades;
  for (int i = 0; i < 10; ++i) {
    const std::string order = utils::ObjectId::New().Hex();
    utils::JsonWriter w;
    w.BeginObject().Field("_id", order).Field("name", "clock").Field("amount", 12.5);
    w.Field("payMode", 0).Field("project", app).EndObject();
    EXPECT_TRUE(client.RequestResult("pay.single.crateQr", w.Take()).is_string());
    trades.push_back(app + "_" + order);
  }

  // The sanitizers' runtime would refuse a library loaded before it.
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  auto second = StartPaysvc(dir + "/ahead", {},
                            {{"LD_PRELOAD", PAYSVC_FAKETIME},
                             {"FAKETIME", "+1h"},
                             {"DONT_FAKE_MONOTONIC", "1"},
                             {"ASAN_OPTIONS", asan}});
  ASSERT_TRUE(WaitServing(*second, ahead.port, 60s)) << second->Stdout() << second->Stderr();

  // Long enough for the first release to close every one of them.
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until && Calls(gateway, trades)["alipay.trade.close"] == 0) {
    std::this_thread::sleep_for(200ms);
  }
  auto calls = Calls(gateway, trades);
  EXPECT_EQ(calls["alipay.trade.close"], 0);
  EXPECT_GE(calls["alipay.trade.query"], 10) << "the payments were checked";
  for (const auto& id : trades) {
    const std::string order = id.substr(app.size() + 1);
    const auto detail = client.RequestResult("pay.payment.detail", R"({"project":")" + app + R"(","_id":")" + order + R"("})");
    ASSERT_TRUE(detail.is_object()) << boost::json::serialize(detail);
    EXPECT_EQ(detail.as_object().at("state"), "pending") << id;
  }

  const auto ready = Http(ahead.port, "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_THAT(ready.body, HasSubstr(R"("clock":"this instance's clock is 3600 s ahead of the store's")"));
  EXPECT_EQ(Http(right.port, "GET", "/readyz").status, 200);
  EXPECT_EQ(Sample(Http(ahead.port, "GET", "/metrics").body, "paysvc_sync_clock_off"), 1);
  EXPECT_EQ(Sample(Http(right.port, "GET", "/metrics").body, "paysvc_sync_clock_off"), 0);
  // Said once, not at every scan.
  int said = 0;
  for (const auto& line : Lines(ReadText(dir + "/ahead/paysvc.log"))) said += line.find("it closes no payment") != std::string::npos;
  EXPECT_EQ(said, 1);

  second.reset();
  first.reset();
  configer.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace paysvc::e2e
