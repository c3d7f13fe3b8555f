// The WeChat Pay client against the loopback WeChat Pay gateway: signed
// requests, verified answers, the provider operations, failures, the
// platform certificate renewal and notification checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "pay/wechatpay/build.hpp"
#include "pay/wechatpay/client.hpp"
#include "pay/wechatpay/notify.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/test_pki.hpp"
#include "tools/gateways/wechat_gateway.hpp"
#include "utils/json.hpp"

namespace paysvc::pay::wechatpay {
namespace {

using paysvc::testing::TestPki;
using paysvc::testing::WechatGateway;
using namespace std::chrono_literals;

ClientConfig ConfigFor(const WechatGateway& gw) {
  ClientConfig c;
  c.MchId = gw.Config().mch_id;
  c.SerialNo = TestPki::Shared().merchant_serial;
  c.ApiV3Key = gw.Config().api_v3_key;
  c.PrivateKey = TestPki::Shared().merchant_key.private_pem;
  c.BaseUrl = gw.BaseUrl();
  c.RefreshPeriod = 1h;
  return c;
}

std::unique_ptr<Client> Started(ClientConfig c) {
  auto client = Client::New(std::move(c)).value();
  auto ok = client->AutoVerifySign();
  if (!ok) throw std::runtime_error(ok.error().text);
  return client;
}

BodyMap NativeBody() {
  BodyMap b;
  b["appid"] = "wxd678efh567hg6787";
  b["description"] = "Image形象店-深圳腾大-QQ公仔 & <b>";
  b["out_trade_no"] = "mall_64b7f0c2a1d3e4f5a6b7c8d9";
  b["time_expire"] = "2024-05-01T10:30:30+08:00";
  b["notify_url"] = "https://pay.example.com/pay/single/wechat/callback?a=1&b=2";
  b["amount"] = boost::json::object{{"total", 29}, {"currency", "CNY"}};
  return b;
}

class WechatClientTest : public ::testing::Test {
 protected:
  WechatGateway gw_;
  std::unique_ptr<Client> client_ = Started(ConfigFor(gw_));
};

TEST_F(WechatClientTest, NativeOrderIsSignedFilledInAndVerified) {
  auto answer = client_->TransactionNative(NativeBody());
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(answer->Code, 0);
  EXPECT_EQ(utils::GetString(answer->Response, "code_url").value(),
            "weixin://wxpay/bizpayurl?pr=mall_64b7f0c2a1d3e4f5a6b7c8d9");
  EXPECT_EQ(answer->Sign.HeaderSerial, TestPki::Shared().platform_serial);
  EXPECT_FALSE(answer->RequestId.empty());

  // Members in the order set, the merchant id appended, nothing HTML-escaped.
  EXPECT_EQ(gw_.LastRequest("/v3/pay/transactions/native").body,
            R"({"appid":"wxd678efh567hg6787","description":"Image形象店-深圳腾大-QQ公仔 & <b>",)"
            R"("out_trade_no":"mall_64b7f0c2a1d3e4f5a6b7c8d9","time_expire":"2024-05-01T10:30:30+08:00",)"
            R"("notify_url":"https://pay.example.com/pay/single/wechat/callback?a=1&b=2",)"
            R"("amount":{"total":29,"currency":"CNY"},"mchid":"1900000001"})");
  EXPECT_EQ(gw_.RefusedSignatures(), 0u);
}

TEST_F(WechatClientTest, EveryOperationReachesItsPathWithItsSuccessStatus) {
  BodyMap refund;
  refund["out_trade_no"] = "mall_64b7f0c2a1d3e4f5a6b7c8d9";
  refund["out_refund_no"] = "64b7f0c2a1d3e4f5a6b7c8da";
  refund["reason"] = "默认退款";
  refund["notify_url"] = "https://pay.example.com/n";
  refund["amount"] = boost::json::object{{"total", 100}, {"currency", "CNY"}, {"refund", 50}};
  refund["goods_detail"] = boost::json::array{boost::json::object{{"merchant_goods_id", "g"}, {"unit_price", nullptr}}};

  BodyMap partner = NativeBody();
  partner.erase("appid");
  partner["sp_appid"] = "wx8888888888888888";
  partner["sub_mchid"] = "1900000109";
  BodyMap h5 = partner;
  h5["scene_info"] = boost::json::object{{"payer_client_ip", "127.0.0.1"},
                                         {"h5_info", boost::json::object{{"type", "iOS"}}}};
  BodyMap partner_close{{"sub_mchid", "1900000109"}};
  BodyMap jsapi = NativeBody();
  jsapi["payer"] = boost::json::object{{"openid", "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o"}};
  BodyMap direct_h5 = NativeBody();
  direct_h5["scene_info"] = h5.at("scene_info");
  BodyMap partner_jsapi = partner;
  partner_jsapi["payer"] = boost::json::object{{"sp_openid", "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o"}};
  const char* kPrepayId = "wxmall_64b7f0c2a1d3e4f5a6b7c8d9";
  const char* kH5Url =
      "https://wx.tenpay.com/cgi-bin/mmpayweb-bin/checkmweb?prepay_id=wxmall_64b7f0c2a1d3e4f5a6b7c8d9&package=1";

  struct Case {
    const char* name;
    std::function<utils::Result<Answer>()> call;
    const char* target;
    const char* body;  // nullptr: not checked
    const char* member;
    const char* value;
  } cases[] = {
      {"close", [&] { return client_->TransactionCloseOrder("mall_64b7f0c2a1d3e4f5a6b7c8d9"); },
       "/v3/pay/transactions/out-trade-no/mall_64b7f0c2a1d3e4f5a6b7c8d9/close", R"({"mchid":"1900000001"})", nullptr,
       nullptr},
      {"close escapes the trade number", [&] { return client_->TransactionCloseOrder("a/../b?x=1"); },
       "/v3/pay/transactions/out-trade-no/a%2F..%2Fb%3Fx%3D1/close", nullptr, nullptr, nullptr},
      {"refund", [&] { return client_->Refund(refund); }, "/v3/refund/domestic/refunds", nullptr, "status",
       "PROCESSING"},
      {"refund query", [&] { return client_->RefundQuery("64b7f0c2a1d3e4f5a6b7c8da"); },
       "/v3/refund/domestic/refunds/64b7f0c2a1d3e4f5a6b7c8da", "", "status", "SUCCESS"},
      {"refund query with sub_mchid",
       [&] { return client_->RefundQuery("64b7f0c2a1d3e4f5a6b7c8da", {{"sub_mchid", "1900000109"}}); },
       "/v3/refund/domestic/refunds/64b7f0c2a1d3e4f5a6b7c8da?sub_mchid=1900000109", "", "status", "SUCCESS"},
      {"partner native", [&] { return client_->PartnerTransactionNative(partner); },
       "/v3/pay/partner/transactions/native", nullptr, "code_url",
       "weixin://wxpay/bizpayurl?pr=mall_64b7f0c2a1d3e4f5a6b7c8d9"},
      {"partner h5", [&] { return client_->PartnerTransactionH5(h5); }, "/v3/pay/partner/transactions/h5", nullptr,
       "h5_url", kH5Url},
      {"jsapi", [&] { return client_->TransactionJsapi(jsapi); }, "/v3/pay/transactions/jsapi", nullptr, "prepay_id",
       kPrepayId},
      {"app", [&] { return client_->TransactionApp(NativeBody()); }, "/v3/pay/transactions/app", nullptr, "prepay_id",
       kPrepayId},
      {"h5", [&] { return client_->TransactionH5(direct_h5); }, "/v3/pay/transactions/h5", nullptr, "h5_url", kH5Url},
      {"partner jsapi", [&] { return client_->PartnerTransactionJsapi(partner_jsapi); },
       "/v3/pay/partner/transactions/jsapi", nullptr, "prepay_id", kPrepayId},
      {"partner app", [&] { return client_->PartnerTransactionApp(partner); }, "/v3/pay/partner/transactions/app",
       nullptr, "prepay_id", kPrepayId},
      {"partner close",
       [&] { return client_->PartnerCloseOrder("mall_64b7f0c2a1d3e4f5a6b7c8d9", partner_close); },
       "/v3/pay/partner/transactions/out-trade-no/mall_64b7f0c2a1d3e4f5a6b7c8d9/close",
       R"({"sub_mchid":"1900000109","sp_mchid":"1900000001"})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto answer = c.call();
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().text;
    EXPECT_EQ(answer->Code, 0) << c.name << ": " << answer->Error;
    const auto last = gw_.Requests().back();
    EXPECT_EQ(last.target, c.target) << c.name;
    if (c.body != nullptr) {
      EXPECT_EQ(last.body, c.body) << c.name;
    }
    if (c.member != nullptr) {
      EXPECT_EQ(utils::GetString(answer->Response, c.member).value().value_or(""), c.value) << c.name;
    }
  }
  // The partner payments carry sp_mchid filled in, never a mchid; the direct ones mchid.
  for (const char* path : {"/v3/pay/partner/transactions/native", "/v3/pay/partner/transactions/jsapi",
                           "/v3/pay/partner/transactions/app"}) {
    auto sent = gw_.LastRequest(path).json.as_object();
    EXPECT_EQ(sent.at("sp_mchid").as_string(), "1900000001") << path;
    EXPECT_FALSE(sent.contains("mchid")) << path;
  }
  for (const char* path : {"/v3/pay/transactions/jsapi", "/v3/pay/transactions/app", "/v3/pay/transactions/h5"}) {
    EXPECT_EQ(gw_.LastRequest(path).json.at("mchid").as_string(), "1900000001") << path;
  }
  // The refund's null unit price travels as JSON null.
  EXPECT_NE(gw_.LastRequest("/v3/refund/domestic/refunds").body.find(R"("unit_price":null)"), std::string::npos);
  EXPECT_EQ(gw_.RefusedSignatures(), 0u);
}

TEST_F(WechatClientTest, OtherStatusesGiveStatusAndRawBodyWithoutError) {
  const std::string refusal = R"({"code":"PARAM_ERROR","message":"参数错误","detail":{"field":"/amount/total"}})";
  gw_.SetAnswer("POST", "/v3/pay/transactions/native", 400, refusal);
  auto native = client_->TransactionNative(NativeBody());
  ASSERT_TRUE(native.has_value()) << native.error().text;
  EXPECT_EQ(native->Code, 400);
  EXPECT_EQ(native->Error, refusal);

  gw_.SetBusinessError("POST", "/v3/refund/domestic/refunds", 403, "NOT_ENOUGH", "基本账户余额不足，请充值后重新发起");
  auto refund = client_->Refund(BodyMap{{"out_refund_no", "r"}});
  ASSERT_TRUE(refund.has_value());
  EXPECT_EQ(refund->Code, 403);
  EXPECT_EQ(refund->Error, R"({"code":"NOT_ENOUGH","message":"基本账户余额不足，请充值后重新发起"})");

  // 200 is not the success status of a close.
  gw_.SetAnswer("POST", "/v3/pay/transactions/out-trade-no/x/close", 200, R"({"ok":true})");
  auto close = client_->TransactionCloseOrder("x");
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->Code, 200);
  EXPECT_EQ(close->Error, R"({"ok":true})");

  gw_.ClearAnswers();
  auto unknown = client_->RefundQuery("never-refunded");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->Code, 404);
  EXPECT_EQ(unknown->Error, R"({"code":"RESOURCE_NOT_EXISTS","message":"退款单不存在"})");
}

TEST_F(WechatClientTest, AnswersThatDoNotVerifyAreErrors) {
  const std::string platform = TestPki::Shared().platform_serial;
  struct Case {
    WechatGateway::Fault fault;
    std::string error_prefix;
  } cases[] = {
      {WechatGateway::Fault::kBadSignature,
       "[verify signature error]: signature does not match (serial number " + platform + ")"},
      {WechatGateway::Fault::kExpiredTimestamp, "[verify signature error]: Wechatpay-Timestamp "},
      {WechatGateway::Fault::kUnknownSerial,
       "[verify signature error]: no platform certificate with serial number 0000DEADBEEF0000"},
      {WechatGateway::Fault::kSignTestProbe, "[verify signature error]: Wechatpay-Signature is a signature test probe"},
  };
  for (const auto& c : cases) {
    gw_.SetFault(c.fault);
    auto native = client_->TransactionNative(NativeBody());
    ASSERT_FALSE(native.has_value()) << c.error_prefix;
    EXPECT_TRUE(native.error().text.starts_with(c.error_prefix)) << native.error().text;
    // A 204 without a body is checked the same way.
    auto close = client_->TransactionCloseOrder("mall_1");
    ASSERT_FALSE(close.has_value()) << c.error_prefix;
    EXPECT_TRUE(close.error().text.starts_with(c.error_prefix)) << close.error().text;
  }
  gw_.SetFault(WechatGateway::Fault::kExpiredTimestamp);
  auto expired = client_->TransactionNative(NativeBody());
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().text.ends_with(" is more than 5 minutes from now")) << expired.error().text;
}

