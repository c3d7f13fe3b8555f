// The six payment subjects of the registry end to end: a caller's JSON over
// a real nats-server, the real strategies and provider clients, and the
// loopback Alipay and WeChat Pay gateways, which check our signatures and
// sign their answers; sub-merchants come from the MongoDB-compatible server.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/deps.hpp"
#include "bus/multi_ali_pay.hpp"
#include "bus/nats.hpp"
#include "db/mongo_db.hpp"
#include "db/repo/repo.hpp"
#include "tests/integration/bus/bus_handlers_fixture.hpp"
#include "tests/integration/bus/bus_provider_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tools/gateways/test_pki.hpp"
#include "tools/gateways/wechat_gateway.hpp"

namespace paysvc::bus {
namespace {

using test::Ask;
using test::Envelope;
using testing::TestPki;

constexpr const char* kOrderHex = "64b7f0c2a1d3e4f5a6b7c8d9";
constexpr const char* kRefundHex = "64b7f0c2a1d3e4f5a6b7c8e0";
constexpr const char* kSingleAppId = "2021000000000011";
constexpr const char* kMultiAppId = "2021000000000012";
constexpr const char* kSpMchId = "1900000300";
constexpr const char* kTokenA = "202312BBa0c9e4f1bus-token-a";

class RegistryGatewayTest : public test::ProviderSuite {
 protected:
  static void SetUpTestSuite() {
    StartGateways("bus-registry-gw", kSpMchId);
    stack_ = testing::Stack::Start({"nats"}).release();

    deps_ = std::make_shared<pay::Deps>();
    auto& deps = *deps_;
    deps.Conf = std::make_shared<conf::AppConf>(Conf());
    {
      testing::LogCapture quiet;
      deps.Clients = pay::NewPay(*deps.Conf);
    }
    auto client = db::MongoClient::Connect(testing::Stack::Shared().MongoUri()).value();
    deps.Mongo =
        std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, testing::UniqueName("bus_registry_gw")));
    repo::RepoAddDoc(repo::RepoSession{{}, deps.Mongo, nullptr}, std::string(kMultiSellersCollection),
                     model::MultiSeller{"", "shop-a", "1900000119", kTokenA, "2088000000000011"})
        .value();

    test::StdoutCapture banners;
    server_ = new test::RunningBus(NewNatsBus(deps_).value());
    (void)banners.Take();
    client_ = comm::NewNatsBus2(stack_->NatsUrl(), 0, 1, {}, {}).value().release();
  }

  static void TearDownTestSuite() {
    delete client_;
    delete server_;
    delete stack_;
    client_ = nullptr;
    server_ = nullptr;
    stack_ = nullptr;
    if (deps_ && deps_->Mongo) (void)deps_->Mongo->Database.Drop();
    deps_.reset();
    StopGateways();
  }

  void SetUp() override { alipay_->Reset(); }

  static conf::AppConf Conf() {
    conf::AppConf c = ProviderConf({"lumora", kSingleAppId, kMultiAppId, "1900000400"});
    c.Nats.Url = stack_->NatsUrl();
    c.Nats.ReconnDelaySecond = 1;
    return c;
  }

  // The text in "Result" of a successful answer.
  static std::string ResultText(const std::string& subject, const std::string& body) {
    auto env = Envelope(Ask(*client_, subject, body, std::chrono::milliseconds(10000)));
    EXPECT_EQ(env.ErrorNo, 200) << subject << ": " << env.ErrorDesc;
    auto jv = utils::ParseJson(env.Result);
    if (!jv || !jv->is_string()) return env.Result;
    return std::string(jv->as_string());
  }

