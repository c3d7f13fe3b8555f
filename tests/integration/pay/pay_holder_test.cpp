// The holder of the four provider clients, built from a configuration record
// against the loopback Alipay and WeChat Pay gateways.
#include <gtest/gtest.h>

#include <filesystem>

#include "pay/pay.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/test_pki.hpp"
#include "tools/gateways/wechat_gateway.hpp"

namespace paysvc::pay {
namespace {

using testing::TestPki;

class PayHolderTest : public ::testing::Test {
 protected:
  PayHolderTest()
      : dir_(std::filesystem::temp_directory_path() / testing::UniqueName("pay-holder")),
        files_(TestPki::Shared().WriteFiles(dir_.string())) {}
  ~PayHolderTest() override {
    std::filesystem::remove_all(dir_);
  }

  template <class A>
  void FillAlipay(A& a, const std::string& app_id) const {
    a.AppId = app_id;
    a.PrivateKey = testing::PemBody(TestPki::Shared().app_key.private_pem);
    a.NotifyUrl = "https://pay.example/pay/single/alipay/callback";
    a.AppCertPath = files_.at("app_cert");
    a.AliPayRootCertPath = files_.at("alipay_root_bundle");
    a.AliPayPublicCertPath = files_.at("alipay_cert");
    a.GatewayUrl = alipay_gw_.Url();
  }
  template <class W>
  void FillWechat(W& w) const {
    w.MchId = wechat_gw_.Config().mch_id;
    w.SerialNo = wechat_gw_.Config().merchant_serial;
    w.ApiV3Key = wechat_gw_.Config().api_v3_key;
    w.PrivateKey = files_.at("merchant_key");
    w.BaseUrl = wechat_gw_.BaseUrl();
  }

  conf::AppConf Conf() const {
    conf::AppConf c;
    c.ShopName = "tavix";
    conf::SinglePayParams other;
    other.Name = "other-shop";
    FillAlipay(other.AliPay, "2021000000000999");
    conf::SinglePayParams single;
    single.Name = "tavix";
    FillAlipay(single.AliPay, "2021000000000001");
    FillWechat(single.WechatPay);
    conf::MultiPayParam multi;
    multi.Name = "tavix";
    FillAlipay(multi.AliPay, "2021000000000002");
    FillWechat(multi.WechatPay);
    c.Single = {other, single};
    c.Multi = {multi};
    return c;
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> files_;
  testing::AlipayGateway alipay_gw_;
  testing::WechatGateway wechat_gw_;
};

TEST_F(PayHolderTest, BuildsTheFourClientsOfTheShop) {
  testing::LogCapture logs;
  Registry p = NewPay(Conf());
  ASSERT_TRUE(p.AlipayClient(SINGLE) && p.WechatClient(SINGLE) && p.AlipayClient(MULTI) && p.WechatClient(MULTI))
      << logs.All();
  EXPECT_TRUE(logs.Messages("error").empty()) << logs.All();
  EXPECT_EQ(p.AlipayClient(SINGLE)->AppId(), "2021000000000001");
  EXPECT_EQ(p.AlipayClient(MULTI)->AppId(), "2021000000000002");

  auto qr = p.AlipayClient(SINGLE)->TradePrecreate(
      alipay::BodyMap().Set("subject", "s").Set("out_trade_no", "mall_1").Set("total_amount", 0.3));
  ASSERT_TRUE(qr) << qr.error().text;
  EXPECT_EQ(alipay_gw_.Last().params["notify_url"], "https://pay.example/pay/single/alipay/callback");
  EXPECT_TRUE(alipay_gw_.Last().signature_ok);
}

TEST_F(PayHolderTest, ConnectWritesItsLineOnce) {
  Registry p;
  testing::LogCapture logs;
  p.Connect();
  EXPECT_EQ(logs.Messages("info"), std::vector<std::string>{"[初始化支付客户端]"});
}

TEST_F(PayHolderTest, FailedClientsAreLoggedAndLeftAbsentWhileTheOthersAreBuilt) {
  struct Case {
    const char* what;
    std::function<void(conf::AppConf&)> change;
    std::vector<bool> built;  // single Alipay, single WeChat, multi Alipay, multi WeChat
    std::vector<std::string> errors;
  } cases[] = {
      {"empty single Alipay app id", [](conf::AppConf& c) { c.Single[1].AliPay.AppId.clear(); },
       {false, true, true, true}, {"支付宝客户端创建失败missing alipay init parameter"}},
      {"missing single WeChat Pay key file", [](conf::AppConf& c) { c.Single[1].WechatPay.PrivateKey = "/nonexistent/key.pem"; },
       {true, false, true, true}, {"[missing wechat init parameter]"}},
      {"missing multi Alipay public certificate",
       [](conf::AppConf& c) { c.Multi[0].AliPay.AliPayPublicCertPath = "/nonexistent/alipayCertPublicKey_RSA2.crt"; },
       {true, true, false, true},
       {"自动验签错误open /nonexistent/alipayCertPublicKey_RSA2.crt: No such file or directory",
        "AutoVerifySign,err:public key: no PEM block found",
        "证书导入错误open /nonexistent/alipayCertPublicKey_RSA2.crt: No such file or directory"}},
      {"no record for the shop", [](conf::AppConf& c) { c.ShopName = "Tavix"; }, {false, false, false, false},
       {"支付宝客户端创建失败missing alipay init parameter", "[missing wechat init parameter]",
        "支付宝客户端创建失败missing alipay init parameter", "[missing wechat init parameter]"}},
  };
  for (const auto& c : cases) {
    conf::AppConf cf = Conf();
    c.change(cf);
    testing::LogCapture logs;
    Registry p = NewPay(cf);
    std::vector<bool> built{p.AlipayClient(SINGLE) != nullptr, p.WechatClient(SINGLE) != nullptr,
                            p.AlipayClient(MULTI) != nullptr, p.WechatClient(MULTI) != nullptr};
    EXPECT_EQ(built, c.built) << c.what;
    EXPECT_EQ(logs.Messages("error"), c.errors) << c.what;
    const std::string all = logs.All();
    EXPECT_EQ(all.find(testing::PemBody(TestPki::Shared().app_key.private_pem).substr(0, 40)), std::string::npos);
    EXPECT_EQ(all.find(wechat_gw_.Config().api_v3_key), std::string::npos);
  }
}

}  // namespace
}  // namespace paysvc::pay
