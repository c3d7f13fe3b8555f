// The Alipay payments that the payer's device completes with Alipay itself
// (App, mobile web, PC web), through the running service: the signed order
// string or URL it answers, checked by the tests' own verifier; the test
// gateway taking it as Alipay does; the ledger's record; and the payment's
// one success event from a paid notification; and the status sync's query
// paying a sub-merchant's App and mobile web payment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nats/nats.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <regex>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/alipay_verifier.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tools/gateways/test_pki.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"

namespace paysvc::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kDatabase = "paysvc_e2e_alipay_methods";
constexpr const char* kReturnUrl = "https://shop.example/paid?from=alipay";
constexpr const char* kSellerId = "2088000000000031";
constexpr const char* kAuthToken = "202401BB-methods-token";

class AlipayMethodsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = testing::Stack::Start().release();
    gateway_ = new testing::AlipayGateway();
    dir_ = new std::string(MakeTempDir("paysvc-e2e-alipay-methods"));
    const std::string mongo = stack_->MongoUri() + kDatabase + "?appname=e2e";
    configer_ = StartConfiger(stack_->NatsUrl(), mongo, stack_->RedisAddr() + "#0").release();
    InsertDocument(mongo, kDatabase, "multi-sellers",
                   std::string(R"({"key":"shop-m","alipaySellerId":")") + kSellerId + R"(","alipayAuthToken":")" +
                       kAuthToken + R"("})");
    ServiceConfig c{stack_->NatsUrl(), testing::FreePort(), gateway_->Url(),
                    testing::TestPki::Shared().WriteFiles(*dir_ + "/pki")};
    c.alipay_return_url = kReturnUrl;
    // The sync asks for a pending payment a second after its creation.
    c.extra_yaml = "Sync:\n  FirstCheckSecond: 1\n  BackoffSecond: 1\n  ScanSecond: 1\n";
    running_ = new RunningService("paysvc-e2e-alipay-methods", std::move(c));
    client_ = running_->client.get();
    ASSERT_TRUE(WaitServing(*running_->process, running_->config.port, 60s, client_))
        << running_->process->Stdout() << running_->process->Stderr();
  }

  static void TearDownTestSuite() {
    delete std::exchange(running_, nullptr);
    delete std::exchange(configer_, nullptr);
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
    delete std::exchange(dir_, nullptr);
    delete std::exchange(gateway_, nullptr);
    delete std::exchange(stack_, nullptr);
  }

  static std::string Order(const std::string& id, double amount, const std::string& project,
                           const std::string& seller_key = {}) {
    utils::JsonWriter w;
    w.BeginObject().Field("_id", id).Field("name", "会员 月卡&VIP").Field("amount", amount).Field("payMode", 0);
    w.Field("project", project);
    if (!seller_key.empty()) w.Field("sellerKey", seller_key);
    w.EndObject();
    return w.Take();
  }

  // A project of the case's own (its streams are new), without an underscore.
  static std::string Project(const std::string& tag) { return "am" + tag + std::to_string(::getpid()); }

  static boost::json::object Detail(const std::string& project, const std::string& id) {
    const auto v = client_->RequestResult("pay.payment.detail", R"({"project":")" + project + R"(","_id":")" + id + "\"}");
    return v.is_object() ? v.as_object() : boost::json::object{};
  }

  // The one success event of app within the wait, and none after it. The
  // stream exists once the service has pushed to it.
  static std::optional<std::string> OnlyEvent(const std::string& app) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
      try {
        SuccessConsumer consumer(client_->get(), app);
        auto event = consumer.Next(10s);
        if (event && consumer.Next(500ms)) return "more than one event";
        return event;
      } catch (const std::runtime_error&) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(100ms);
      }
    }
  }

  static std::string PaidEvent(const std::string& id, const std::string& project) {
    return R"({"_id":")" + id + R"(","payMode":0,"expireTime":"0001-01-01T00:00:00Z","modName":")" + project +
           R"(","SellerKey":""})";
  }

  static inline testing::Stack* stack_ = nullptr;
  static inline testing::AlipayGateway* gateway_ = nullptr;
  static inline std::string* dir_ = nullptr;
  static inline testing::Process* configer_ = nullptr;
  static inline RunningService* running_ = nullptr;
  static inline NatsClient* client_ = nullptr;
};

struct MethodCase {
  std::string subject;
  std::string method;
  std::string product_code;
  bool browser;
  bool multi;
  double amount;           // as the caller sends it: yuan on single, fen on multi
  std::string biz_amount;  // "total_amount" as signed
  int64_t ledger_fen;
};

