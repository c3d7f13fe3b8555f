// What the provider clients report of their calls (provider, mode,
// operation, outcome) against the loopback gateways, and whether a WeChat Pay
// client still counts as usable as its platform certificates age.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "pay/alipay/build.hpp"
#include "pay/wechatpay/client.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/test_pki.hpp"
#include "tools/gateways/wechat_gateway.hpp"

namespace paysvc::pay {
namespace {

using namespace std::chrono_literals;
using testing::TestPki;
using Reported = std::tuple<std::string, std::string, std::string, CallOutcome>;

class Recorder final : public CallObserver {
 public:
  void Call(std::string_view provider, std::string_view mode, std::string_view operation, CallOutcome outcome,
            std::chrono::nanoseconds elapsed) override {
    EXPECT_GT(elapsed.count(), 0);
    std::lock_guard lock(mu_);
    calls_.emplace_back(std::string(provider), std::string(mode), std::string(operation), outcome);
  }
  std::vector<Reported> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Reported> calls_;
};

TEST(AlipayCallOutcomeTest, EachKindOfAnswerIsReportedOnce) {
  const auto dir = std::filesystem::temp_directory_path() / testing::UniqueName("alipay-outcome");
  const auto files = TestPki::Shared().WriteFiles(dir.string());
  testing::AlipayGateway gw;
  auto recorder = std::make_shared<Recorder>();
  alipay::Settings s;
  s.AppId = "2021000000000001";
  s.PrivateKey = testing::PemBody(TestPki::Shared().app_key.private_pem);
  s.AppCertPath = files.at("app_cert");
  s.AliPayRootCertPath = files.at("alipay_root_bundle");
  s.AliPayPublicCertPath = files.at("alipay_cert");
  s.GatewayUrl = gw.Url();
  s.Calls = CallReporting{recorder, "multi"};
  auto client = alipay::NewClient(s);
  ASSERT_TRUE(client);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    CallOutcome want;
  };
  const std::vector<Case> cases = {
      {"verified answer", [] {}, CallOutcome::kOk},
      {"business refusal", [&] { gw.SetBusinessError("40004", "Business Failed", "ACQ.TRADE_HAS_SUCCESS", "x"); },
       CallOutcome::kBusinessError},
      {"answer signed with another key", [&] { gw.SetBadSignature(true); }, CallOutcome::kBadSignature},
      {"HTTP 502", [&] { gw.SetHttpError(502, "bad gateway"); }, CallOutcome::kTransportError},
      {"not JSON", [&] { gw.SetRawBody("<html>busy</html>"); }, CallOutcome::kBadAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gw.Reset();
    c.arrange();
    alipay::BodyMap bm;
    bm.Set("out_trade_no", "mall_1").Set("total_amount", 1.5).Set("subject", "s");
    (void)client->TradePrecreate(bm);
    EXPECT_EQ(recorder->Take(), (std::vector<Reported>{{"alipay", "multi", "alipay.trade.precreate", c.want}}));
  }
  // Refused before anything is sent: no call to report.
  gw.Reset();
  (void)client->TradePrecreate(alipay::BodyMap{});
  EXPECT_TRUE(recorder->Take().empty());
  std::filesystem::remove_all(dir);
}

wechatpay::ClientConfig ConfigFor(const testing::WechatGateway& gw, std::shared_ptr<CallObserver> observer) {
  wechatpay::ClientConfig c;
  c.MchId = gw.Config().mch_id;
  c.SerialNo = TestPki::Shared().merchant_serial;
  c.ApiV3Key = gw.Config().api_v3_key;
  c.PrivateKey = TestPki::Shared().merchant_key.private_pem;
  c.BaseUrl = gw.BaseUrl();
  c.RefreshPeriod = 1h;
  c.Calls = CallReporting{std::move(observer), "single"};
  return c;
}

wechatpay::BodyMap NativeBody() {
  wechatpay::BodyMap b;
  b["appid"] = "wxd678efh567hg6787";
  b["description"] = "d";
  b["out_trade_no"] = "mall_64b7f0c2a1d3e4f5a6b7c8d9";
  b["time_expire"] = "2024-05-01T10:30:30+08:00";
  b["notify_url"] = "https://pay.example.com/pay/single/wechat/callback";
  b["amount"] = boost::json::object{{"total", 29}, {"currency", "CNY"}};
  return b;
}

TEST(WechatCallOutcomeTest, OperationsAreNamedByPathTemplateAndEachOutcomeReported) {
  testing::WechatGateway gw;
  auto recorder = std::make_shared<Recorder>();
  auto client = wechatpay::Client::New(ConfigFor(gw, recorder)).value();
  ASSERT_TRUE(client->AutoVerifySign());
  EXPECT_EQ(recorder->Take(), (std::vector<Reported>{{"wechatpay", "single", "/v3/certificates", CallOutcome::kOk}}));

  // An id in the path never reaches the operation's name; a refund the
  // provider does not know is its refusal (404).
  ASSERT_TRUE(client->TransactionCloseOrder("mall_64b7f0c2a1d3e4f5a6b7c8d9"));
  ASSERT_TRUE(client->RefundQuery("64b7f0c2a1d3e4f5a6b7c8da"));
  EXPECT_EQ(recorder->Take(),
            (std::vector<Reported>{
                {"wechatpay", "single", "/v3/pay/transactions/out-trade-no/{out_trade_no}/close", CallOutcome::kOk},
                {"wechatpay", "single", "/v3/refund/domestic/refunds/{out_refund_no}",
                 CallOutcome::kBusinessError}}));

  struct Case {
    const char* name;
    std::function<void()> arrange;
    CallOutcome want;
  };
  const std::string native = "/v3/pay/transactions/native";
  const std::vector<Case> cases = {
      {"verified answer", [] {}, CallOutcome::kOk},
      {"provider refusal",
       [&] { gw.SetBusinessError("POST", native, 400, "PARAM_ERROR", "bad"); }, CallOutcome::kBusinessError},
      {"signature over other bytes", [&] { gw.SetFault(testing::WechatGateway::Fault::kBadSignature); },
       CallOutcome::kBadSignature},
      {"signed, not JSON", [&] { gw.SetAnswer("POST", native, 200, "not json"); }, CallOutcome::kBadAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gw.SetFault(testing::WechatGateway::Fault::kNone);
    gw.ClearAnswers();
    c.arrange();
    (void)client->TransactionNative(NativeBody());
    EXPECT_EQ(recorder->Take(), (std::vector<Reported>{{"wechatpay", "single", native, c.want}}));
  }

  // Nothing listens: a transport error.
  auto cfg = ConfigFor(gw, recorder);
  cfg.BaseUrl = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  cfg.Http.timeout = 2000ms;
  auto unreachable = wechatpay::Client::New(std::move(cfg)).value();
  EXPECT_FALSE(unreachable->AutoVerifySign());
  EXPECT_EQ(recorder->Take(),
            (std::vector<Reported>{{"wechatpay", "single", "/v3/certificates", CallOutcome::kTransportError}}));
}

TEST(WechatUsableTest, CertificatesCountWhileFreshAndUnexpired) {
  testing::WechatGateway gw;
  auto client = wechatpay::Client::New(ConfigFor(gw, nullptr)).value();
  EXPECT_EQ(client->Usable().error().text, "no platform certificates loaded");
  ASSERT_TRUE(client->AutoVerifySign());
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(client->Usable(now));
  EXPECT_TRUE(client->Usable(now + 119min)) << "within two renewal periods";
  EXPECT_EQ(client->Usable(now + 121min).error().text, "platform certificates not renewed in time");

  testing::WechatGateway expiring;
  auto d = testing::WechatGateway::Deviation{};
  d.expire_time = "2020-01-01T00:00:00+08:00";
  expiring.SetDeviation(d);
  auto expired = wechatpay::Client::New(ConfigFor(expiring, nullptr)).value();
  ASSERT_TRUE(expired->AutoVerifySign());
  EXPECT_EQ(expired->Usable().error().text, "platform certificates expired");

  // The platform public key alone: nothing to download, nothing to age.
  auto key_cfg = ConfigFor(gw, nullptr);
  key_cfg.PublicKeyId = TestPki::Shared().wechat_public_key_id;
  key_cfg.PublicKey = TestPki::Shared().wechat_public_key.public_pem;
  auto key_only = wechatpay::Client::New(std::move(key_cfg)).value();
  EXPECT_TRUE(key_only->Usable(now + 24h * 365));
}

}  // namespace
}  // namespace paysvc::pay