  static std::string OrderBody(int payMode, double amount, const std::string& extra = "") {
    return std::string(R"({"_id":")") + kOrderHex + R"(","name":"会员月卡","amount":)" + utils::FormatFloatDefault(amount) +
           R"(,"project":"mall","payMode":)" + std::to_string(payMode) + extra + "}";
  }
  static std::string RefundBody(int payMode, const std::string& extra = "") {
    return std::string(R"({"_id":")") + kRefundHex + R"(","tradeNo":"mall_)" + kOrderHex +
           R"(","refund":1990,"total":5970,"productId":"65a1b2c3d4e5f60718293a4b","productName":"会员月卡",)"
           R"("productPrice":1990,"refundAmount":1990,"refundQuantity":1,"payMode":)" +
           std::to_string(payMode) + extra + "}";
  }

  static inline testing::Stack* stack_ = nullptr;
  static inline std::shared_ptr<pay::Deps> deps_;
  static inline test::RunningBus* server_ = nullptr;
  static inline comm::NatsBus* client_ = nullptr;
  const std::string out_trade_no_ = std::string("mall_") + kOrderHex;
  testing::LogCapture quiet_logs_;
};

TEST_F(RegistryGatewayTest, SingleMerchantAlipayPayRefundAndQuery) {
  const std::string qr = ResultText("pay.single.crateQr", OrderBody(0, 19.9));
  auto last = alipay_->Last();
  EXPECT_TRUE(last.signature_ok);
  EXPECT_EQ(last.params.at("method"), "alipay.trade.precreate");
  EXPECT_EQ(last.params.at("app_id"), kSingleAppId);
  EXPECT_EQ(qr, "https://qr.alipay.com/bax0" + std::to_string(alipay_->RequestCount()) + "_" + out_trade_no_);

  // No reason in the request: the gateway sees the default one.
  EXPECT_EQ(Envelope(Ask(*client_, "pay.single.refund", RefundBody(0))).Result, "true");
  last = alipay_->Last();
  EXPECT_TRUE(last.signature_ok);
  EXPECT_EQ(last.params.at("method"), "alipay.trade.refund");
  EXPECT_EQ(last.biz.at("refund_reason").as_string(), "默认退款");
  EXPECT_EQ(last.biz.at("out_request_no").as_string(), kRefundHex);

  EXPECT_EQ(ResultText("pay.single.refundQuery", RefundBody(0)), "REFUND_SUCCESS");
  EXPECT_EQ(alipay_->Last().params.at("method"), "alipay.trade.fastpay.refund.query");
}

TEST_F(RegistryGatewayTest, SingleMerchantWechatPayRefundAndQuery) {
  EXPECT_EQ(ResultText("pay.single.crateQr", OrderBody(1, 19.9)), "weixin://wxpay/bizpayurl?pr=" + out_trade_no_);
  const auto order = single_wx_->LastRequest("/v3/pay/transactions/native").json.as_object();
  EXPECT_EQ(order.at("amount").at("total").as_int64(), 1990);
  EXPECT_EQ(order.at("out_trade_no").as_string(), out_trade_no_);

  EXPECT_EQ(Envelope(Ask(*client_, "pay.single.refund", RefundBody(1, R"(,"reason":"")"))).Result, "true");
  const auto refund = single_wx_->LastRequest("/v3/refund/domestic/refunds").json.as_object();
  EXPECT_EQ(refund.at("reason").as_string(), "默认退款");
  EXPECT_EQ(refund.at("out_refund_no").as_string(), kRefundHex);

  EXPECT_EQ(ResultText("pay.single.refundQuery", RefundBody(1)), "SUCCESS");
}

