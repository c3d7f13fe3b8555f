// The WeChat Pay ways to pay besides the Native QR code, through the running
// service and the loopback WeChat Pay gateways (which check the service's
// request signatures): the order each provider operation receives, the exact
// result the caller's front end takes (its signature checked here with the
// merchant certificate, apart from the service's signing code), a refusal,
// the ledger's record, and the one success event that a paid notification of
// such a payment brings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <tuple>
#include <vector>

#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/signature_check.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tools/gateways/test_pki.hpp"
#include "tools/gateways/wechat_gateway.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"
#include "utils/time.hpp"

namespace paysvc::e2e {
namespace {

namespace json = boost::json;
using testing::TestPki;
using testing::WechatGateway;

constexpr const char* kDatabase = "paysvc_e2e_wechat_ways";
constexpr const char* kSpMchId = "1900000100";
constexpr const char* kSubMchId = "1900000119";
constexpr const char* kSingleAppId = "wx-e2e-single";  // what WriteConfig sets
constexpr const char* kSpAppId = "wx-e2e-multi";

// One service whose two WeChat Pay accounts are the two gateways, on a NATS
// server of its own, with a sub-merchant stored.
class WechatWaysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& shared = testing::Stack::Shared();
    stack_ = testing::Stack::Start({"nats"}).release();
    dir_ = new std::string(MakeTempDir("paysvc-e2e-ways"));
    alipay_ = new testing::AlipayGateway();
    single_wx_ = new WechatGateway();
    auto multi = testing::DefaultWechatGatewayConfig();
    multi.mch_id = kSpMchId;
    multi.api_v3_key = "MultiApiV3Key0123456789abcdefXYZ";
    multi_wx_ = new WechatGateway(multi);
    configer_ = StartConfiger(stack_->NatsUrl(), shared.MongoUri() + kDatabase + "?appname=e2e-ways",
                              shared.RedisAddr() + "#0")
                    .release();

    ServiceConfig c{stack_->NatsUrl(), testing::FreePort(), alipay_->Url(),
                    TestPki::Shared().WriteFiles(*dir_ + "/pki")};
    c.wechat_single = {single_wx_->BaseUrl(), single_wx_->Config().mch_id, single_wx_->Config().api_v3_key, "", "", false};
    c.wechat_multi = {multi_wx_->BaseUrl(), kSpMchId, multi.api_v3_key, "1900000400", "", false};
    // The sync asks for a pending payment a second after its creation.
    c.extra_yaml = "Sync:\n  FirstCheckSecond: 1\n  BackoffSecond: 1\n  ScanSecond: 1\n";
    running_ = new RunningService("paysvc-e2e-ways", std::move(c));
    client_ = running_->client.get();
    port_ = running_->config.port;
    ASSERT_TRUE(WaitServing(*running_->process, port_, 60s, client_))
        << running_->process->Stdout() << running_->process->Stderr();
    seller_ = new std::string(SeedSeller(shared.MongoUri(), kDatabase, std::string(R"("wechatSellerId":")") +
                                                                           kSubMchId + "\""));
  }

  static void TearDownTestSuite() {
    delete std::exchange(running_, nullptr);
    delete std::exchange(configer_, nullptr);
    delete std::exchange(multi_wx_, nullptr);
    delete std::exchange(single_wx_, nullptr);
    delete std::exchange(alipay_, nullptr);
    delete std::exchange(stack_, nullptr);
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
    delete std::exchange(dir_, nullptr);
    delete std::exchange(seller_, nullptr);
  }

  static std::string Order(const std::string& id, const std::string& project, double amount,
                           const std::map<std::string, std::string>& extra) {
    utils::JsonWriter w;
    w.BeginObject().Field("_id", id).Field("name", "e2e way").Field("amount", amount).Field("project", project);
    for (const auto& [k, v] : extra) w.Field(k, v);
    w.EndObject();
    return w.Take();
  }

  static std::string Callback(bool multi) {
    return std::string("/pay/") + (multi ? "multi" : "single") + "/wechat/callback";
  }