TEST_F(WechatClientTest, UndecodableAnswerIsAnUnmarshalError) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"<html>busy</html>", "[unmarshal error]: "},
      {"[1,2]", "[unmarshal error]: cannot unmarshal array into an object, bytes: [1,2]"},
  };
  for (const auto& c : cases) {
    gw_.SetAnswer("POST", "/v3/pay/transactions/native", 200, c.body);
    auto r = client_->TransactionNative(NativeBody());
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
    EXPECT_TRUE(r.error().text.ends_with(std::string(", bytes: ") + c.body)) << r.error().text;
  }
}

TEST_F(WechatClientTest, RequestSignedWithAnotherKeyIsRefusedByTheGateway) {
  auto config = ConfigFor(gw_);
  config.PrivateKey = TestPki::Shared().app_key.private_pem;
  auto stranger = Client::New(std::move(config)).value();
  auto r = stranger->AutoVerifySign();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("download platform certificates: HTTP 401: {\"code\":\"SIGN_ERROR\""))
      << r.error().text;
  EXPECT_EQ(gw_.RefusedSignatures(), 1u);
}

TEST_F(WechatClientTest, SlowAnswerEndsAtTheCallersTimeOut) {
  gw_.SetDelay(2s);
  const auto start = std::chrono::steady_clock::now();
  auto r = client_->TransactionNative(NativeBody(), CallOptions{.Timeout = 200ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // The transport's own text: method and address first.
  EXPECT_TRUE(r.error().text.starts_with("POST \"" + gw_.BaseUrl() + "/v3/pay/transactions/native\": "))
      << r.error().text;
}

utils::Result<NotifyRequest> Parse(const WechatGateway::Notification& n) {
  auto header = [&](std::string_view name) {
    for (const auto& [k, v] : n.headers)
      if (k == name) return v;
    return std::string();
  };
  return ParseNotifyRequest(n.body, header("Wechatpay-Timestamp"), header("Wechatpay-Nonce"),
                            header("Wechatpay-Signature"), header("Wechatpay-Serial"),
                            header("Wechatpay-Signature-Type"));
}

using Deviation = WechatGateway::Deviation;
Deviation With(const std::function<void(Deviation&)>& change) {
  Deviation d;
  change(d);
  return d;
}

// A call answered and checked within one wall-clock second. The gateway's
// stamp and the client's check each read the clock in whole seconds, so a
// call across a second boundary finds its answer a second younger than
// stamped, and an answer stamped 300 s ahead inside the window.
utils::Result<Answer> WithinOneSecond(const std::function<utils::Result<Answer>()>& call) {
  const auto second = [] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  };
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto before = second();
    auto r = call();
    if (second() == before) return r;
  }
  throw std::runtime_error("no call was answered and checked within one second in 20 attempts");
}

