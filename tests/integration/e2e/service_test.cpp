// The running service from outside: one paysvc with its own servers, the
// development configuration service and the Alipay test gateway, called over
// NATS and HTTP as the platform's applications and Alipay call it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "api/controller.hpp"
#include "api/jwt.hpp"
#include "tests/integration/api/http_client.hpp"
#include "tests/integration/e2e/e2e_support.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/test_pki.hpp"
#include "tools/gateways/wechat_gateway.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"
#include "version/version.hpp"

namespace paysvc::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Process;

constexpr const char* kDatabase = "paysvc_e2e";

// The servers, the Alipay gateway and the configuration service of the whole
// binary, started on first use and stopped after the last test.
struct Servers {
  std::unique_ptr<testing::Stack> stack = testing::Stack::Start();
  testing::AlipayGateway gateway;
  std::string dir = MakeTempDir("paysvc-e2e");
  std::map<std::string, std::string> pki = testing::TestPki::Shared().WriteFiles(dir + "/pki");
  std::unique_ptr<Process> configer = StartConfiger(stack->NatsUrl(), stack->MongoUri() + kDatabase + "?appname=e2e",
                                                    stack->RedisAddr() + "#0");
  ~Servers() {
    configer.reset();
    std::filesystem::remove_all(dir);
  }

  static Servers& Get() {
    if (!instance) instance = new Servers();
    return *instance;
  }
  static inline Servers* instance = nullptr;
};

class ServersEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete Servers::instance;
    Servers::instance = nullptr;
  }
};
const auto* const kServersEnvironment = ::testing::AddGlobalTestEnvironment(new ServersEnvironment);

// One running service with provider credentials for the cases that only call it.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& s = Servers::Get();
    stack_ = s.stack.get();
    gateway_ = &s.gateway;
    running_ = new RunningService("paysvc-e2e-svc", {stack_->NatsUrl(), testing::FreePort(), gateway_->Url(), s.pki});
    config_ = &running_->config;
    service_ = running_->process.get();
    client_ = running_->client.get();
    ASSERT_TRUE(WaitServing(*service_, config_->port, 60s, client_)) << service_->Stdout() << service_->Stderr();
  }

  static void TearDownTestSuite() { delete std::exchange(running_, nullptr); }

  static std::string OrderJson(const std::string& id, double amount, const std::string& project,
                               const std::string& seller_key = {}) {
    utils::JsonWriter w;
    w.BeginObject().Field("_id", id).Field("name", "e2e order").Field("amount", amount).Field("payMode", 0);
    w.Field("project", project);
    if (!seller_key.empty()) w.Field("sellerKey", seller_key);
    w.EndObject();
    return w.Take();
  }

  static inline testing::Stack* stack_ = nullptr;
  static inline testing::AlipayGateway* gateway_ = nullptr;
  static inline RunningService* running_ = nullptr;
  static inline ServiceConfig* config_ = nullptr;
  static inline Process* service_ = nullptr;
  static inline NatsClient* client_ = nullptr;
};

TEST_F(ServiceTest, PrintsABannerPerSubjectInRegistryOrder) {
  std::vector<std::string> subjects;
  for (const auto& line : Lines(service_->Stdout())) {
    if (line.starts_with("[subject] => ")) subjects.push_back(line.substr(13));
  }
  const std::vector<std::string> want = {
      "comm.pay.multiPay.createqr", "pay.single.crateQr", "comm.pay.multiPay.refund",
      "comm.pay.multiPay.refundQuery", "pay.single.refund", "pay.single.refundQuery",
      "pay.point.list", "pay.point.detail", "pay.point.amount", "pay.order.create", "pay.order.detail",
      "pay.payment.detail", "pay.single.alipayApp", "pay.single.alipayWap", "pay.single.alipayPage",
      "comm.pay.multiPay.alipayApp", "comm.pay.multiPay.alipayWap", "comm.pay.multiPay.alipayPage", "pay.single.wechatJsapi",
      "comm.pay.multiPay.wechatJsapi", "pay.single.wechatApp", "comm.pay.multiPay.wechatApp", "pay.single.wechatH5",
      "pay.refund.detail", "pay.reconcile.run", "pay.reconcile.detail"};
  EXPECT_EQ(subjects, want);
  size_t banners = 0;
  for (size_t at = 0; (at = service_->Stdout().find("【Api】", at)) != std::string::npos; ++at) ++banners;
  EXPECT_EQ(banners, want.size());
}

// Every thread of the service carries a name, its libraries' threads too:
// none but the main thread has the program's.
TEST_F(ServiceTest, EveryThreadIsNamed) {
  const std::string pid = std::to_string(service_->Pid());
  std::map<std::string, int> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task")) {
    std::string name = ReadText((task.path() / "comm").string());
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (task.path().filename() != pid) ++names[name];
  }
  std::string shown;
  for (const auto& [name, n] : names) shown += " " + name + " x" + std::to_string(n);
  EXPECT_FALSE(names.contains("paysvc")) << shown;
  EXPECT_FALSE(names.empty());
}