  static std::string Event(const std::string& id, const std::string& app) {
    return R"({"_id":")" + id + R"(","payMode":1,"expireTime":"0001-01-01T00:00:00Z","modName":")" + app +
           R"(","SellerKey":""})";
  }

  static inline testing::Stack* stack_ = nullptr;
  static inline std::string* dir_ = nullptr;
  static inline testing::AlipayGateway* alipay_ = nullptr;
  static inline WechatGateway* single_wx_ = nullptr;
  static inline WechatGateway* multi_wx_ = nullptr;
  static inline testing::Process* configer_ = nullptr;
  static inline RunningService* running_ = nullptr;
  static inline NatsClient* client_ = nullptr;
  static inline int port_ = 0;
  static inline std::string* seller_ = nullptr;
};

// The text at a /-separated path of members; "<absent>" when there is none.
std::string At(const json::value& doc, const std::string& path) {
  const json::value* v = &doc;
  for (size_t from = 0; v != nullptr && from <= path.size();) {
    const size_t slash = std::min(path.find('/', from), path.size());
    v = v->is_object() ? v->as_object().if_contains(path.substr(from, slash - from)) : nullptr;
    from = slash + 1;
  }
  if (v == nullptr) return "<absent>";
  return v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
}

std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  return keys;
}

// Seconds since the epoch as the front end's time stamp: digits only, now.
void ExpectNowTimestamp(const std::string& ts) {
  ASSERT_FALSE(ts.empty());
  for (char ch : ts) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(ch))) << ts;
  EXPECT_NEAR(static_cast<double>(std::stoll(ts)), static_cast<double>(::time(nullptr)), 120) << ts;
}

enum class Shape { kJsapi, kApp, kH5 };

struct Way {
  const char* name;
  std::string subject;
  double amount;                                 // as the caller sends it
  std::map<std::string, std::string> extra;      // request members besides the order's
  bool partner;                                  // made by the partner account (its gateway and callback)
  std::string path;                              // the provider operation that must be called
  std::map<std::string, std::string> fields;     // members of the order it receives ("<absent>": none)
  int64_t total;                                 // amount/total it receives, in fen
  Shape shape;
  std::string app_id;                            // of the result
  std::string partner_id;                        // of an App result
};

