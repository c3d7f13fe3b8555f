// The Alipay client against the loopback Alipay gateway: what it sends, what
// it accepts, and every error text callers see.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <thread>

#include "pay/alipay/build.hpp"
#include "pay/alipay/client.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/test_pki.hpp"

namespace paysvc::pay::alipay {
namespace {

using testing::AlipayGateway;
using testing::TestPki;

std::string ShanghaiNowByDate() {
  std::string s = testing::RunCommand("TZ=Asia/Shanghai date '+%Y-%m-%d %H:%M:%S'");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Certificate mode on a key set of the test's own, written to files.
Settings CertModeSettings(const TestPki& pki, const std::map<std::string, std::string>& files, const std::string& url) {
  Settings s;
  s.AppId = "2021000000000001";
  s.PrivateKey = testing::PemBody(pki.app_key.private_pem);
  s.AppCertPath = files.at("app_cert");
  s.AliPayRootCertPath = files.at("alipay_root_bundle");
  s.AliPayPublicCertPath = files.at("alipay_cert");
  s.GatewayUrl = url;
  return s;
}

class AlipayClientTest : public ::testing::Test {
 protected:
  AlipayClientTest()
      : dir_(std::filesystem::temp_directory_path() / testing::UniqueName("alipay-client")),
        files_(TestPki::Shared().WriteFiles(dir_.string())) {}
  ~AlipayClientTest() override { std::filesystem::remove_all(dir_); }

  Settings GoodSettings() const {
    Settings s;
    s.AppId = "2021000000000001";
    s.PrivateKey = testing::PemBody(TestPki::Shared().app_key.private_pem);
    s.IsProd = false;
    s.ReturnUrl = "https://shop.example/return";
    s.NotifyUrl = "https://pay.example/pay/single/alipay/callback";
    s.AppCertPath = files_.at("app_cert");
    s.AliPayRootCertPath = files_.at("alipay_root_bundle");
    s.AliPayPublicCertPath = files_.at("alipay_cert");
    s.GatewayUrl = gw_.Url();
    s.Http.timeout = std::chrono::milliseconds(5000);
    return s;
  }

  std::shared_ptr<const Client> NewGoodClient() const {
    auto c = NewClient(GoodSettings());
    if (!c) throw std::runtime_error("client not built");
    return c;
  }

  static BodyMap Precreate(const std::string& out_trade_no) {
    BodyMap bm;
    bm.Set("subject", "测试商品").Set("scene", "bar_code").Set("out_trade_no", out_trade_no);
    bm.Set("total_amount", 19.99).Set("timeout_express", "10m");
    return bm;
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> files_;
  AlipayGateway gw_;
};

// The requests the payer's device takes to Alipay are made without a call;
// they need the same business parameters, and a gateway address with a query
// of its own (a proxy's) keeps it.
TEST_F(AlipayClientTest, DeviceRequestsAreSignedWithoutACall) {
  auto settings = GoodSettings();
  settings.GatewayUrl = gw_.Url() + "?charset=utf-8";
  auto client = NewClient(settings);
  ASSERT_TRUE(client);
  BodyMap bm;
  bm.Set("subject", "测试商品").Set("out_trade_no", "mall_64b7f0c2a1d3e4f5a6b7c8d9").Set("total_amount", 19.99);
  bm.Set("product_code", "QUICK_WAP_WAY");
  auto url = client->PageExecute("alipay.trade.wap.pay", bm);
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(url->rfind(gw_.Url() + "?charset=utf-8&alipay_root_cert_sn=", 0), 0u) << *url;
  auto order = client->SdkExecute("alipay.trade.app.pay", bm);
  ASSERT_TRUE(order) << order.error().text;
  EXPECT_EQ(order->find("return_url"), std::string::npos);
  EXPECT_NE(url->find("return_url=https%3A%2F%2Fshop.example%2Freturn&"), std::string::npos);

  bm.Remove("subject").Remove("total_amount");
  auto missing = client->SdkExecute("alipay.trade.app.pay", bm);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "[missing required parameter], total_amount, subject");
  EXPECT_EQ(gw_.RequestCount(), 0u);
}

TEST_F(AlipayClientTest, PrecreateSendsSignedPublicParametersAndReadsTheVerifiedAnswer) {
  auto client = NewGoodClient();
  std::string before = ShanghaiNowByDate();
  auto res = client->TradePrecreate(Precreate("mall_64b7f0c2a1d3e4f5a6b7c8d9"));
  std::string after = ShanghaiNowByDate();
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->Code, "10000");
  EXPECT_EQ(res->Msg, "Success");
  EXPECT_EQ(res->OutTradeNo, "mall_64b7f0c2a1d3e4f5a6b7c8d9");
  EXPECT_EQ(res->QrCode, "https://qr.alipay.com/bax01_mall_64b7f0c2a1d3e4f5a6b7c8d9");
  EXPECT_EQ(res->Get("qr_code"), res->QrCode);

  auto in = gw_.Last();
  EXPECT_TRUE(in.signature_ok);
  EXPECT_EQ(in.content_type, "application/x-www-form-urlencoded;charset=utf-8");
  const std::map<std::string, std::string> want{
      {"app_id", "2021000000000001"},
      {"method", "alipay.trade.precreate"},
      {"format", "JSON"},
      {"charset", "utf-8"},
      {"sign_type", "RSA2"},
      {"version", "1.0"},
      {"app_cert_sn", gw_.ExpectedAppCertSn()},
      {"alipay_root_cert_sn", gw_.ExpectedRootCertSn()},
      {"return_url", "https://shop.example/return"},
      {"notify_url", "https://pay.example/pay/single/alipay/callback"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(in.params[k], v) << k;
  EXPECT_FALSE(in.params.contains("app_auth_token"));
  const std::string& ts = in.params["timestamp"];
  EXPECT_TRUE(ts >= before && ts <= after) << ts << " not within " << before << " .. " << after;
  EXPECT_EQ(in.biz.at("total_amount").as_double(), 19.99);
  EXPECT_EQ(in.biz.at("subject").as_string(), "测试商品");
  EXPECT_EQ(in.biz.at("timeout_express").as_string(), "10m");
}

TEST_F(AlipayClientTest, CloseRefundAndRefundQueryReadTheirAnswers) {
  auto client = NewGoodClient();
  BodyMap close;
  close.Set("out_trade_no", "mall_1");
  auto c = client->TradeClose(close);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->Code, "10000");
  EXPECT_EQ(c->OutTradeNo, "mall_1");
  EXPECT_EQ(gw_.Last().params["method"], "alipay.trade.close");

  BodyMap refund;
  refund.Set("out_trade_no", "mall_1").Set("refund_amount", 19.99).Set("refund_reason", "默认退款");
  refund.Set("out_request_no", "64b7f0c2a1d3e4f5a6b7c8d9");
  auto r = client->TradeRefund(refund);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Msg, "Success");
  EXPECT_EQ(r->RefundFee, "19.99");
  EXPECT_EQ(r->FundChange, "Y");

  BodyMap query;
  query.Set("out_trade_no", "mall_1").Set("out_request_no", "64b7f0c2a1d3e4f5a6b7c8d9");
  auto q = client->TradeFastPayRefundQuery(query);
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_EQ(q->RefundStatus, "REFUND_SUCCESS");
  EXPECT_EQ(q->OutRequestNo, "64b7f0c2a1d3e4f5a6b7c8d9");
  EXPECT_EQ(gw_.Last().params["method"], "alipay.trade.fastpay.refund.query");
  for (const auto& req : gw_.Requests()) EXPECT_TRUE(req.signature_ok);

  // Gateway-level refusals come under "error_response" and are business errors too.
  auto unknown = client->Call("alipay.trade.nonexistent", close);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text,
            R"({"code":"40002","msg":"Invalid Arguments","sub_code":"isv.invalid-method","sub_msg":"不存在的方法名"})");
}

TEST_F(AlipayClientTest, AppAuthTokenTravelsWithItsOwnCallOnly) {
  auto client = NewGoodClient();
  constexpr int kThreads = 6, kCalls = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        CallOptions opts;
        if (t % 2 == 0) opts.app_auth_token = "token-" + std::to_string(t);
        if (!client->TradePrecreate(Precreate("seller" + std::to_string(t) + "_" + std::to_string(i)), opts)) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  auto reqs = gw_.Requests();
  ASSERT_EQ(reqs.size(), static_cast<size_t>(kThreads * kCalls));
  for (auto& r : reqs) {
    std::string no = r.biz.at("out_trade_no").as_string().c_str();
    int t = std::stoi(no.substr(6, no.find('_') - 6));
    if (t % 2 == 0) {
      EXPECT_EQ(r.params["app_auth_token"], "token-" + std::to_string(t)) << no;
    } else {
      EXPECT_FALSE(r.params.contains("app_auth_token")) << no;
    }
  }
}

TEST_F(AlipayClientTest, RequiredParametersAreCheckedBeforeAnyCall) {
  auto client = NewGoodClient();
  BodyMap empty;
  BodyMap no_subject = Precreate("mall_1");
  no_subject.Set("subject", "");
  BodyMap only_amount;
  only_amount.Set("refund_amount", 1.0);
  BodyMap only_request_no;
  only_request_no.Set("out_request_no", "r1");
  struct Case {
    const char* what;
    std::function<utils::Error()> call;
    std::string want;
  } cases[] = {
      {"precreate, nothing", [&] { return client->TradePrecreate(empty).error(); },
       "[missing required parameter], out_trade_no, total_amount, subject"},
      {"precreate, empty subject", [&] { return client->TradePrecreate(no_subject).error(); },
       "[missing required parameter], subject"},
      {"close, no trade number", [&] { return client->TradeClose(empty).error(); },
       "out_trade_no and trade_no are not allowed to be null at the same time"},
      {"refund, nothing", [&] { return client->TradeRefund(empty).error(); }, "[missing required parameter], refund_amount"},
      {"refund, no trade number", [&] { return client->TradeRefund(only_amount).error(); },
       "out_trade_no and trade_no are not allowed to be null at the same time"},
      {"refund query, nothing", [&] { return client->TradeFastPayRefundQuery(empty).error(); },
       "[missing required parameter], out_request_no"},
      {"refund query, no trade number", [&] { return client->TradeFastPayRefundQuery(only_request_no).error(); },
       "out_trade_no and trade_no are not allowed to be null at the same time"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call().text, c.want) << c.what;
  EXPECT_EQ(gw_.RequestCount(), 0u);

  BodyMap by_trade_no;
  by_trade_no.Set("trade_no", "2024010122001400000000000001");
  EXPECT_TRUE(client->TradeClose(by_trade_no));
}

TEST_F(AlipayClientTest, FailedAnswersGiveTheirErrorTexts) {
  auto client = NewGoodClient();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string want;
    int code;
  } cases[] = {
      {"business error",
       [&] { gw_.SetBusinessError("40004", "Business Failed", "ACQ.TRADE_HAS_SUCCESS", "交易已被支付"); },
       R"({"code":"40004","msg":"Business Failed","sub_code":"ACQ.TRADE_HAS_SUCCESS","sub_msg":"交易已被支付"})",
       kErrBusiness},
      {"not JSON", [&] { gw_.SetRawBody("<html>busy</html>"); }, "[unmarshal error], bytes: <html>busy</html>", kErrUnmarshal},
      {"no response member", [&] { gw_.SetRawBody(R"({"other_response":{"code":"10000"},"sign":"x"})"); },
       R"([unmarshal error], bytes: {"other_response":{"code":"10000"},"sign":"x"})", kErrUnmarshal},
      {"code of the wrong type",
       [&] { gw_.SetRawBody(R"({"alipay_trade_precreate_response":{"code":10000},"sign":"x"})"); },
       R"([unmarshal error], bytes: {"alipay_trade_precreate_response":{"code":10000},"sign":"x"})", kErrUnmarshal},
      {"bad signature", [&] { gw_.SetBadSignature(true); }, "[verify signature error]: crypto/rsa: verification error",
       kErrVerifySign},
      {"no signature",
       [&] { gw_.SetRawBody(R"({"alipay_trade_precreate_response":{"code":"10000","msg":"Success"}})"); },
       "[verify signature error]: sign is empty", kErrVerifySign},
      {"signature not base64",
       [&] { gw_.SetRawBody(R"({"alipay_trade_precreate_response":{"code":"10000","msg":"Success"},"sign":"%%"})"); },
       "[verify signature error]: illegal base64 data at input byte 0", kErrVerifySign},
      {"HTTP 400", [&] { gw_.SetHttpError(400, R"({"error":"bad request"})"); }, "HTTP Request Error, StatusCode = 400",
       kErrHttpStatus},
  };
  for (const auto& c : cases) {
    gw_.Reset();
    c.arrange();
    auto r = client->TradePrecreate(Precreate("mall_1"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.want) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
  }
  gw_.Reset();
  gw_.SetBusinessError("40004", "Business Failed", "ACQ.TRADE_NOT_EXIST", "交易不存在");
  auto biz = client->TradeRefund(BodyMap().Set("out_trade_no", "mall_1").Set("refund_amount", 1.0));
  ASSERT_FALSE(biz);
  ASSERT_TRUE(AsBizError(biz.error()));
  EXPECT_EQ(AsBizError(biz.error())->SubMsg, "交易不存在");
}

TEST_F(AlipayClientTest, SlowGatewayEndsInTheTransportError) {
  auto client = NewGoodClient();
  gw_.SetDelay(std::chrono::milliseconds(3000));
  CallOptions opts;
  opts.timeout = std::chrono::milliseconds(300);
  auto r = client->TradePrecreate(Precreate("mall_1"), opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("POST \"" + gw_.Url() + "\": Timeout was reached")) << r.error().text;
}

TEST_F(AlipayClientTest, AnswerIsVerifiedOverTheMemberBytesAsSent) {
  auto client = NewGoodClient();
  // Spacing and escapes that a re-serialisation would change.
  gw_.SetRawMember("alipay.trade.precreate",
                   R"({ "code" : "10000", "msg":"Success",  "qr_code":"https:\/\/qr.alipay.com\/x?a=1&b=2", )"
                   R"("out_trade_no":"\u6d4b_1", "extra": {"n": 1.50} })");
  auto r = client->TradePrecreate(Precreate("mall_1"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->QrCode, "https://qr.alipay.com/x?a=1&b=2");
  EXPECT_EQ(r->OutTradeNo, "测_1");
  EXPECT_TRUE(r->Raw.starts_with(R"({ "code" : "10000")"));
}

TEST_F(AlipayClientTest, AcceptsAnAnswerSignedByTheOpensslCommandLine) {
  auto client = NewGoodClient();
  const std::string member = R"({"code":"10000","msg":"Success","trade_no":"2024","out_trade_no":"mall_9"})";
  auto key = (dir_ / "alipay.key").string();
  auto data = (dir_ / "member").string();
  std::ofstream(key) << TestPki::Shared().alipay_key.private_pem;
  std::ofstream(data, std::ios::binary) << member;
  std::string sign = testing::RunCommand("openssl dgst -sha256 -sign '" + key + "' '" + data + "' | openssl base64 -A");
  gw_.SetRawBody(R"({"alipay_trade_close_response":)" + member + R"(,"sign":")" + sign + R"("})");
  auto r = client->TradeClose(BodyMap().Set("out_trade_no", "mall_9"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->TradeNo, "2024");

  // The same signature over a member with one byte changed does not verify.
  std::string changed = member;
  changed[changed.find("2024")] = '3';
  gw_.SetRawBody(R"({"alipay_trade_close_response":)" + changed + R"(,"sign":")" + sign + R"("})");
  auto bad = client->TradeClose(BodyMap().Set("out_trade_no", "mall_9"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "[verify signature error]: crypto/rsa: verification error");
}

TEST_F(AlipayClientTest, GatewayRefusesARequestSignedWithAnotherKey) {
  Settings s = GoodSettings();
  s.PrivateKey = testing::PemBody(TestPki::Shared().merchant_key.private_pem);
  auto client = NewClient(s);
  ASSERT_TRUE(client);
  auto r = client->TradePrecreate(Precreate("mall_1"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(AsBizError(r.error()));
  EXPECT_EQ(AsBizError(r.error())->SubCode, "isv.invalid-signature");
  EXPECT_FALSE(gw_.Last().signature_ok);
}

TEST_F(AlipayClientTest, GatewayFollowsIsProdUnlessOverridden) {
  Settings s = GoodSettings();
  s.GatewayUrl.clear();
  s.IsProd = false;
  EXPECT_EQ(NewClient(s)->GatewayUrl(), "https://openapi-sandbox.dl.alipaydev.com/gateway.do");
  s.IsProd = true;
  EXPECT_EQ(NewClient(s)->GatewayUrl(), "https://openapi.alipay.com/gateway.do");
  s.GatewayUrl = "https://proxy.internal/gateway.do";
  EXPECT_EQ(NewClient(s)->GatewayUrl(), "https://proxy.internal/gateway.do");
}

TEST_F(AlipayClientTest, DebugOutputNeverShowsTheTokenOrTheKey) {
  testing::LogCapture logs;
  auto client = NewGoodClient();
  CallOptions opts;
  opts.app_auth_token = "202401BBsecretAuthToken42";
  ASSERT_TRUE(client->TradePrecreate(Precreate("mall_1"), opts));
  auto debug = logs.Messages("debug");
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_TRUE(debug[0].starts_with("Alipay_Request: ")) << debug[0];
  EXPECT_NE(debug[0].find("app_auth_token=***"), std::string::npos) << debug[0];
  EXPECT_TRUE(debug[1].starts_with("Alipay_Response: 200 > {")) << debug[1];
  const std::string all = logs.All();
  EXPECT_EQ(all.find("202401BBsecretAuthToken42"), std::string::npos);
  const std::string key_body = testing::PemBody(TestPki::Shared().app_key.private_pem);
  EXPECT_EQ(all.find(key_body.substr(64, 48)), std::string::npos);
  EXPECT_EQ(gw_.Last().params["app_auth_token"], "202401BBsecretAuthToken42");
}

TEST_F(AlipayClientTest, CreationFailuresAreLoggedAndLeaveTheClientAbsent) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> change;
    bool built;
    std::vector<std::string> error_prefixes;
  } cases[] = {
      {"all settings", [](Settings&) {}, true, {}},
      {"empty app id", [](Settings& s) { s.AppId.clear(); }, false, {"支付宝客户端创建失败missing alipay init parameter"}},
      {"empty private key", [](Settings& s) { s.PrivateKey.clear(); }, false,
       {"支付宝客户端创建失败missing alipay init parameter"}},
      {"unreadable private key", [](Settings& s) { s.PrivateKey = "bm90IGEga2V5"; }, false, {"支付宝客户端创建失败private key: "}},
      {"missing Alipay public certificate", [](Settings& s) { s.AliPayPublicCertPath = "/nonexistent/alipayCert.crt"; },
       false,
       {"自动验签错误open /nonexistent/alipayCert.crt: No such file or directory", "AutoVerifySign,err:",
        "证书导入错误open /nonexistent/alipayCert.crt: No such file or directory"}},
      {"missing root certificate", [](Settings& s) { s.AliPayRootCertPath = "/nonexistent/root.crt"; }, true,
       {"证书导入错误open /nonexistent/root.crt: No such file or directory"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    Settings s = GoodSettings();
    c.change(s);
    auto client = NewClient(s);
    EXPECT_EQ(client != nullptr, c.built) << c.what;
    auto errors = logs.Messages("error");
    ASSERT_EQ(errors.size(), c.error_prefixes.size()) << c.what << ": " << logs.All();
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_TRUE(errors[i].starts_with(c.error_prefixes[i])) << c.what << ": " << errors[i];
    if (s.PrivateKey.size() > 40) {
      EXPECT_EQ(logs.All().find(s.PrivateKey.substr(0, 40)), std::string::npos) << c.what;
    }
  }
}

TEST_F(AlipayClientTest, BuiltClientCarriesTheCertificateSerialNumbers) {
  auto client = NewGoodClient();
  EXPECT_EQ(client->AppCertSn(), gw_.ExpectedAppCertSn());
  EXPECT_EQ(client->AliPayRootCertSn(), gw_.ExpectedRootCertSn());
  EXPECT_EQ(client->AliPayPublicCertSn(), gw_.AlipayCertSn());
  EXPECT_TRUE(client->VerifiesAnswers());
}

// Plain public-key mode: the Alipay public key as text and no certificate
// path. No certificate SN travels, and answers verify with that key.
TEST_F(AlipayClientTest, PublicKeyModeSendsNoCertificateSnAndVerifiesWithTheKey) {
  AlipayGateway key_gw(AlipayGateway::Mode::kPublicKey);
  auto settings = [&](const std::string& key) {
    Settings s = GoodSettings();
    s.AppCertPath.clear();
    s.AliPayRootCertPath.clear();
    s.AliPayPublicCertPath.clear();
    s.AliPayPublicKey = key;
    s.GatewayUrl = key_gw.Url();
    return s;
  };
  const auto& pki = TestPki::Shared();
  struct Case {
    const char* what;
    std::string key;
  } cases[] = {
      {"the base64 body", testing::PemBody(pki.alipay_key.public_pem)},
      {"the body in lines", pki.alipay_key.public_pem.substr(pki.alipay_key.public_pem.find('\n') + 1,
                                                             pki.alipay_key.public_pem.find("-----END") -
                                                                 pki.alipay_key.public_pem.find('\n') - 1)},
      {"a whole PEM block", pki.alipay_key.public_pem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture logs;
    auto client = NewClient(settings(c.key));
    ASSERT_TRUE(client) << logs.All();
    EXPECT_TRUE(logs.Messages("error").empty()) << logs.All();
    EXPECT_TRUE(client->AppCertSn().empty());
    EXPECT_TRUE(client->AliPayRootCertSn().empty());
    auto res = client->TradePrecreate(Precreate("mall_64b7f0c2a1d3e4f5a6b7c8d9"));
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->QrCode.rfind("https://qr.alipay.com/bax0", 0), 0u) << res->QrCode;
    auto in = key_gw.Last();
    EXPECT_TRUE(in.signature_ok);
    EXPECT_EQ(in.params.count("app_cert_sn"), 0u);
    EXPECT_EQ(in.params.count("alipay_root_cert_sn"), 0u);
  }

  // Answers not signed by that key are refused: a bad signature, or the key of another party.
  auto client = NewClient(settings(testing::PemBody(pki.alipay_key.public_pem)));
  key_gw.SetBadSignature(true);
  auto bad = client->TradeClose(BodyMap().Set("out_trade_no", "mall_1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("[verify signature error]: ", 0), 0u) << bad.error().text;
  key_gw.Reset();
  auto other = NewClient(settings(testing::PemBody(pki.app_key.public_pem)));
  auto foreign = other->TradeClose(BodyMap().Set("out_trade_no", "mall_1"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text.rfind("[verify signature error]: ", 0), 0u) << foreign.error().text;

  // A key that does not load leaves the client absent.
  testing::LogCapture logs;
  EXPECT_EQ(NewClient(settings("bm90IGEga2V5")), nullptr);
  auto errors = logs.Messages("error");
  ASSERT_EQ(errors.size(), 1u) << logs.All();
  EXPECT_TRUE(errors[0].starts_with("AutoVerifySign,err:")) << errors[0];
}

// The key alone does not switch modes: with certificate paths beside it the
// client stays in certificate mode, as before.
TEST_F(AlipayClientTest, CertificateModeStaysTheDefault) {
  Settings s = GoodSettings();
  s.AliPayPublicKey = testing::PemBody(TestPki::Shared().app_key.public_pem);  // not Alipay's: must not be used
  auto client = NewClient(s);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->AppCertSn(), gw_.ExpectedAppCertSn());
  auto res = client->TradeClose(BodyMap().Set("out_trade_no", "mall_1"));
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(gw_.Last().params.at("alipay_root_cert_sn"), gw_.ExpectedRootCertSn());
}

// Certificates issued under a root whose name is not ASCII: the SNs the
// client sends are those the gateway derives with the openssl command line
// from the UTF-8 text of the issuer.
TEST(AlipayClientSn, IssuerBeyondAsciiGivesTheSnsTheGatewayExpects) {
  testing::TestPki pki = TestPki::Shared();
  testing::CertOptions root;
  root.subject = "/C=CN/O=支付宝（中国）网络技术有限公司/CN=支付宝根证书 R1";
  root.serial_decimal = "287248153452012939218337613580523911118";
  root.ca = true;
  pki.alipay_root_cert = testing::IssueCertificate(root, pki.alipay_root_key.private_pem, "", pki.alipay_root_key.private_pem);
  pki.alipay_root_bundle = pki.alipay_root_cert;
  testing::CertOptions leaf;
  leaf.subject = "/C=CN/O=测试商户有限公司/CN=2021000000000001";
  leaf.serial_decimal = "18446744073709551617";
  pki.app_cert = testing::IssueCertificate(leaf, pki.app_key.public_pem, pki.alipay_root_cert, pki.alipay_root_key.private_pem);
  leaf.subject = "/C=CN/O=Test Alipay/CN=2088000000000000";
  leaf.serial_decimal = "4294967297001";
  pki.alipay_cert =
      testing::IssueCertificate(leaf, pki.alipay_key.public_pem, pki.alipay_root_cert, pki.alipay_root_key.private_pem);
  AlipayGateway gw(pki);

  const auto dir = std::filesystem::temp_directory_path() / testing::UniqueName("alipay-utf8");
  const auto files = pki.WriteFiles(dir.string());
  Settings s = CertModeSettings(pki, files, gw.Url());
  auto client = NewClient(s);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->AppCertSn(), gw.ExpectedAppCertSn());
  EXPECT_EQ(client->AliPayRootCertSn(), gw.ExpectedRootCertSn());
  auto r = client->TradeClose(BodyMap().Set("out_trade_no", "mall_1"));
  EXPECT_TRUE(r) << r.error().text;
  std::filesystem::remove_all(dir);
}

TEST(AlipayClientTls, TalksToAnHttpsGatewayItTrusts) {
  const auto& pki = TestPki::Shared();
  AlipayGateway gw(pki, testing::GatewayTls{pki.tls_server_cert + pki.tls_ca_cert, pki.tls_server_key.private_pem});
  auto dir = std::filesystem::temp_directory_path() / testing::UniqueName("alipay-tls");
  auto files = pki.WriteFiles(dir.string());
  Settings s = CertModeSettings(pki, files, gw.Url());
  s.Http.ca_file = files.at("tls_ca_cert");
  auto client = NewClient(s);
  ASSERT_TRUE(client);
  ASSERT_TRUE(gw.Url().starts_with("https://"));
  auto r = client->TradeClose(BodyMap().Set("out_trade_no", "mall_1"));
  EXPECT_TRUE(r) << r.error().text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace paysvc::pay::alipay