// The configured log (here copied to standard output) names the build, with
// the values -version prints.
TEST_F(ServiceTest, StartUpLogLineNamesTheBuild) {
  const std::string want = "[paysvc " + std::string(version::Version()) + " commit " +
                           std::string(version::GitCommit()) + "]";
  const auto file = Lines(ReadText(running_->dir + "/paysvc.log"));
  std::vector<std::string> found;
  for (const auto& line : file) {
    auto v = utils::ParseJson(line);
    if (v && v->is_object() && v->as_object().at("message").as_string() == want) found.push_back(line);
  }
  ASSERT_EQ(found.size(), 1u) << want;
  const auto line = utils::ParseJson(found[0]).value().as_object();
  EXPECT_EQ(line.at("level").as_string(), "info");
  EXPECT_EQ(line.at("service_name").as_string(), "paysvc");
  EXPECT_THAT(service_->Stdout(), HasSubstr(found[0] + "\n"));
}

TEST_F(ServiceTest, SingleMerchantPaymentGivesTheGatewaysQrCode) {
  const std::string id = utils::ObjectId::New().Hex();
  const auto before = gateway_->RequestCount();
  const auto result = client_->RequestResult("pay.single.crateQr", OrderJson(id, 12.5, "mall"));

  const std::string trade_no = "mall_" + id;
  ASSERT_TRUE(result.is_string()) << result;
  EXPECT_THAT(std::string(result.as_string()), StartsWith("https://qr.alipay.com/"));
  EXPECT_THAT(std::string(result.as_string()), HasSubstr(trade_no));
  ASSERT_EQ(gateway_->RequestCount(), before + 1);
  const auto got = gateway_->Last();
  EXPECT_TRUE(got.signature_ok);
  EXPECT_EQ(got.params.at("method"), "alipay.trade.precreate");
  EXPECT_EQ(got.biz.at("out_trade_no").as_string(), trade_no);
  EXPECT_EQ(got.biz.at("total_amount").to_number<double>(), 12.5);
}

std::string SeedSeller(const testing::Stack& stack, const std::string& fields) {
  return e2e::SeedSeller(stack.MongoUri(), kDatabase, fields);
}

TEST_F(ServiceTest, MultiMerchantPaymentIsMadeInTheSubMerchantsName) {
  const std::string key = SeedSeller(*stack_, R"("alipaySellerId":"2088000000000009","alipayAuthToken":"e2e-auth-token")");
  const std::string id = utils::ObjectId::New().Hex();
  // Multi-merchant amounts are in fen.
  const auto result = client_->RequestResult("comm.pay.multiPay.createqr", OrderJson(id, 1250, "tavix", key));

  ASSERT_TRUE(result.is_string()) << result;
  EXPECT_THAT(std::string(result.as_string()), HasSubstr("tavix_" + id));
  const auto got = gateway_->Last();
  EXPECT_EQ(got.params.at("method"), "alipay.trade.precreate");
  EXPECT_EQ(got.params.at("app_auth_token"), "e2e-auth-token");
  EXPECT_EQ(got.biz.at("seller_id").as_string(), "2088000000000009");
  EXPECT_EQ(got.biz.at("total_amount").to_number<double>(), 12.5);
}

TEST_F(ServiceTest, SignedAlipayNotificationBecomesOneSuccessEvent) {
  const std::string app = "e2eapp" + std::to_string(::getpid());
  const std::string id = utils::ObjectId::New().Hex();
  const std::string body = gateway_->MakeNotification({{"out_trade_no", app + "_" + id},
                                                       {"trade_status", "TRADE_SUCCESS"},
                                                       {"trade_no", "2026122022001400000000000001"},
                                                       {"app_id", "2021000000000001"},
                                                       {"total_amount", "12.50"}});
  const auto answer =
      Http(config_->port, "POST", "/pay/single/alipay/callback", body, "application/x-www-form-urlencoded");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "success");

  SuccessConsumer consumer(client_->get(), app);
  const auto event = consumer.Next(10s);
  ASSERT_TRUE(event.has_value()) << "no event on " << app << "-pay-succ";
  // The bytes the application decodes: only the order, the provider and the
  // project are filled; the zero time and the undeclared SellerKey are written.
  EXPECT_EQ(*event, R"({"_id":")" + id + R"(","payMode":0,"expireTime":"0001-01-01T00:00:00Z","modName":")" + app +
                        R"(","SellerKey":""})");
  EXPECT_FALSE(consumer.Next(1s).has_value()) << "a second event";
}