// The provider's verifier rules on answers; the same rules hold for
// notifications (the notification route's tests) and certificate downloads.
TEST_F(WechatClientTest, AnswersUnderTheProvidersVerifierRules) {
  struct Case {
    const char* name;
    Deviation deviation;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"290 s old", With([](Deviation& d) { d.age = 290s; }), nullptr},
      {"290 s ahead", With([](Deviation& d) { d.age = -290s; }), nullptr},
      {"300 s old", With([](Deviation& d) { d.age = 300s; }), " is more than 5 minutes from now"},
      {"300 s ahead", With([](Deviation& d) { d.age = -300s; }), " is more than 5 minutes from now"},
      {"the 64-bit minimum", With([](Deviation& d) { d.timestamp = "-9223372036854775808"; }),
       " is more than 5 minutes from now"},
      {"signature type named", With([](Deviation& d) { d.signature_type = "WECHATPAY2-SHA256-RSA2048"; }), nullptr},
      {"another signature type", With([](Deviation& d) { d.signature_type = "WECHATPAY2-SM2-WITH-SM3"; }),
       "unsupported Wechatpay-Signature-Type \"WECHATPAY2-SM2-WITH-SM3\""},
      {"an empty signature type counts as none", With([](Deviation& d) { d.signature_type = ""; }), nullptr},
  };
  for (const auto& c : cases) {
    gw_.SetDeviation(c.deviation);
    auto native = WithinOneSecond([&] { return client_->TransactionNative(NativeBody()); });
    auto close = WithinOneSecond([&] { return client_->TransactionCloseOrder("mall_1"); });
    gw_.SetDeviation({});
    for (const auto* r : {&native, &close}) {
      if (c.error == nullptr) {
        EXPECT_TRUE(r->has_value()) << c.name << ": " << r->error().text;
      } else {
        ASSERT_FALSE(r->has_value()) << c.name;
        EXPECT_TRUE(r->error().text.starts_with("[verify signature error]: ")) << r->error().text;
        EXPECT_NE(r->error().text.find(c.error), std::string::npos) << c.name << ": " << r->error().text;
      }
    }
  }
}