TEST_F(WechatWaysTest, EachWayOrdersOpensRefusesAndEndsInOneSuccessEvent) {
  const std::string single_mch = single_wx_->Config().mch_id;
  const std::string seller = *seller_;
  const std::string absent = "<absent>";
  const std::vector<Way> ways = {
      {"single JSAPI", "pay.single.wechatJsapi", 12.5, {{"openId", "o-payer-1"}}, false,
       "/v3/pay/transactions/jsapi",
       {{"appid", kSingleAppId}, {"mchid", single_mch}, {"payer/openid", "o-payer-1"}, {"scene_info", absent}},
       1250, Shape::kJsapi, kSingleAppId, ""},
      {"single mini-program", "pay.single.wechatJsapi", 0.29, {{"openId", "o-payer-2"}, {"appId", "wx-mini-0001"}},
       false, "/v3/pay/transactions/jsapi", {{"appid", "wx-mini-0001"}, {"payer/openid", "o-payer-2"}}, 29,
       Shape::kJsapi, "wx-mini-0001", ""},
      {"partner JSAPI", "comm.pay.multiPay.wechatJsapi", 1250, {{"openId", "o-sp-payer"}, {"sellerKey", seller}},
       true, "/v3/pay/partner/transactions/jsapi",
       {{"sp_appid", kSpAppId}, {"sp_mchid", kSpMchId}, {"sub_mchid", kSubMchId}, {"sub_appid", absent},
        {"payer/sp_openid", "o-sp-payer"}, {"payer/sub_openid", absent}},
       1250, Shape::kJsapi, kSpAppId, ""},
      {"partner mini-program", "comm.pay.multiPay.wechatJsapi", 990,
       {{"openId", "o-sub-payer"}, {"appId", "wx-sub-mini"}, {"sellerKey", seller}}, true,
       "/v3/pay/partner/transactions/jsapi",
       {{"sub_appid", "wx-sub-mini"}, {"sub_mchid", kSubMchId}, {"payer/sub_openid", "o-sub-payer"},
        {"payer/sp_openid", absent}},
       990, Shape::kJsapi, "wx-sub-mini", ""},
      {"multi JSAPI of no sub-merchant", "comm.pay.multiPay.wechatJsapi", 19.9, {{"openId", "o-payer-3"}}, false,
       "/v3/pay/transactions/jsapi", {{"appid", kSingleAppId}, {"payer/openid", "o-payer-3"}}, 1990, Shape::kJsapi,
       kSingleAppId, ""},
      {"single App", "pay.single.wechatApp", 12.5, {}, false, "/v3/pay/transactions/app",
       {{"appid", kSingleAppId}, {"mchid", single_mch}, {"payer", absent}}, 1250, Shape::kApp, kSingleAppId,
       single_mch},
      {"partner App", "comm.pay.multiPay.wechatApp", 1250, {{"appId", "wx-sub-app"}, {"sellerKey", seller}}, true,
       "/v3/pay/partner/transactions/app",
       {{"sp_appid", kSpAppId}, {"sub_appid", "wx-sub-app"}, {"sub_mchid", kSubMchId}, {"payer", absent}}, 1250,
       Shape::kApp, "wx-sub-app", kSubMchId},
      {"single H5", "pay.single.wechatH5", 12.5, {{"ip", "203.0.113.9"}, {"os", "iphone"}}, false,
       "/v3/pay/transactions/h5",
       {{"appid", kSingleAppId}, {"scene_info/payer_client_ip", "203.0.113.9"}, {"scene_info/h5_info/type", "iOS"}},
       1250, Shape::kH5, "", ""},
      {"single H5 of another device", "pay.single.wechatH5", 1, {{"ip", "203.0.113.10"}}, false,
       "/v3/pay/transactions/h5", {{"scene_info/h5_info/type", "Wap"}}, 100, Shape::kH5, "", ""},
  };
  const std::string& merchant_cert = TestPki::Shared().merchant_cert;

  for (size_t i = 0; i < ways.size(); ++i) {
    const Way& w = ways[i];
    SCOPED_TRACE(w.name);
    WechatGateway& gw = w.partner ? *multi_wx_ : *single_wx_;
    const std::string app = "e2eway" + std::to_string(i) + "p" + std::to_string(::getpid());
    const std::string id = utils::ObjectId::New().Hex();
    const std::string no = app + "_" + id;

    const json::value result = client_->RequestResult(w.subject, Order(id, app, w.amount, w.extra));

    // The order, as the gateway took it after checking its signature.
    const auto got = gw.LastRequest(w.path).json;
    EXPECT_EQ(At(got, "out_trade_no"), no);
    EXPECT_EQ(At(got, "description"), "e2e way");
    EXPECT_EQ(At(got, "amount/total"), std::to_string(w.total));
    EXPECT_EQ(At(got, "amount/currency"), "CNY");
    EXPECT_EQ(At(got, "notify_url"), "http://127.0.0.1:" + std::to_string(port_) + Callback(w.partner));
    const auto expires = utils::ParseRfc3339(At(got, "time_expire"));
    ASSERT_TRUE(expires) << At(got, "time_expire");
    EXPECT_NEAR(static_cast<double>(expires->UnixSeconds() - ::time(nullptr)), 600, 60);
    for (const auto& [path, want] : w.fields) EXPECT_EQ(At(got, path), want) << path;

    // What the front end takes, exactly.
    const std::string prepay_id = "wx" + no;
    switch (w.shape) {
      case Shape::kJsapi: {
        ASSERT_TRUE(result.is_object()) << result;
        const auto& o = result.as_object();
        EXPECT_THAT(Keys(o), ::testing::ElementsAre("appId", "timeStamp", "nonceStr", "package", "signType", "paySign"));
        EXPECT_EQ(At(o, "appId"), w.app_id);
        EXPECT_EQ(At(o, "package"), "prepay_id=" + prepay_id);
        EXPECT_EQ(At(o, "signType"), "RSA");
        ExpectNowTimestamp(At(o, "timeStamp"));
        EXPECT_FALSE(At(o, "nonceStr").empty());
        const std::string sign = At(o, "paySign");
        EXPECT_TRUE(testing::VerifiesWithCertificate(
            merchant_cert, testing::SignedLines({At(o, "appId"), At(o, "timeStamp"), At(o, "nonceStr"), At(o, "package")}),
            sign));
        // The check tells: the same signature over another app id fails.
        EXPECT_FALSE(testing::VerifiesWithCertificate(
            merchant_cert, testing::SignedLines({"wx-other", At(o, "timeStamp"), At(o, "nonceStr"), At(o, "package")}),
            sign));
        break;
      }
      case Shape::kApp: {
        ASSERT_TRUE(result.is_object()) << result;
        const auto& o = result.as_object();
        EXPECT_THAT(Keys(o),
                    ::testing::ElementsAre("appid", "partnerid", "prepayid", "package", "noncestr", "timestamp", "sign"));
        EXPECT_EQ(At(o, "appid"), w.app_id);
        EXPECT_EQ(At(o, "partnerid"), w.partner_id);
        EXPECT_EQ(At(o, "prepayid"), prepay_id);
        EXPECT_EQ(At(o, "package"), "Sign=WXPay");
        ExpectNowTimestamp(At(o, "timestamp"));
        EXPECT_FALSE(At(o, "noncestr").empty());
        EXPECT_TRUE(testing::VerifiesWithCertificate(
            merchant_cert,
            testing::SignedLines({At(o, "appid"), At(o, "timestamp"), At(o, "noncestr"), At(o, "prepayid")}),
            At(o, "sign")));
        break;
      }
      case Shape::kH5:
        EXPECT_EQ(result, json::value("https://wx.tenpay.com/cgi-bin/mmpayweb-bin/checkmweb?prepay_id=" + prepay_id +
                                      "&package=1"));
        break;
    }

    // The ledger knows it, made by the account that made it.
    const std::string query = R"({"project":")" + app + R"(","_id":")" + id + R"("})";
    auto record = client_->RequestResult("pay.payment.detail", query);
    ASSERT_TRUE(record.is_object()) << record;
    EXPECT_EQ(At(record, "_id"), no);
    EXPECT_EQ(At(record, "payMode"), "1");
    EXPECT_EQ(At(record, "mode"), w.partner ? "1" : "0");
    EXPECT_EQ(At(record, "amount"), std::to_string(w.total));
    EXPECT_EQ(At(record, "state"), "pending");

    // The buyer pays: the notification to the order's notify URL brings one success event.
    const auto n = gw.MakeNotification(WechatGateway::TransactionResource(gw.Config().mch_id, no, "SUCCESS"));
    const std::map<std::string, std::string> headers(n.headers.begin(), n.headers.end());
    EXPECT_EQ(Http(port_, "POST", Callback(w.partner), n.body, "application/json", headers).body,
              R"({"code":"SUCCESS","message":"成功"})");
    SuccessConsumer consumer(client_->get(), app);
    EXPECT_EQ(consumer.Next(10s), Event(id, app));
    EXPECT_EQ(consumer.Next(500ms), std::nullopt) << "a second event";
    EXPECT_EQ(At(client_->RequestResult("pay.payment.detail", query), "state"), "paid");

    // A refusal: the provider's message (the single-merchant account's
    // form), or its whole answer (the partner's); nothing enters the ledger.
    gw.SetBusinessError("POST", w.path, 400, "PARAM_ERROR", "appid和openid不匹配");
    const std::string refused_id = utils::ObjectId::New().Hex();
    const auto env = utils::ParseJson(client_->Request(w.subject, Order(refused_id, app, w.amount, w.extra))).value();
    gw.ClearAnswers();
    EXPECT_EQ(At(env, "ErrorNo"), "400");
    EXPECT_EQ(At(env, "ErrorDesc"),
              w.partner ? R"({"code":"PARAM_ERROR","message":"appid和openid不匹配"})" : "appid和openid不匹配");
    EXPECT_EQ(At(env, "Result"), "");
    EXPECT_TRUE(
        client_->RequestResult("pay.payment.detail", R"({"project":")" + app + R"(","_id":")" + refused_id + R"("})")
            .is_null());
  }
  EXPECT_EQ(single_wx_->RefusedSignatures(), 0u);
  EXPECT_EQ(multi_wx_->RefusedSignatures(), 0u);
}