// Both providers in their public-key modes: Alipay with its key as text, the
// single-merchant WeChat Pay account with the platform public key alone, the
// multi-merchant one moving to it (certificates and key both verify).
class KeyModesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& s = Servers::Get();
    stack_ = s.stack.get();
    const auto& pki = testing::TestPki::Shared();
    alipay_ = new testing::AlipayGateway(testing::AlipayGateway::Mode::kPublicKey);
    auto single = testing::DefaultWechatGatewayConfig();
    single.public_key_id = pki.wechat_public_key_id;
    single.serve_certificates = false;
    single_wx_ = new testing::WechatGateway(single);
    auto multi = testing::DefaultWechatGatewayConfig();
    multi.mch_id = "1900000100";
    multi.api_v3_key = "MultiApiV3Key0123456789abcdefXYZ";
    multi.public_key_id = pki.wechat_public_key_id;
    multi_wx_ = new testing::WechatGateway(multi);

    ServiceConfig c{stack_->NatsUrl(), testing::FreePort(), alipay_->Url(), s.pki};
    c.alipay_public_key = true;
    c.wechat_single = {single_wx_->BaseUrl(), single.mch_id, single.api_v3_key, "", pki.wechat_public_key_id, false};
    c.wechat_multi = {multi_wx_->BaseUrl(), multi.mch_id, multi.api_v3_key, "1900000109", pki.wechat_public_key_id,
                      true};
    running_ = new RunningService("paysvc-e2e-keys", std::move(c));
    config_ = &running_->config;
    client_ = running_->client.get();
    ASSERT_TRUE(WaitServing(*running_->process, config_->port, 60s, client_))
        << running_->process->Stdout() << running_->process->Stderr();
  }

  static void TearDownTestSuite() {
    delete std::exchange(running_, nullptr);
    delete std::exchange(multi_wx_, nullptr);
    delete std::exchange(single_wx_, nullptr);
    delete std::exchange(alipay_, nullptr);
  }

  static std::string Order(const std::string& id, double amount, int pay_mode, const std::string& project,
                           const std::string& seller_key = {}) {
    utils::JsonWriter w;
    w.BeginObject().Field("_id", id).Field("name", "e2e order").Field("amount", amount).Field("payMode", pay_mode);
    w.Field("project", project);
    if (!seller_key.empty()) w.Field("sellerKey", seller_key);
    w.EndObject();
    return w.Take();
  }

  // The one success event of app within the wait, and none after it.
  static std::optional<std::string> OnlyEvent(const std::string& app) {
    SuccessConsumer consumer(client_->get(), app);
    auto event = consumer.Next(10s);
    if (event && consumer.Next(500ms)) return "more than one event";
    return event;
  }
  static std::string Event(const std::string& id, int pay_mode, const std::string& app) {
    return R"({"_id":")" + id + R"(","payMode":)" + std::to_string(pay_mode) +
           R"(,"expireTime":"0001-01-01T00:00:00Z","modName":")" + app + R"(","SellerKey":""})";
  }

  static inline testing::Stack* stack_ = nullptr;
  static inline testing::AlipayGateway* alipay_ = nullptr;
  static inline testing::WechatGateway* single_wx_ = nullptr;
  static inline testing::WechatGateway* multi_wx_ = nullptr;
  static inline RunningService* running_ = nullptr;
  static inline ServiceConfig* config_ = nullptr;
  static inline NatsClient* client_ = nullptr;
};