TEST_F(WechatClientTest, NotificationVerifiesAndDecrypts) {
  const std::string resource = WechatGateway::TransactionResource("1900000001", "mall_64b7", "SUCCESS");
  auto n = Parse(gw_.MakeNotification(resource)).value();
  EXPECT_EQ(n.EventType, "TRANSACTION.SUCCESS");
  ASSERT_TRUE(n.Resource.has_value());
  EXPECT_EQ(n.Resource->AssociatedData, "transaction");
  ASSERT_TRUE(client_->VerifySign(n.Sign).has_value());
  auto plain = DecryptNotifyResource(gw_.Config().api_v3_key, *n.Resource);
  ASSERT_TRUE(plain.has_value()) << plain.error().text;
  EXPECT_EQ(*plain, resource);
  EXPECT_EQ(client_->DecryptResource(n.Resource->Nonce, n.Resource->AssociatedData, n.Resource->Ciphertext).value(),
            resource);

  auto changed = n.Sign;
  changed.SignBody += " ";
  EXPECT_FALSE(client_->VerifySign(changed).has_value());

  auto foreign = Parse(gw_.MakeNotification(resource, "TRANSACTION.SUCCESS", "ffffffffffffffffffffffffffffffff"));
  ASSERT_TRUE(foreign.has_value());
  EXPECT_TRUE(client_->VerifySign(foreign->Sign).has_value());
  auto fplain = DecryptNotifyResource(gw_.Config().api_v3_key, *foreign->Resource);
  ASSERT_FALSE(fplain.has_value());
  EXPECT_EQ(fplain.error().text, "cipher: message authentication failed");

  gw_.SetFault(WechatGateway::Fault::kSignTestProbe);
  auto probe = Parse(gw_.MakeNotification(resource)).value();
  auto r = client_->VerifySign(probe.Sign);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Wechatpay-Signature is a signature test probe");
}