TEST_F(WechatWaysTest, AJsapiPaymentWithoutThePayersOpenIdCallsNoProvider) {
  const size_t single_before = single_wx_->Requests().size();
  const size_t multi_before = multi_wx_->Requests().size();
  for (const auto& [subject, extra] : std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
           {"pay.single.wechatJsapi", {}}, {"comm.pay.multiPay.wechatJsapi", {{"sellerKey", *seller_}}}}) {
    SCOPED_TRACE(subject);
    const auto env =
        utils::ParseJson(client_->Request(subject, Order(utils::ObjectId::New().Hex(), "mall", 100, extra))).value();
    EXPECT_EQ(At(env, "ErrorNo"), "400");
    EXPECT_EQ(At(env, "ErrorDesc"), "a JSAPI payment needs the payer's openId");
  }
  EXPECT_EQ(single_wx_->Requests().size(), single_before);
  EXPECT_EQ(multi_wx_->Requests().size(), multi_before);
}

// A sub-merchant's amount is sent in fen as the caller wrote it; the
// provider takes whole fen only, so a fraction is the caller's to mend and
// is refused before the provider or the ledger sees it.
TEST_F(WechatWaysTest, ASubMerchantsFractionOfAFenIsRefusedBeforeTheProvider) {
  const std::string id = utils::ObjectId::New().Hex();
  const std::string app = "e2efen" + std::to_string(::getpid());
  const size_t before = multi_wx_->Requests().size();
  const auto env = utils::ParseJson(client_->Request("comm.pay.multiPay.wechatApp",
                                                     Order(id, app, 1250.7, {{"sellerKey", *seller_}})))
                       .value();
  EXPECT_EQ(At(env, "ErrorNo"), "400");
  EXPECT_EQ(At(env, "ErrorDesc"), "amount 1250.7 is not a whole number of fen: WeChat Pay takes whole fen");
  EXPECT_EQ(multi_wx_->Requests().size(), before);
  EXPECT_TRUE(
      client_->RequestResult("pay.payment.detail", R"({"project":")" + app + R"(","_id":")" + id + R"("})").is_null());
}