const std::vector<MethodCase> kMethods = {
    {"pay.single.alipayApp", "alipay.trade.app.pay", "QUICK_MSECURITY_PAY", false, false, 12.5, "12.5", 1250},
    {"pay.single.alipayWap", "alipay.trade.wap.pay", "QUICK_WAP_WAY", true, false, 19.999, "20", 2000},
    {"pay.single.alipayPage", "alipay.trade.page.pay", "FAST_INSTANT_TRADE_PAY", true, false, 0.1 + 0.2, "0.3", 30},
    {"comm.pay.multiPay.alipayApp", "alipay.trade.app.pay", "QUICK_MSECURITY_PAY", false, true, 1250, "12.5", 1250},
    {"comm.pay.multiPay.alipayWap", "alipay.trade.wap.pay", "QUICK_WAP_WAY", true, true, 199.9, "1.99", 199},
    {"comm.pay.multiPay.alipayPage", "alipay.trade.page.pay", "FAST_INSTANT_TRADE_PAY", true, true, 1990, "19.9", 1990},
};

TEST_F(AlipayMethodsTest, EachMethodIsSignedTakenRecordedAndPaidOnce) {
  const auto& pki = testing::TestPki::Shared();
  const std::regex timestamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  for (size_t i = 0; i < kMethods.size(); ++i) {
    const MethodCase& c = kMethods[i];
    SCOPED_TRACE(c.subject);
    const std::string project = Project(std::string(1, static_cast<char>('a' + i)));
    const std::string id = utils::ObjectId::New().Hex();
    const std::string out_trade_no = project + "_" + id;
    const size_t requests_before = gateway_->RequestCount();

    const auto result = client_->RequestResult(c.subject, Order(id, c.amount, project, c.multi ? "shop-m" : ""));
    ASSERT_TRUE(result.is_string()) << result;
    const std::string text(result.as_string());
    // No gateway call is made to answer.
    EXPECT_EQ(gateway_->RequestCount(), requests_before);

    // The result: the order string itself, or the gateway URL with it as the query.
    std::string form = text;
    if (c.browser) {
      ASSERT_THAT(text, StartsWith(gateway_->Url() + "?"));
      form = text.substr(gateway_->Url().size() + 1);
    }
    const auto check = testing::CheckAlipayForm(form, pki.app_cert);
    EXPECT_TRUE(check.signature_ok) << check.why;
    EXPECT_TRUE(check.sorted) << form;
    EXPECT_TRUE(check.encoded) << form;
    std::vector<std::string> names;
    for (const auto& [k, v] : check.params) names.push_back(k);
    std::vector<std::string> want = {"alipay_root_cert_sn", "app_cert_sn", "app_id", "biz_content", "charset",
                                     "format", "method", "notify_url", "sign", "sign_type", "timestamp", "version"};
    if (c.multi) want.insert(want.begin() + 1, "app_auth_token");
    if (c.browser) want.insert(want.end() - 4, "return_url");
    EXPECT_EQ(names, want);
    auto p = check.params;
    const std::string mode = c.multi ? "multi" : "single";
    EXPECT_EQ(p["method"], c.method);
    EXPECT_EQ(p["app_id"], "2021000000000001");
    EXPECT_EQ(p["charset"], "utf-8");
    EXPECT_EQ(p["format"], "JSON");
    EXPECT_EQ(p["sign_type"], "RSA2");
    EXPECT_EQ(p["version"], "1.0");
    EXPECT_TRUE(std::regex_match(p["timestamp"], timestamp)) << p["timestamp"];
    EXPECT_EQ(p["app_cert_sn"], gateway_->ExpectedAppCertSn());
    EXPECT_EQ(p["alipay_root_cert_sn"], gateway_->ExpectedRootCertSn());
    EXPECT_EQ(p["notify_url"], "http://127.0.0.1:" + std::to_string(running_->config.port) + "/pay/" + mode +
                                   "/alipay/callback");
    EXPECT_EQ(p["return_url"], c.browser ? kReturnUrl : "");
    EXPECT_EQ(p["app_auth_token"], c.multi ? kAuthToken : "");
    EXPECT_EQ(p["biz_content"], R"({"out_trade_no":")" + out_trade_no + R"(","product_code":")" + c.product_code +
                                    (c.multi ? std::string(R"(","seller_id":")") + kSellerId : std::string()) +
                                    R"(","subject":"会员 月卡\u0026VIP","timeout_express":"10m","total_amount":)" +
                                    c.biz_amount + "}");

    // The payer's device brings it to Alipay, which checks it and takes the trade.
    const int gateway_port = std::stoi(gateway_->Url().substr(gateway_->Url().rfind(':') + 1));
    if (c.browser) {
      const auto page = Http(gateway_port, "GET", text.substr(text.find("/gateway.do")));
      EXPECT_EQ(page.status, 200);
      EXPECT_THAT(page.body, HasSubstr("收银台"));
      EXPECT_THAT(page.body, HasSubstr(out_trade_no));
    } else {
      const auto answer = Http(gateway_port, "POST", "/gateway.do", text, "application/x-www-form-urlencoded");
      EXPECT_THAT(answer.body, HasSubstr(R"({"alipay_trade_app_pay_response":{"code":"10000","msg":"Success",)"
                                         R"("app_id":"2021000000000001")"));
    }
    const auto taken = gateway_->Last();
    EXPECT_TRUE(taken.signature_ok);
    EXPECT_EQ(taken.refusal, "");
    EXPECT_EQ(taken.http_method, c.browser ? "GET" : "POST");
    EXPECT_EQ(taken.params.at("method"), c.method);

    // The ledger knows it as any other payment.
    const auto record = Detail(project, id);
    EXPECT_EQ(record.at("_id").as_string(), out_trade_no);
    EXPECT_EQ(record.at("state").as_string(), "pending");
    EXPECT_EQ(record.at("payMode").to_number<int64_t>(), 0);
    EXPECT_EQ(record.at("mode").to_number<int64_t>(), c.multi ? 1 : 0);
    EXPECT_EQ(record.at("amount").to_number<int64_t>(), c.ledger_fen);

    // Paid: Alipay tells the service.
    EXPECT_EQ(gateway_->Notify(out_trade_no, "pay"), "success");
    EXPECT_EQ(OnlyEvent(project), PaidEvent(id, project));
    EXPECT_EQ(Detail(project, id).at("state").as_string(), "paid");
  }
}