TEST_F(WechatClientTest, DebugOutputShowsCallsButNoSecret) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto config = ConfigFor(gw_);
  config.DebugLog = [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  };
  auto client = Started(config);
  ASSERT_TRUE(client->TransactionNative(NativeBody()).has_value());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "wechatpay request: GET " + gw_.BaseUrl() + "/v3/certificates body: ");
  EXPECT_TRUE(lines[2].starts_with("wechatpay request: POST " + gw_.BaseUrl() + "/v3/pay/transactions/native body: {"))
      << lines[2];
  EXPECT_TRUE(lines[3].starts_with("wechatpay answer: status 200 body: {\"code_url\":")) << lines[3];
  const std::string key_body = paysvc::testing::PemBody(TestPki::Shared().merchant_key.private_pem);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(config.ApiV3Key), std::string::npos) << l;
    EXPECT_EQ(l.find(key_body.substr(0, 40)), std::string::npos) << l;
    EXPECT_EQ(l.find("Authorization"), std::string::npos) << l;
  }
}

TEST(WechatClientStart, FirstDownloadFailures) {
  WechatGateway gw;
  {
    auto c = Client::New(ConfigFor(gw)).value();
    auto r = c->TransactionNative(NativeBody());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "[verify signature error]: no platform certificates loaded");
  }
  struct Case {
    const char* name;
    std::function<void(WechatGateway&, ClientConfig&)> setup;
    const char* error_prefix;
  } cases[] = {
      {"provider refuses",
       [](WechatGateway& g, ClientConfig&) {
         g.SetBusinessError("GET", "/v3/certificates", 500, "SYSTEM_ERROR", "系统错误");
       },
       "download platform certificates: HTTP 500: {\"code\":\"SYSTEM_ERROR\",\"message\":\"系统错误\"}"},
      {"other api v3 key", [](WechatGateway&, ClientConfig& c) { c.ApiV3Key = "ffffffffffffffffffffffffffffffff"; },
       "download platform certificates: platform certificate: cipher: message authentication failed"},
      {"answer not signed by its certificates",
       [](WechatGateway& g, ClientConfig&) { g.SetFault(WechatGateway::Fault::kBadSignature); },
       "download platform certificates: [verify signature error]: signature does not match"},
      {"nothing listens", [](WechatGateway&, ClientConfig& c) { c.BaseUrl = "http://127.0.0.1:1"; },
       "GET \"http://127.0.0.1:1/v3/certificates\": "},
  };
  for (const auto& c : cases) {
    WechatGateway g;
    ClientConfig config = ConfigFor(g);
    c.setup(g, config);
    auto client = Client::New(config).value();
    auto r = client->AutoVerifySign();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.error_prefix)) << c.name << ": " << r.error().text;
    EXPECT_EQ(client->Certificates(), nullptr) << c.name;
  }
}