TEST_F(RegistryGatewayTest, MultiMerchantAlipayPaysForTheStoredSubMerchant) {
  const std::string qr = ResultText("comm.pay.multiPay.createqr", OrderBody(0, 199.9, R"(,"sellerKey":"shop-a")"));
  const auto last = alipay_->Last();
  EXPECT_TRUE(last.signature_ok);
  EXPECT_EQ(last.params.at("app_id"), kMultiAppId);
  EXPECT_EQ(last.params.at("app_auth_token"), kTokenA);
  EXPECT_EQ(last.biz.at("seller_id").as_string(), "2088000000000011");
  EXPECT_NE(last.params.at("biz_content").find("\"total_amount\":1.99}"), std::string::npos);
  EXPECT_EQ(qr, "https://qr.alipay.com/bax0" + std::to_string(alipay_->RequestCount()) + "_" + out_trade_no_);

  EXPECT_EQ(Envelope(Ask(*client_, "comm.pay.multiPay.refund", RefundBody(0, R"(,"sellerKey":"shop-a")"))).Result,
            "true");
  EXPECT_EQ(alipay_->Last().params.at("method"), "alipay.trade.refund");
  EXPECT_EQ(ResultText("comm.pay.multiPay.refundQuery", RefundBody(0, R"(,"sellerKey":"shop-a")")), "REFUND_SUCCESS");

  // An unknown seller is refused without a provider call.
  const size_t before = alipay_->RequestCount();
  auto env = Envelope(Ask(*client_, "comm.pay.multiPay.createqr", OrderBody(0, 100, R"(,"sellerKey":"nobody")")));
  EXPECT_EQ(env.ErrorNo, 400);
  EXPECT_EQ(env.ErrorDesc, "当前商户 nobody 支付模块没接入");
  EXPECT_EQ(alipay_->RequestCount(), before);
}

TEST_F(RegistryGatewayTest, MultiMerchantWechatNativeH5AndTheSingleMerchantFallback) {
  const std::string seller = R"(,"sellerKey":"shop-a","ip":"203.0.113.7","os":)";
  EXPECT_EQ(ResultText("comm.pay.multiPay.createqr", OrderBody(1, 1990, seller + R"("ios")")),
            "weixin://wxpay/bizpayurl?pr=" + out_trade_no_);
  auto body = multi_wx_->LastRequest("/v3/pay/partner/transactions/native").json.as_object();
  EXPECT_EQ(body.at("sub_mchid").as_string(), "1900000119");
  EXPECT_EQ(body.at("sp_mchid").as_string(), kSpMchId);

  EXPECT_EQ(ResultText("comm.pay.multiPay.createqr", OrderBody(1, 1990, seller + R"("iphone")")),
            "https://wx.tenpay.com/cgi-bin/mmpayweb-bin/checkmweb?prepay_id=wx" + out_trade_no_ + "&package=1");
  body = multi_wx_->LastRequest("/v3/pay/partner/transactions/h5").json.as_object();
  EXPECT_EQ(body.at("scene_info").at("h5_info").at("type").as_string(), "iOS");

  // No sub-merchant: served by the single-merchant WeChat Pay strategy, in
  // yuan. The sub-merchant's order of the same trade number, asked before,
  // is closed at the multi-merchant gateway; nothing is created there.
  const auto multi_creations = [&] {
    size_t n = 0;
    for (const auto& r : multi_wx_->Requests()) {
      n += r.method == "POST" && r.target.starts_with("/v3/pay/partner/transactions/") && !r.target.ends_with("/close");
    }
    return n;
  };
  const size_t multi_before = multi_creations();
  EXPECT_EQ(ResultText("comm.pay.multiPay.createqr", OrderBody(1, 19.9)),
            "weixin://wxpay/bizpayurl?pr=" + out_trade_no_);
  EXPECT_EQ(single_wx_->LastRequest("/v3/pay/transactions/native").json.at("amount").at("total").as_int64(), 1990);
  EXPECT_EQ(multi_creations(), multi_before);
  EXPECT_EQ(multi_wx_->LastRequest("/v3/pay/partner/transactions/out-trade-no/" + out_trade_no_ + "/close")
                .json.at("sub_mchid")
                .as_string(),
            "1900000119");

  EXPECT_EQ(Envelope(Ask(*client_, "comm.pay.multiPay.refund", RefundBody(1, R"(,"sellerKey":"shop-a")"))).Result,
            "true");
  EXPECT_EQ(multi_wx_->LastRequest("/v3/refund/domestic/refunds").json.at("reason").as_string(), "默认退款");
  EXPECT_EQ(ResultText("comm.pay.multiPay.refundQuery", RefundBody(1, R"(,"sellerKey":"shop-a")")), "SUCCESS");
}

}  // namespace
}  // namespace paysvc::bus