// With no notification, the sync asks Alipay for the sub-merchant's trade and
// hears it paid.
TEST_F(AlipayMethodsTest, TheSyncPaysASubMerchantsAppAndWapPaymentOnce) {
  const std::vector<std::string> subjects = {"comm.pay.multiPay.alipayApp", "comm.pay.multiPay.alipayWap"};
  for (size_t i = 0; i < subjects.size(); ++i) {
    SCOPED_TRACE(subjects[i]);
    const std::string project = Project("s" + std::string(1, static_cast<char>('a' + i)));
    const std::string id = utils::ObjectId::New().Hex();
    const std::string out_trade_no = project + "_" + id;
    ASSERT_TRUE(client_->RequestResult(subjects[i], Order(id, 1250, project, "shop-m")).is_string());
    gateway_->SetTrade(out_trade_no, testing::GatewayTrade::kPaid);
    EXPECT_EQ(OnlyEvent(project), PaidEvent(id, project));
    EXPECT_EQ(Detail(project, id).at("state").as_string(), "paid");
    // The query was the sub-merchant's, by the merchant trade number.
    bool asked = false;
    for (const auto& r : gateway_->Requests()) {
      if (r.params.count("method") && r.params.at("method") == "alipay.trade.query" && r.biz.contains("out_trade_no") &&
          r.biz.at("out_trade_no") == boost::json::value(out_trade_no)) {
        asked = true;
        EXPECT_TRUE(r.signature_ok);
        EXPECT_EQ(r.params.at("app_auth_token"), kAuthToken);
      }
    }
    EXPECT_TRUE(asked);
  }
}