TEST(WechatClientStart, CertificateDownloadsUnderTheProvidersRules) {
  struct Case {
    const char* name;
    Deviation deviation;
    const char* error_prefix;
  } cases[] = {
      {"answer 300 s old", With([](Deviation& d) { d.age = 300s; }),
       "download platform certificates: [verify signature error]: Wechatpay-Timestamp "},
      {"another signature type", With([](Deviation& d) { d.signature_type = "WECHATPAY2-SM2-WITH-SM3"; }),
       "download platform certificates: [verify signature error]: unsupported Wechatpay-Signature-Type"},
      {"empty algorithm", With([](Deviation& d) { d.algorithm = ""; }),
       "download platform certificates: platform certificate: missing \"algorithm\""},
      {"nonce of 16 bytes", With([](Deviation& d) { d.nonce_size = 16; }),
       "download platform certificates: platform certificate: aes-256-gcm: the nonce must be 12 bytes"},
      {"effective in 1600", With([](Deviation& d) { d.effective_time = "1600-01-01T00:00:00+08:00"; }),
       "download platform certificates: platform certificate: RFC 3339 time \"1600-01-01T00:00:00+08:00\" is out of range"},
      {"effective in 2300", With([](Deviation& d) { d.effective_time = "2300-01-01T00:00:00+08:00"; }),
       "download platform certificates: platform certificate: RFC 3339 time \"2300-01-01T00:00:00+08:00\" is out of range"},
      {"expiring in 9999", With([](Deviation& d) { d.expire_time = "9999-12-31T23:59:59+08:00"; }),
       "download platform certificates: platform certificate: RFC 3339 time \"9999-12-31T23:59:59+08:00\" is out of range"},
  };
  for (const auto& c : cases) {
    WechatGateway g;
    g.SetDeviation(c.deviation);
    auto client = Client::New(ConfigFor(g)).value();
    auto r = client->AutoVerifySign();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.error_prefix)) << c.name << ": " << r.error().text;
    EXPECT_EQ(client->Certificates(), nullptr) << c.name;
  }
}

// Platform public-key mode, alone and beside the certificates (a merchant in
// migration): the id travels in Wechatpay-Serial and picks the key.
TEST(WechatClientPublicKey, VerifiesWithTheKeyTheSerialNames) {
  const auto& pki = TestPki::Shared();
  struct Case {
    const char* name;
    bool certificates;  // the gateway serves them and the client takes them too
  } cases[] = {{"public key only", false}, {"public key and certificates", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gcfg = paysvc::testing::DefaultWechatGatewayConfig();
    gcfg.public_key_id = pki.wechat_public_key_id;
    gcfg.serve_certificates = c.certificates;
    WechatGateway gw(gcfg);
    auto config = ConfigFor(gw);
    config.PublicKeyId = pki.wechat_public_key_id;
    config.PublicKey = pki.wechat_public_key.public_pem;
    config.WithPlatformCertificates = c.certificates;
    auto client = Started(config);
    EXPECT_EQ(gw.CertificateDownloads(), c.certificates ? 1u : 0u);
    EXPECT_EQ(client->Certificates() != nullptr, c.certificates);

    auto r = client->TransactionNative(NativeBody());
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->Sign.HeaderSerial, pki.wechat_public_key_id);
    EXPECT_EQ(gw.LastRequest("/v3/pay/transactions/native").wechatpay_serial, pki.wechat_public_key_id);
    EXPECT_EQ(gw.RefusedSignatures(), 0u);
    auto n = Parse(gw.MakeNotification(WechatGateway::TransactionResource("1900000001", "mall_1", "SUCCESS")));
    EXPECT_TRUE(client->VerifySign(n.value().Sign).has_value());

    // Signed with a platform certificate: verifies only where the certificates are taken.
    gw.SignWith(pki.platform_serial);
    auto by_cert = client->TransactionNative(NativeBody());
    if (c.certificates) {
      EXPECT_TRUE(by_cert.has_value()) << by_cert.error().text;
    } else {
      ASSERT_FALSE(by_cert.has_value());
      EXPECT_EQ(by_cert.error().text,
                "[verify signature error]: no platform public key with serial number " + pki.platform_serial);
    }
    gw.SetFault(WechatGateway::Fault::kUnknownSerial);
    auto unknown = client->TransactionNative(NativeBody());
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text, std::string("[verify signature error]: ") +
                                        (c.certificates ? "no platform certificate or public key" : "no platform public key") +
                                        " with serial number 0000DEADBEEF0000");
  }

  // A client in certificate mode names no key, which the gateway in public-key mode refuses.
  auto gcfg = paysvc::testing::DefaultWechatGatewayConfig();
  gcfg.public_key_id = pki.wechat_public_key_id;
  WechatGateway gw(gcfg);
  auto r = Client::New(ConfigFor(gw)).value()->AutoVerifySign();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("download platform certificates: HTTP 401: ")) << r.error().text;
}