// The forgery of another application's order: a project "<app>_<victim id>"
// would make the trade number <app>_<victim id>_<id>, which reads back as the
// victim's. It is refused on every way to pay before any provider holds such
// a trade, so no notification or status query can ever bring it; the
// victim's order keeps to its own payment and gets its own one event.
TEST_F(WechatWaysTest, AProjectThatForgesAnotherOrdersTradeNumberIsRefusedAtCreation) {
  const std::string app = "e2evictim" + std::to_string(::getpid());
  const std::string victim = utils::ObjectId::New().Hex();
  const std::string victim_query = R"({"project":")" + app + R"(","_id":")" + victim + R"("})";
  ASSERT_TRUE(client_->RequestResult("pay.single.wechatApp", Order(victim, app, 0.01, {})).is_object());

  const std::string forged = app + "_" + victim;
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> ways = {
      {"pay.single.wechatApp", {}},
      {"pay.single.wechatJsapi", {{"openId", "o-forger"}}},
      {"comm.pay.multiPay.wechatApp", {{"sellerKey", *seller_}}},
  };
  auto ask = [&](const std::string& subject, const std::string& body) {
    SCOPED_TRACE(subject);
    const auto env = utils::ParseJson(client_->Request(subject, body)).value();
    EXPECT_EQ(At(env, "ErrorNo"), "400");
    EXPECT_EQ(At(env, "ErrorDesc"), "project \"" + forged + "\" cannot name a payment: it must be set and hold no underscore");
    EXPECT_EQ(At(env, "Result"), "");
  };
  const std::string id = utils::ObjectId::New().Hex();
  for (const auto& [subject, extra] : ways) {
    ask(subject, Order(id, forged, subject.rfind("comm.", 0) == 0 ? 1 : 0.01, extra));
  }
  for (const char* mode : {"0", "1"}) {
    std::string body = Order(id, forged, 0.01, {});
    ask("pay.single.crateQr", body.insert(body.size() - 1, std::string(R"(,"payMode":)") + mode));
  }
  // The status sync asks the gateways meanwhile, so what counts is that no
  // provider ever heard of the forged number.
  const std::string forged_no = forged + "_" + id;
  for (const WechatGateway* gw : {single_wx_, multi_wx_}) {
    for (const auto& r : gw->Requests()) {
      EXPECT_EQ((r.target + r.body).find(forged_no), std::string::npos) << r.target << " " << r.body;
    }
  }
  for (const auto& r : alipay_->Requests()) {
    EXPECT_EQ(json::serialize(r.biz).find(forged_no), std::string::npos) << json::serialize(r.biz);
  }
  EXPECT_TRUE(client_->RequestResult("pay.payment.detail", R"({"project":")" + forged + R"(","_id":")" + id + R"("})")
                  .is_null());

  // The status sync (every second here) has had its turns: the victim's
  // payment is as its own provider left it, and no event was sent for it.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(At(client_->RequestResult("pay.payment.detail", victim_query), "state"), "pending");
  const std::string no = app + "_" + victim;
  const auto n = single_wx_->MakeNotification(
      WechatGateway::TransactionResource(single_wx_->Config().mch_id, no, "SUCCESS"));
  const std::map<std::string, std::string> headers(n.headers.begin(), n.headers.end());
  EXPECT_EQ(Http(port_, "POST", Callback(false), n.body, "application/json", headers).body,
            R"({"code":"SUCCESS","message":"成功"})");
  SuccessConsumer consumer(client_->get(), app);
  EXPECT_EQ(consumer.Next(10s), Event(victim, app)) << "the victim's own payment";
  EXPECT_EQ(consumer.Next(500ms), std::nullopt) << "a second event";
}

}  // namespace
}  // namespace paysvc::e2e