TEST_F(AlipayMethodsTest, RefusalsAreAnsweredWithoutAPaymentAndForgeriesAreRefusedByAlipay) {
  struct Refusal {
    std::string subject;
    std::string project;
    std::string body;
    std::string error;
  };
  const std::string id = utils::ObjectId::New().Hex();
  const std::vector<Refusal> refusals = {
      {"pay.single.alipayApp", "amr1", Order(id, 0.004, "amr1"),
       "total_amount 0 is outside Alipay's range of 0.01 to 100000000 yuan"},
      {"comm.pay.multiPay.alipayPage", "amr2", Order(id, 0.9, "amr2"),
       "total_amount 0 is outside Alipay's range of 0.01 to 100000000 yuan"},
      {"comm.pay.multiPay.alipayWap", "amr3", Order(id, 100, "amr3", "nobody"), "当前商户 nobody 支付模块没接入"},
      {"pay.single.alipayWap", "amr4", R"({"_id":")" + id + R"(","name":"VIP","project":"amr4"})",
       "the order has no amount"},
      {"pay.single.alipayPage", "am_r5", Order(id, 1, "am_r5"),
       "project \"am_r5\" cannot name a payment: it must be set and hold no underscore"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.subject + " " + r.error);
    const size_t requests_before = gateway_->RequestCount();
    const auto reply = client_->Request(r.subject, r.body);
    const auto env = utils::ParseJson(reply).value().as_object();
    EXPECT_EQ(env.at("ErrorNo").to_number<int64_t>(), 400) << reply;
    EXPECT_EQ(env.at("ErrorDesc").as_string(), r.error);
    EXPECT_EQ(env.at("Result").as_string(), "");
    // Refused before any record, or after the pending record was made: then
    // it is failed. Never a payment left pending.
    const auto record = Detail(r.project, id);
    if (!record.empty()) {
      EXPECT_EQ(record.at("state").as_string(), "failed");
    }
    EXPECT_EQ(gateway_->RequestCount(), requests_before);
  }

  // Alipay takes no request whose signed content was changed on the way.
  const std::string url = std::string(
      client_->RequestResult("pay.single.alipayPage", Order(utils::ObjectId::New().Hex(), 10, Project("f"))).as_string());
  const std::string target = url.substr(url.find("/gateway.do"));
  const std::string forged = std::regex_replace(target, std::regex("total_amount%22%3A10"), "total_amount%22%3A0.01");
  ASSERT_NE(forged, target);
  // The tests' own verifier tells it too.
  EXPECT_TRUE(testing::CheckAlipayForm(target.substr(target.find('?') + 1), testing::TestPki::Shared().app_cert)
                  .signature_ok);
  EXPECT_FALSE(testing::CheckAlipayForm(forged.substr(forged.find('?') + 1), testing::TestPki::Shared().app_cert)
                   .signature_ok);
  const int gateway_port = std::stoi(gateway_->Url().substr(gateway_->Url().rfind(':') + 1));
  const auto page = Http(gateway_port, "GET", forged);
  EXPECT_THAT(page.body, HasSubstr("isv.invalid-signature"));
  EXPECT_EQ(gateway_->Last().refusal, "isv.invalid-signature");
  // ... nor a web payment posted as an app's order, nor an order string
  // brought to the browser's door.
  EXPECT_THAT(Http(gateway_port, "POST", "/gateway.do", url.substr(url.find('?') + 1), "application/x-www-form-urlencoded")
                  .body,
              HasSubstr("isv.invalid-method"));
  EXPECT_EQ(gateway_->Last().refusal, "isv.invalid-method");
  const std::string order = std::string(
      client_->RequestResult("pay.single.alipayApp", Order(utils::ObjectId::New().Hex(), 10, Project("g"))).as_string());
  EXPECT_THAT(Http(gateway_port, "GET", "/gateway.do?" + order).body, HasSubstr("isv.invalid-method"));
}

// A sub-merchant's order string published with no reply subject cannot be
// answered, and the bus prints the value it could not send: the token in it
// is masked there, and shows in no console or log line of the service.
TEST_F(AlipayMethodsTest, ASubMerchantsTokenShowsInNoPrintedOrLoggedLine) {
  const std::string body = Order(utils::ObjectId::New().Hex(), 1250, Project("t"), "shop-m");
  ASSERT_EQ(natsConnection_PublishString(client_->get(), "comm.pay.multiPay.alipayApp", body.c_str()), NATS_OK);
  const std::string printed = "error reply2 for comm.pay.multiPay.alipayApp ";
  ASSERT_TRUE(running_->process->WaitForOutput(printed, 10s));
  const std::string out = running_->process->Stdout();
  const size_t at = out.find(printed);
  EXPECT_THAT(out.substr(at, out.find('\n', at) - at), HasSubstr("\\u0026app_auth_token=***\\u0026app_cert_sn="));
  std::ifstream log(running_->dir + "/paysvc.log");
  std::stringstream logged;
  logged << log.rdbuf();
  for (const std::string& text : {running_->process->Stdout(), running_->process->Stderr(), logged.str()}) {
    EXPECT_EQ(text.find(kAuthToken), std::string::npos);
  }
}

}  // namespace
}  // namespace paysvc::e2e