TEST(WechatClientStart, KeepsEveryServedCertificateAndKnowsTheNewest) {
  WechatGateway gw;
  auto client = Started(ConfigFor(gw));
  auto certs = client->Certificates();
  ASSERT_NE(certs, nullptr);
  EXPECT_EQ(certs->size(), 2u);
  EXPECT_EQ(certs->Newest().SerialNo, TestPki::Shared().platform_serial);
  EXPECT_EQ(certs->Find(TestPki::Shared().platform_old_serial)->Pem, TestPki::Shared().platform_old_cert);
  // Answers signed by the older certificate still verify.
  gw.SignWith(TestPki::Shared().platform_old_serial);
  auto r = client->TransactionNative(NativeBody());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->Sign.HeaderSerial, TestPki::Shared().platform_old_serial);
}

TEST(WechatClientTls, VerifiesTheGatewayCertificate) {
  auto config = paysvc::testing::DefaultWechatGatewayConfig();
  config.tls = true;
  WechatGateway gw(config);
  ASSERT_TRUE(gw.BaseUrl().starts_with("https://"));

  auto trusted = ConfigFor(gw);
  trusted.Http.ca_file = gw.CaFile();
  auto client = Started(trusted);
  auto r = client->TransactionNative(NativeBody());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->Code, 0);

  // Without the test CA the system's trust store refuses the gateway.
  auto untrusted = Client::New(ConfigFor(gw)).value();
  auto refused = untrusted->AutoVerifySign();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text.starts_with("GET \"" + gw.BaseUrl() + "/v3/certificates\": ")) << refused.error().text;
}

// The provider publishes a new certificate before it signs with it and
// withdraws the old one afterwards; calls in flight must never notice.
TEST(WechatClientRenewal, NewCertificateReplacesTheOldWhileCallsContinue) {
  WechatGateway gw;
  auto config = ConfigFor(gw);
  config.RefreshPeriod = 100ms;
  std::mutex mu;
  std::vector<std::string> renewal_errors;
  config.ErrorLog = [&](const std::string& e) {
    std::lock_guard lock(mu);
    renewal_errors.push_back(e);
  };
  auto client = Started(config);
  const std::string first = TestPki::Shared().platform_serial;

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::atomic<int> signed_by_new{0};
  std::vector<std::string> failures;
  std::string fresh;
  std::mutex fresh_mu;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!stop) {
        auto r = client->TransactionNative(NativeBody());
        if (!r || r->Code != 0) {
          std::lock_guard lock(mu);
          failures.push_back(r ? r->Error : r.error().text);
          continue;
        }
        ++ok;
        std::lock_guard lock(fresh_mu);
        if (!fresh.empty() && r->Sign.HeaderSerial == fresh) ++signed_by_new;
      }
    });
  }
  auto wait_until = [&](auto pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return pred();
  };

  const std::string added = gw.AddPlatformCertificate();
  {
    std::lock_guard lock(fresh_mu);
    fresh = added;
  }
  ASSERT_TRUE(wait_until([&] { return client->Certificates()->Find(added) != nullptr; }));
  EXPECT_EQ(client->Certificates()->Newest().SerialNo, added);
  gw.SignWith(added);
  gw.RetirePlatformCertificate(first);
  gw.RetirePlatformCertificate(TestPki::Shared().platform_old_serial);
  ASSERT_TRUE(wait_until([&] { return client->Certificates()->Find(first) == nullptr; }));
  ASSERT_TRUE(wait_until([&] { return signed_by_new.load() > 20; }));
  stop = true;
  for (auto& t : callers) t.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failed calls, first: " << failures.front();
  EXPECT_GT(ok.load(), 20);
  EXPECT_EQ(client->Certificates()->size(), 1u);
  EXPECT_GE(gw.CertificateDownloads(), 3u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(renewal_errors.empty()) << renewal_errors.front();
}