namespace paysvc::e2e {
namespace {

// No notification comes: the status sync asks the provider, direct or as the
// partner, by the out_trade_no of a payment made the new ways.
TEST_F(WechatWaysTest, TheStatusSyncFindsSuchAPaymentPaid) {
  const std::vector<std::tuple<std::string, std::string, WechatGateway*>> ways = {
      {"pay.single.wechatJsapi", R"(,"amount":12.5,"openId":"o-sync")", single_wx_},
      {"comm.pay.multiPay.wechatApp", R"(,"amount":1250,"sellerKey":")" + *seller_ + "\"", multi_wx_},
  };
  for (const auto& [subject, fields, gw] : ways) {
    SCOPED_TRACE(subject);
    const std::string app = "e2esync" + std::to_string(gw == multi_wx_) + "p" + std::to_string(::getpid());
    const std::string id = utils::ObjectId::New().Hex();
    client_->RequestResult(subject, R"({"_id":")" + id + R"(","name":"sync","project":")" + app + "\"" + fields + "}");
    gw->SetTrade(app + "_" + id, testing::GatewayTrade::kPaid);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<std::string> event;
    // The stream exists once the sync has pushed to it.
    while (!event && std::chrono::steady_clock::now() < deadline) {
      try {
        SuccessConsumer consumer(client_->get(), app);
        event = consumer.Next(10s);
        EXPECT_EQ(consumer.Next(500ms), std::nullopt) << "a second event";
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(100ms);
      }
    }
    EXPECT_EQ(event, Event(id, app));
  }
}

}  // namespace
}  // namespace paysvc::e2e