TEST_F(KeyModesTest, AlipayPublicKeyModeOverTheBusAndTheNotificationRoutes) {
  const std::string id = utils::ObjectId::New().Hex();
  const auto qr = client_->RequestResult("pay.single.crateQr", Order(id, 12.5, 0, "mall"));
  ASSERT_TRUE(qr.is_string()) << qr;
  EXPECT_THAT(std::string(qr.as_string()), HasSubstr("mall_" + id));
  const std::string seller = SeedSeller(*stack_, R"("alipaySellerId":"2088000000000009","alipayAuthToken":"e2e-key-token")");
  const std::string multi_id = utils::ObjectId::New().Hex();
  const auto multi = client_->RequestResult("comm.pay.multiPay.createqr", Order(multi_id, 1250, 0, "mall", seller));
  ASSERT_TRUE(multi.is_string()) << multi;
  EXPECT_THAT(std::string(multi.as_string()), HasSubstr("mall_" + multi_id));
  for (const auto& got : alipay_->Requests()) {
    EXPECT_TRUE(got.signature_ok);
    EXPECT_EQ(got.params.count("app_cert_sn"), 0u);
    EXPECT_EQ(got.params.count("alipay_root_cert_sn"), 0u);
  }
  EXPECT_EQ(alipay_->Last().params.at("app_auth_token"), "e2e-key-token");

  for (const std::string mode : {"single", "multi"}) {
    SCOPED_TRACE(mode);
    const std::string route = "/pay/" + mode + "/alipay/callback";
    const std::string app = "e2ekey" + mode + std::to_string(::getpid());
    const std::string paid = utils::ObjectId::New().Hex();
    // Changed after signing: Alipay's key does not verify it.
    auto forged = alipay_->SignNotification({{"out_trade_no", app + "_" + utils::ObjectId::New().Hex()},
                                             {"trade_status", "TRADE_SUCCESS"}});
    forged["total_amount"] = "0.01";
    auto escape = [](const std::string& v) {
      std::string out;
      for (unsigned char ch : v) out += std::isalnum(ch) || ch == '_' ? std::string(1, static_cast<char>(ch)) : fmt::format("%{:02X}", ch);
      return out;
    };
    std::string forged_form;
    for (const auto& [k, v] : forged) forged_form += (forged_form.empty() ? "" : "&") + k + "=" + escape(v);
    const auto refused = Http(config_->port, "POST", route, forged_form, "application/x-www-form-urlencoded");
    EXPECT_THAT(refused.body, StartsWith(R"({"errorNo":500,"result":null,"errorDesc":")"));

    const auto answer = Http(config_->port, "POST", route,
                             alipay_->MakeNotification({{"out_trade_no", app + "_" + paid},
                                                        {"trade_status", "TRADE_SUCCESS"},
                                                        {"passback_params", ""}}),
                             "application/x-www-form-urlencoded");
    EXPECT_EQ(answer.body, "success");
    EXPECT_EQ(OnlyEvent(app), Event(paid, 0, app));
  }
}

TEST_F(KeyModesTest, WechatPublicKeyModesOverTheBusAndTheNotificationRoutes) {
  const auto& pki = testing::TestPki::Shared();
  const std::string id = utils::ObjectId::New().Hex();
  const auto single = client_->RequestResult("pay.single.crateQr", Order(id, 12.5, 1, "mall"));
  ASSERT_TRUE(single.is_string()) << single;
  EXPECT_EQ(single.as_string(), "weixin://wxpay/bizpayurl?pr=mall_" + id);
  EXPECT_EQ(single_wx_->LastRequest("/v3/pay/transactions/native").wechatpay_serial, pki.wechat_public_key_id);
  EXPECT_EQ(single_wx_->CertificateDownloads(), 0u) << "public key alone: nothing to download";

  const std::string seller = SeedSeller(*stack_, R"("wechatSellerId":"1900000109")");
  const std::string multi_id = utils::ObjectId::New().Hex();
  const auto multi = client_->RequestResult("comm.pay.multiPay.createqr", Order(multi_id, 1250, 1, "mall", seller));
  ASSERT_TRUE(multi.is_string()) << multi;
  EXPECT_EQ(multi.as_string(), "weixin://wxpay/bizpayurl?pr=mall_" + multi_id);
  EXPECT_EQ(multi_wx_->LastRequest("/v3/pay/partner/transactions/native").wechatpay_serial, pki.wechat_public_key_id);
  EXPECT_EQ(multi_wx_->CertificateDownloads(), 1u);

  struct Case {
    const char* name;
    testing::WechatGateway* gw;
    std::string route;
    std::string signer;  // the serial signing the notification
    bool handled;
  };
  const std::vector<Case> cases{
      {"single, public key", single_wx_, "/pay/single/wechat/callback", pki.wechat_public_key_id, true},
      {"single, platform certificate", single_wx_, "/pay/single/wechat/callback", pki.platform_serial, false},
      {"multi, public key", multi_wx_, "/pay/multi/wechat/callback", pki.wechat_public_key_id, true},
      {"multi, platform certificate", multi_wx_, "/pay/multi/wechat/callback", pki.platform_serial, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app = "e2ewx" + std::to_string(&c - cases.data()) + "p" + std::to_string(::getpid());
    const std::string order = utils::ObjectId::New().Hex();
    auto post = [&](const std::string& signer, const std::string& order) {
      c.gw->SignWith(signer);
      const auto n = c.gw->MakeNotification(
          testing::WechatGateway::TransactionResource(c.gw->Config().mch_id, app + "_" + order, "SUCCESS"));
      c.gw->SignWith(pki.wechat_public_key_id);
      const std::map<std::string, std::string> headers(n.headers.begin(), n.headers.end());
      return Http(config_->port, "POST", c.route, n.body, "application/json", headers).body;
    };
    if (c.handled) {
      EXPECT_EQ(post(c.signer, order), R"({"code":"SUCCESS","message":"成功"})");
      EXPECT_EQ(OnlyEvent(app), Event(order, 1, app));
    } else {
      EXPECT_THAT(post(c.signer, order), StartsWith(R"({"code":"FAIL","message":")"));
      // Only the notification that verifies afterwards reaches the stream.
      const std::string later = utils::ObjectId::New().Hex();
      EXPECT_EQ(post(pki.wechat_public_key_id, later), R"({"code":"SUCCESS","message":"成功"})");
      EXPECT_EQ(OnlyEvent(app), Event(later, 1, app));
    }
  }
}

TEST_F(ServiceTest, PayPointCreatedOverHttpIsListedOnTheBus) {
  const std::string project = testing::UniqueName("proj");
  api::JWTUser admin;
  admin.ID = "e2e-admin";
  admin.State = 1;
  const auto token = api::MakeUtilsJwt(config_->jwt_key).value()->JwtCreateToken(admin).value().token;
  const std::string point = R"({"project":")" + project + R"(","productName":"e2e point","level":1,"price":19.9,"sort":1})";

  const auto refused = Http(config_->port, "POST", "/pay/point/create", point, "application/json");
  EXPECT_EQ(utils::ParseJson(refused.body).value().as_object().at("errorNo").to_number<int64_t>(), 401)
      << refused.body;

  const auto created = Http(config_->port, "POST", "/pay/point/create", point, "application/json",
                            {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(created.status, 200) << created.body;
  const auto env = utils::ParseJson(created.body).value().as_object();
  ASSERT_EQ(env.at("errorNo").to_number<int64_t>(), 200) << created.body;
  const std::string id(env.at("result").as_string());
  EXPECT_EQ(id.size(), 24u);

  const auto list = client_->RequestResult("pay.point.list", R"({"project":")" + project + R"("})");
  ASSERT_TRUE(list.is_array()) << list;
  ASSERT_EQ(list.as_array().size(), 1u) << list;
  const auto& p = list.as_array()[0].as_object();
  EXPECT_EQ(p.at("_id").as_string(), id);
  EXPECT_EQ(p.at("productName").as_string(), "e2e point");
  EXPECT_EQ(p.at("price").to_number<double>(), 19.9);
}

// The development configuration service as the service's store constructors
// and a deployment script use it: dev values fall back to normal ones, set
// values are served at once, unknown keys are refused in the envelope.
TEST(ConfigerTest, AnswersSetAndRefuses) {
  NatsClient client(Servers::Get().stack->NatsUrl());
  const std::string key = testing::UniqueName("key");
  auto ask = [&](const std::string& subject) {
    return utils::ParseJson(client.Request(subject, R"({"Name":")" + key + R"("})")).value().as_object();
  };
  auto set = [&](const std::string& field, const std::string& value) {
    const auto r = utils::ParseJson(client.Request("set.configer", R"({"Name":")" + key + R"(",")" + field +
                                                                       R"(":")" + value + R"("})"))
                       .value()
                       .as_object();
    ASSERT_EQ(r.at("ErrorNo").to_number<int64_t>(), 200) << r;
  };

  const auto unknown = ask("request.configer");
  EXPECT_EQ(unknown.at("ErrorNo").to_number<int64_t>(), 400);
  EXPECT_THAT(std::string(unknown.at("ErrorDesc").as_string()), HasSubstr(key));

  set("Value", "normal");
  struct Case {
    const char* subject;
    const char* want;
  };
  for (const Case& c : {Case{"request.configer", "\"normal\""}, Case{"request.configer.dev", "\"normal\""}}) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(ask(c.subject).at("Result").as_string(), c.want);
  }
  // A development value leaves the normal one as it was.
  set("DevValue", "dev");
  for (const Case& c : {Case{"request.configer", "\"normal\""}, Case{"request.configer.dev", "\"dev\""}}) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(ask(c.subject).at("Result").as_string(), c.want);
  }
}

// The file of keys, in YAML or JSON, with the options replacing its values.
TEST(ConfigerTest, ServesItsFileWithOptionsWinning) {
  auto nats = testing::Stack::Start({"nats"});
  const std::string dir = MakeTempDir("paysvc-e2e-configer");
  struct Case {
    const char* name;
    const char* text;
  };
  const Case files[] = {
      {"keys.yaml", "mongo: {value: m-normal, dev: m-dev}\nredis: r-file\nplain: p-file\n"},
      {"keys.json", R"({"mongo": {"value": "m-normal", "dev": "m-dev"}, "redis": "r-file", "plain": "p-file"})"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir + "/" + f.name;
    std::ofstream(path) << f.text;
    auto configer = Process::Spawn(PAYSVC_BUILD_DIR "/tools/configer",
                                   {"-nats", nats->NatsUrl(), "-file", path, "-set", "redis=r-option"});
    ASSERT_TRUE(configer->WaitForOutput("configer ready", 20s)) << configer->Stderr();
    NatsClient client(nats->NatsUrl());
    auto result = [&](const std::string& subject, const std::string& key) {
      return std::string(client.RequestResult(subject, R"({"Name":")" + key + R"("})").as_string());
    };
    EXPECT_EQ(result("request.configer", "mongo"), "m-normal");
    EXPECT_EQ(result("request.configer.dev", "mongo"), "m-dev");
    EXPECT_EQ(result("request.configer", "redis"), "r-option");
    EXPECT_EQ(result("request.configer.dev", "plain"), "p-file");
  }
  std::filesystem::remove_all(dir);
}

// A file it cannot use ends it with status 2 and the reason, never a crash.
TEST(ConfigerTest, RefusesAnUnusableFile) {
  const std::string dir = MakeTempDir("paysvc-e2e-configer-bad");
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"mongo: [a, b]\n", "is neither a text nor {value, dev}"},
      {"mongo: {value: [a, b]}\n", "cannot read"},
      {"? [a, b]\n: x\n", "cannot read"},
      {"mongo: {value: a\n", "cannot read"},
      {"- a\n- b\n", "is not a mapping of keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir + "/keys.yaml";
    std::ofstream(path) << c.text;
    auto configer = Process::Spawn(PAYSVC_BUILD_DIR "/tools/configer", {"-nats", "nats://127.0.0.1:1", "-file", path});
    EXPECT_EQ(configer->Wait(20s), 2);
    EXPECT_THAT(configer->Stderr(), HasSubstr(c.reason));
  }
  std::filesystem::remove_all(dir);
}

// Lifecycle cases, each with a service of its own (without provider
// credentials) on the binary's servers.
class LifecycleTest : public ::testing::Test {
 protected:
  std::unique_ptr<Process> StartOwn(int port) {
    own_dir_ = MakeTempDir("paysvc-e2e-own");
    ServiceConfig c{Servers::Get().stack->NatsUrl(), port, {}, {}};
    WriteConfig(own_dir_, c);
    return StartPaysvc(own_dir_);
  }
  void TearDown() override {
    if (!own_dir_.empty()) std::filesystem::remove_all(own_dir_);
  }
  std::string own_dir_;
};

// Also the command line winning over the file and the NATS variable: the
// file names a dead NATS and another port, the variable another dead NATS.
TEST_F(LifecycleTest, SigtermAfterStartEndsWithStatusOneAboutASecondLater) {
  const int port = testing::FreePort();
  own_dir_ = MakeTempDir("paysvc-e2e-own");
  WriteConfig(own_dir_, ServiceConfig{"nats://127.0.0.1:" + std::to_string(testing::FreePort()), testing::FreePort(),
                                      {}, {}});
  const std::string url = Servers::Get().stack->NatsUrl();
  // The store driver's counters live in shared memory unless the suite turned
  // that off; here they must be, to see the exit remove them.
  auto p = StartPaysvc(own_dir_, {"-nats", url, "--port=" + std::to_string(port)},
                       {{"NATS", "nats://127.0.0.1:" + std::to_string(testing::FreePort())},
                        {"MONGOC_DISABLE_SHM", std::nullopt}});
  const std::string counters = "/dev/shm/mongoc-" + std::to_string(p->Pid());
  ASSERT_TRUE(WaitServing(*p, port, 60s)) << p->Stdout() << p->Stderr();
  // HTTP may listen before the bus loop has taken over the signals; the loop
  // has once its watcher reports in.
  ASSERT_TRUE(p->WaitForOutput("Watching Stream succ=>", 30s)) << p->Stdout();
  EXPECT_THAT(p->Stdout(), HasSubstr("\n" + url + " " + std::to_string(port) + "\n"));
  // Without provider credentials the clients are absent, and that is logged.
  EXPECT_THAT(p->Stdout(), HasSubstr("支付宝客户端创建失败"));

  EXPECT_TRUE(std::filesystem::exists(counters));

  const auto t0 = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  const auto status = p->Wait(20s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 1) << p->Stderr();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(std::filesystem::exists(counters)) << "the exit left the driver's shared memory behind";
}

// Under load: every request the service had taken when the signal came is
// answered (bus requests that reach it afterwards find no responder, HTTP
// connections afterwards are refused), and it still ends with status 1 about a
// second after the signal. Closing the listener resets the connections the
// system completed in the instant after the service took the last one: a
// connection opened after the signal that is reset before any answer was
// never taken; one opened before it, or already answered on, was.
TEST_F(LifecycleTest, SigtermAnswersTheRequestsInFlight) {
  auto& s = Servers::Get();
  const int port = testing::FreePort();
  own_dir_ = MakeTempDir("paysvc-e2e-own");
  WriteConfig(own_dir_, ServiceConfig{s.stack->NatsUrl(), port, s.gateway.Url(), s.pki});
  auto p = StartPaysvc(own_dir_);
  ASSERT_TRUE(WaitServing(*p, port, 60s)) << p->Stdout() << p->Stderr();
  ASSERT_TRUE(p->WaitForOutput("Watching Stream succ=>", 30s)) << p->Stdout();
  // Payments then take a provider call of 300 ms, so that some are always
  // in progress.
  s.gateway.SetDelay(300ms);
  struct Counts {
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};  // never taken: no responder, connection refused or reset untaken
    std::atomic<int> lost{0};     // taken and never answered
  };
  Counts bus;
  Counts http;
  std::atomic<bool> done{false};
  std::atomic<std::chrono::steady_clock::time_point> signalled{std::chrono::steady_clock::time_point::max()};
  std::vector<std::thread> load;
  for (int i = 0; i < 8; ++i) {
    load.emplace_back([&] {
      NatsClient client(s.stack->NatsUrl());
      while (!done) {
        utils::JsonWriter w;
        w.BeginObject().Field("_id", utils::ObjectId::New().Hex()).Field("name", "e2e order").Field("amount", 1.5);
        w.Field("payMode", 0).Field("project", "mall").EndObject();
        const std::string body = w.Take();
        natsMsg* raw = nullptr;
        const natsStatus st = natsConnection_Request(&raw, client.get(), "pay.single.crateQr", body.data(),
                                                     static_cast<int>(body.size()), 3000);
        comm::NatsMsgPtr reply(raw);
        if (st == NATS_OK) {
          ++bus.answered;
        } else if (st == NATS_NO_RESPONDERS) {
          ++bus.refused;
        } else {
          ++bus.lost;
        }
      }
    });
  }
  for (int i = 0; i < 8; ++i) {
    load.emplace_back([&] {
      std::optional<api::testing::Client> c;
      bool maybe_untaken = false;  // opened after the signal, nothing answered on it yet
      while (!done) {
        try {
          if (!c) {
            c.emplace(port);
            maybe_untaken = std::chrono::steady_clock::now() >= signalled.load();
          }
        } catch (const std::exception&) {
          ++http.refused;
          std::this_thread::sleep_for(10ms);
          continue;
        }
        try {
          c->WriteRaw("GET /pay/print HTTP/1.1\r\nHost: x\r\n\r\n");
        } catch (const std::exception&) {
          c.reset();  // closed before this request was sent
          continue;
        }
        try {
          auto r = c->Read();
          ++http.answered;
          maybe_untaken = false;
          if (r.Header("Connection") == "close") c.reset();
        } catch (const std::exception&) {
          ++(maybe_untaken ? http.refused : http.lost);
          c.reset();
        }
      }
    });
  }
  while (bus.answered < 16 || http.answered < 16) std::this_thread::sleep_for(10ms);

  const auto t0 = std::chrono::steady_clock::now();
  signalled = t0;
  p->Signal(SIGTERM);
  const auto status = p->Wait(20s);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Requests after the end find nobody: stop once each kind saw that.
  while (bus.refused == 0 || http.refused == 0) std::this_thread::sleep_for(10ms);
  done = true;
  for (auto& t : load) t.join();
  s.gateway.SetDelay(0ms);

  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 1) << p->Stderr();
  EXPECT_EQ(bus.lost.load(), 0) << bus.answered << " bus requests answered";
  EXPECT_EQ(http.lost.load(), 0) << http.answered << " HTTP requests answered";
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  std::cout << "exit " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after SIGTERM; answered " << bus.answered << " bus, " << http.answered << " HTTP requests\n";
}