TEST(WechatClientRenewal, FailedRenewalKeepsTheCertificatesAndIsReported) {
  WechatGateway gw;
  auto config = ConfigFor(gw);
  config.RefreshPeriod = 50ms;
  std::mutex mu;
  std::vector<std::string> errors;
  config.ErrorLog = [&](const std::string& e) {
    std::lock_guard lock(mu);
    errors.push_back(e);
  };
  auto client = Started(config);
  gw.SetBusinessError("GET", "/v3/certificates", 500, "SYSTEM_ERROR", "系统错误");
  auto reported = [&] {
    std::lock_guard lock(mu);
    return !errors.empty();
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!reported() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(reported());
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(errors.front().starts_with("wechatpay platform certificate renewal failed: download platform "
                                           "certificates: HTTP 500"))
        << errors.front();
  }
  ASSERT_NE(client->Certificates(), nullptr);
  EXPECT_NE(client->Certificates()->Find(TestPki::Shared().platform_serial), nullptr);
  gw.ClearAnswers();
  auto r = client->TransactionNative(NativeBody());
  EXPECT_TRUE(r.has_value()) << r.error().text;
}

TEST(WechatClientBuild, FailuresAreLoggedAndLeaveTheClientAbsent) {
  WechatGateway gw;
  const auto files = TestPki::Shared().WriteFiles(
      (std::filesystem::temp_directory_path() / paysvc::testing::UniqueName("wechat-build")).string());
  auto settings = [&] {
    Settings s;
    s.MchId = gw.Config().mch_id;
    s.SerialNo = TestPki::Shared().merchant_serial;
    s.ApiV3Key = gw.Config().api_v3_key;
    s.PrivateKey = files.at("merchant_key");
    s.BaseUrl = gw.BaseUrl();
    return s;
  };
  struct Case {
    const char* what;
    std::function<void(Settings&)> change;
    const char* error;  // the one error line's message prefix; nullptr: the client is built
  } cases[] = {
      {"ready", [](Settings&) {}, nullptr},
      {"missing key file", [](Settings& s) { s.PrivateKey = "/nonexistent/apiclient_key.pem"; },
       "[missing wechat init parameter]"},
      {"empty merchant id", [](Settings& s) { s.MchId.clear(); }, "[missing wechat init parameter]"},
      {"empty api v3 key", [](Settings& s) { s.ApiV3Key.clear(); }, "[missing wechat init parameter]"},
      {"first download fails", [](Settings& s) { s.BaseUrl = "http://127.0.0.1:1"; },
       "[GET \"http://127.0.0.1:1/v3/certificates\": "},
      // Public-key mode: both settings or neither, and a key that loads.
      {"public key id without its file", [](Settings& s) { s.PublicKeyId = "PUB_KEY_ID_01"; },
       "[missing wechat init parameter]"},
      {"public key file without its id", [&](Settings& s) { s.PublicKeyPath = files.at("wechat_public_key"); },
       "[missing wechat init parameter]"},
      {"public key file unreadable",
       [](Settings& s) {
         s.PublicKeyId = "PUB_KEY_ID_01";
         s.PublicKeyPath = "/nonexistent/pub_key.pem";
       },
       "[missing wechat init parameter]"},
      {"public key file holds no key",
       [&](Settings& s) {
         s.PublicKeyId = "PUB_KEY_ID_01";
         s.PublicKeyPath = files.at("merchant_key");
       },
       "[wechat pay public key: "},
  };
  for (const auto& c : cases) {
    Settings s = settings();
    c.change(s);
    paysvc::testing::LogCapture logs;
    auto client = NewClient(s);
    auto errors = logs.Messages("error");
    if (c.error == nullptr) {
      ASSERT_NE(client, nullptr) << c.what << ": " << logs.All();
      EXPECT_TRUE(errors.empty()) << c.what << ": " << logs.All();
      EXPECT_TRUE(client->TransactionNative(NativeBody()).has_value());
      auto debug = logs.Messages("debug");
      ASSERT_GE(debug.size(), 4u) << logs.All();
      EXPECT_TRUE(debug[2].starts_with("wechatpay request: POST ")) << debug[2];
    } else {
      EXPECT_EQ(client, nullptr) << c.what;
      ASSERT_EQ(errors.size(), 1u) << c.what << ": " << logs.All();
      EXPECT_TRUE(errors[0].starts_with(c.error)) << c.what << ": " << errors[0];
    }
    const std::string key_body = paysvc::testing::PemBody(TestPki::Shared().merchant_key.private_pem);
    EXPECT_EQ(logs.All().find(gw.Config().api_v3_key), std::string::npos) << c.what;
    EXPECT_EQ(logs.All().find(key_body.substr(0, 40)), std::string::npos) << c.what;
  }
  std::filesystem::remove_all(std::filesystem::path(files.at("merchant_key")).parent_path());
}

}  // namespace
}  // namespace paysvc::pay::wechatpay