// Payment notifications on kept-alive connections and bus requests, both
// steady while the signal comes: every request the service took is
// answered, and every notification it read is answered "success" (its event
// went out before the bus closed), also the one that arrives on a connection
// opened before the signal once the bus services have answered their last.
TEST_F(LifecycleTest, SigtermAnswersTheNotificationsTakenWithSuccess) {
  auto& s = Servers::Get();
  const int port = testing::FreePort();
  own_dir_ = MakeTempDir("paysvc-e2e-own");
  WriteConfig(own_dir_, ServiceConfig{s.stack->NatsUrl(), port, s.gateway.Url(), s.pki});
  auto p = StartPaysvc(own_dir_);
  NatsClient orders(s.stack->NatsUrl());
  ASSERT_TRUE(WaitServing(*p, port, 60s, &orders)) << p->Stdout() << p->Stderr();
  ASSERT_TRUE(p->WaitForOutput("Watching Stream succ=>", 30s)) << p->Stdout();

  // Trades the gateway took, each to be notified paid once: every
  // notification moves a payment and pushes its event.
  constexpr int kNotifiers = 4;
  constexpr int kTradesEach = 25;
  auto order = [](const std::string& id) {
    utils::JsonWriter w;
    w.BeginObject().Field("_id", id).Field("name", "e2e order").Field("amount", 1.5).Field("payMode", 0);
    w.Field("project", "mall").EndObject();
    return w.Take();
  };
  std::vector<std::string> ids;
  for (int i = 0; i < kNotifiers * kTradesEach; ++i) {
    ids.push_back(utils::ObjectId::New().Hex());
    (void)orders.RequestResult("pay.single.crateQr", order(ids.back()));
  }
  std::map<std::string, testing::AlipayGateway::TakenTrade> taken;
  for (const auto& t : s.gateway.Taken()) taken[t.out_trade_no] = t;
  std::vector<testing::AlipayGateway::TakenTrade> trades;
  for (const auto& id : ids) {
    ASSERT_TRUE(taken.contains("mall_" + id)) << id;
    trades.push_back(taken.at("mall_" + id));
  }
  const std::string path = trades.front().notify_url.substr(trades.front().notify_url.find("/pay/"));

  s.gateway.SetDelay(300ms);
  struct Counts {
    std::atomic<int> sent{0};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};   // answered, but not with success
    std::atomic<int> refused{0};  // never taken
    std::atomic<int> lost{0};     // taken and never answered
  };
  Counts bus;
  Counts notes;
  std::atomic<bool> done{false};
  std::atomic<int> notifiers_left{kNotifiers};
  std::atomic<std::chrono::steady_clock::time_point> signalled{std::chrono::steady_clock::time_point::max()};
  std::vector<std::thread> load;
  constexpr int kAskers = 4;
  std::atomic<int> askers_refused{0};  // whose last request was answered, the next refused
  for (int i = 0; i < kAskers; ++i) {
    load.emplace_back([&] {
      NatsClient client(s.stack->NatsUrl());
      bool refused = false;
      while (!done) {
        const std::string body = order(utils::ObjectId::New().Hex());
        natsMsg* raw = nullptr;
        ++bus.sent;
        const natsStatus st = natsConnection_Request(&raw, client.get(), "pay.single.crateQr", body.data(),
                                                     static_cast<int>(body.size()), 3000);
        comm::NatsMsgPtr reply(raw);
        if (st == NATS_OK) {
          ++bus.answered;
        } else if (st == NATS_NO_RESPONDERS) {
          ++bus.refused;
          if (!std::exchange(refused, true)) ++askers_refused;
        } else {
          ++bus.lost;
        }
      }
    });
  }
  for (int n = 0; n < kNotifiers; ++n) {
    load.emplace_back([&, n] {
      std::optional<api::testing::Client> c;
      bool maybe_untaken = false;  // opened after the signal, nothing answered on it yet
      for (int i = 0; i < kTradesEach && !done; ++i) {
        const auto& trade = trades[n * kTradesEach + i];
        const std::string body = s.gateway.MakeNotification(
            testing::AlipayGateway::TradeNotice(trade, "pay", "2024010122001400000000000001"));
        // After the signal: once every asker's last request was answered
        // and the next one found no service.
        while (std::chrono::steady_clock::now() >= signalled.load() && askers_refused < kAskers && !done) {
          std::this_thread::sleep_for(1ms);
        }
        try {
          if (!c) {
            c.emplace(port);
            maybe_untaken = std::chrono::steady_clock::now() >= signalled.load();
          }
          auto r = c->Send(boost::beast::http::verb::post, path, {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                           body);
          ++(r.body == "success" ? notes.answered : notes.failed);
          maybe_untaken = false;
          if (r.Header("Connection") == "close") c.reset();
        } catch (const std::exception&) {
          // Refused, or reset before anything was answered on a connection
          // opened after the signal: never taken.
          ++(!c || maybe_untaken ? notes.refused : notes.lost);
          c.reset();
          if (std::chrono::steady_clock::now() >= signalled.load()) break;
        }
      }
      --notifiers_left;
    });
  }
  // Bus requests in their provider call, notifications on their way.
  while (bus.sent < 4 || notes.answered < 2 * kNotifiers) std::this_thread::sleep_for(1ms);

  signalled = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  const auto status = p->Wait(20s);
  while (bus.refused == 0) std::this_thread::sleep_for(10ms);
  done = true;
  for (auto& t : load) t.join();
  s.gateway.SetDelay(0ms);

  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 1) << p->Stderr();
  EXPECT_EQ(bus.lost.load(), 0) << bus.answered << " bus requests answered";
  EXPECT_EQ(notes.lost.load(), 0) << notes.answered << " notifications answered";
  EXPECT_EQ(notes.failed.load(), 0) << notes.answered << " notifications answered with success";
  EXPECT_LT(notes.answered.load(), kNotifiers * kTradesEach) << "every notification went before the signal";
  std::cout << "answered " << bus.answered << " bus requests and " << notes.answered << " notifications\n";
}

// A supervisor must not read a taken port as a clean stop (status 0, as it was).
TEST_F(LifecycleTest, TakenHttpPortEndsWithStatusTwo) {
  // A listener of ours on the port the service is told to use.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto p = StartOwn(port);
  const auto status = p->Wait(60s);
  ::close(fd);
  ASSERT_TRUE(status.has_value()) << "still running with its port taken";
  EXPECT_EQ(*status, 2) << p->Stderr();
  // It got as far as the bus before HTTP gave up, and said why.
  EXPECT_THAT(p->Stdout(), HasSubstr("nats bus Connected"));
  const std::string reason = "cannot listen on Port " + std::to_string(port) + ": listen tcp :" + std::to_string(port) +
                             ": Address already in use";
  EXPECT_THAT(p->Stdout(), HasSubstr("the corvel service start fail " + reason));
  EXPECT_EQ(p->Stderr(), reason + "\n");
}

}  // namespace
}  // namespace paysvc::e2e
