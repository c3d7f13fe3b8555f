// The provider notification routes over loopback HTTP: notifications signed
// (and for WeChat Pay encrypted) with the test PKI, events pushed to a real
// JetStream and read back by a pull consumer of the project's stream.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/callback.hpp"
#include "comm/nats_bus.hpp"
#include "comm/nats_handles.hpp"
#include "comm/nats_stream.hpp"
#include "comm/pay/records.hpp"
#include "conf/app_conf.hpp"
#include "pay/pay.hpp"
#include "pay/wechatpay/notify.hpp"
#include "tests/integration/api/http_client.hpp"
#include "tests/integration/api/service_fixture.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/test_pki.hpp"
#include "tools/gateways/wechat_gateway.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"

namespace paysvc::api::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using paysvc::testing::AlipayGateway;
using paysvc::testing::TestPki;
using paysvc::testing::WechatGateway;
using V = bhttp::verb;

// The failure guard's envelope: errorNo 500, "系统异常", the failure in "result".
bool IsSysErr(const std::string& body) {
  auto v = utils::ParseJson(body);
  if (!v || !v->is_object()) return false;
  const json::object& o = v->as_object();
  return o.contains("errorNo") && o.at("errorNo") == json::value(500) && o.contains("errorDesc") &&
         o.at("errorDesc") == json::value("系统异常");
}

// True when the lines occur in out in this order (other lines may come between).
bool InOrder(const std::string& out, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& l : lines) {
    at = out.find(l + "\n", at);
    if (at == std::string::npos) return false;
    at += l.size();
  }
  return true;
}

// A project name of the test's own; no underscore, which would end the project part.
std::string NewProject() {
  std::string p = paysvc::testing::UniqueName("shop");
  for (char& ch : p) {
    if (ch == '_') ch = '-';
  }
  return p;
}

std::string UrlEncode(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

std::string Form(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) out += (out.empty() ? "" : "&") + UrlEncode(k) + "=" + UrlEncode(v);
  return out;
}

std::string Event(const std::string& order, int pay_mode, const std::string& project) {
  return fmt::format(R"({{"_id":"{}","payMode":{},"expireTime":"0001-01-01T00:00:00Z","modName":"{}","SellerKey":""}})",
                     order, pay_mode, project);
}

class NotifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Shared();
    auto& stack = paysvc::testing::Stack::Shared();
    s_->dir = fs::temp_directory_path() / paysvc::testing::UniqueName("notify");
    s_->files = TestPki::Shared().WriteFiles(s_->dir.string());
    paysvc::testing::WechatGatewayConfig multi_cfg = paysvc::testing::DefaultWechatGatewayConfig();
    multi_cfg.api_v3_key = "MultiApiV3Key0123456789abcdefXYZ";
    s_->wechat_single = std::make_unique<WechatGateway>();
    s_->wechat_multi = std::make_unique<WechatGateway>(multi_cfg);

    s_->conf = TestConf();
    s_->conf->ShopName = "tavix";
    conf::SinglePayParams other;
    other.Name = "other";
    other.AliPay.AliPayPublicCertPath = s_->files.at("app_cert");
    conf::SinglePayParams single;
    single.Name = "tavix";
    single.AliPay.AliPayPublicCertPath = s_->files.at("alipay_cert");
    FillWechat(single.WechatPay, *s_->wechat_single);
    conf::MultiPayParam multi;
    multi.Name = "tavix";
    multi.AliPay.AliPayPublicCertPath = s_->files.at("alipay_cert");
    FillWechat(multi.WechatPay, *s_->wechat_multi);
    s_->conf->Single = {other, single};
    s_->conf->Multi = {multi};
    s_->clients = pay::NewPay(*s_->conf);
    ASSERT_TRUE(s_->clients.WechatClient(SINGLE) && s_->clients.WechatClient(MULTI));

    s_->bus = comm::NewNatsBus(stack.NatsUrl(), -1, 1, {}).value();
    s_->running = std::make_unique<Running>(TestService(s_->conf, nullptr, s_->bus.get(), s_->clients));
  }
  static void TearDownTestSuite() {
    s_->running.reset();
    fs::remove_all(s_->dir);
    delete s_;
    s_ = nullptr;
  }

  template <class W>
  static void FillWechat(W& w, const WechatGateway& gw) {
    w.MchId = gw.Config().mch_id;
    w.SerialNo = gw.Config().merchant_serial;
    w.ApiV3Key = gw.Config().api_v3_key;
    w.PrivateKey = s_->files.at("merchant_key");
    w.BaseUrl = gw.BaseUrl();
  }

  static Reply PostForm(const std::string& target, std::string body) {
    return Fetch(s_->running->Port(), V::post, target, {{"Content-Type", "application/x-www-form-urlencoded"}},
                 std::move(body));
  }
  static Reply PostWechat(const std::string& target, const WechatGateway::Notification& n) {
    return Fetch(s_->running->Port(), V::post, target, n.headers, n.body);
  }

  // Every event stored on the address's stream for its topic, read (and
  // acknowledged) by a pull consumer of the stream; none when the stream does not exist.
  static std::vector<std::string> Drain(const std::string& address) {
    comm::StreamAddress a = comm::ParseStreamAddress(address).value();
    natsConnection* nc = s_->bus->GetNatsConn();
    jsCtx* raw_js = nullptr;
    EXPECT_EQ(natsConnection_JetStream(&raw_js, nc, nullptr), NATS_OK);
    comm::JsCtxPtr js(raw_js);
    jsErrCode jerr = static_cast<jsErrCode>(0);
    jsStreamInfo* raw_si = nullptr;
    if (js_GetStreamInfo(&raw_si, js.get(), a.Stream.c_str(), nullptr, &jerr) != NATS_OK) return {};
    comm::JsStreamInfoPtr si(raw_si);

    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = a.Stream.c_str();
    natsSubscription* raw_sub = nullptr;
    if (js_PullSubscribe(&raw_sub, js.get(), a.Topic.c_str(), "test-reader", nullptr, &so, &jerr) != NATS_OK) {
      // A stream that does not take the topic: only its count can tell.
      return std::vector<std::string>(static_cast<std::size_t>(si->State.Msgs), "<message on another subject>");
    }
    comm::NatsSubscriptionPtr sub(raw_sub);
    std::vector<std::string> out;
    while (true) {
      comm::NatsMsgList list;
      if (natsSubscription_Fetch(list.get(), sub.get(), 10, 300, &jerr) != NATS_OK) break;
      for (int i = 0; i < list.Count(); ++i) {
        comm::NatsMsgPtr m = list.Take(i);
        out.emplace_back(natsMsg_GetData(m.get()), static_cast<std::size_t>(natsMsg_GetDataLength(m.get())));
        natsMsg_Ack(m.get(), nullptr);
      }
    }
    js_DeleteConsumer(js.get(), a.Stream.c_str(), "test-reader", nullptr, &jerr);
    return out;
  }
  static std::vector<std::string> Succ(const std::string& project) { return Drain(comm::pay::NewAppPaySuccSubject(project)); }
  static std::vector<std::string> Fail(const std::string& project) { return Drain(comm::pay::NewAppPayFailSubject(project)); }

  struct Shared {
    fs::path dir;
    std::map<std::string, std::string> files;
    AlipayGateway alipay;
    std::unique_ptr<WechatGateway> wechat_single;
    std::unique_ptr<WechatGateway> wechat_multi;
    std::shared_ptr<conf::AppConf> conf;
    std::unique_ptr<comm::NatsBus> bus;
    pay::Registry clients;  // the accounts that verify notifications
    std::unique_ptr<Running> running;
  };
  static Shared* s_;
};

NotifyTest::Shared* NotifyTest::s_ = nullptr;

struct Route {
  const char* path;
  const char* name;  // the header banner's word
  int trailing;      // hyphens after an outcome banner's word
};

std::string Header(const Route& r) { return std::string(44, '-') + r.name + std::string(40, '-'); }
const std::string kRule(105, '-');
std::string Outcome(const Route& r, const std::string& word) {
  return std::string(16, '-') + word + std::string(static_cast<std::size_t>(r.trailing), '-');
}

const Route kAliRoutes[] = {{"/pay/single/alipay/callback", "alipay-single-callback", 23},
                            {"/pay/multi/alipay/callback", "alipay-multi-callback", 22}};
const Route kWechatRoutes[] = {{"/pay/single/wechat/callback", "wechat-single-callback", 22},
                               {"/pay/multi/wechat/callback", "wechat-multi-callback", 22}};

TEST_F(NotifyTest, AlipayOutcomesReachTheProjectStreams) {
  struct Case {
    const char* name;
    std::optional<std::string> status;
    const char* moved;   // "success", "fail", or nullptr: a state that moves nothing
    std::string suffix;  // after the order id in out_trade_no
    std::map<std::string, std::string> extra{};
  };
  const std::vector<Case> cases{
      {"paid", "TRADE_SUCCESS", "success", ""},
      {"paid, empty parameters signed as name=", "TRADE_SUCCESS", "success", "", {{"passback_params", ""}, {"body", ""}}},
      {"waiting", "WAIT_BUYER_PAY", nullptr, ""},
      {"closed, an empty parameter", "TRADE_CLOSED", "fail", "", {{"buyer_logon_id", ""}}},
      {"lower case", "trade_success", nullptr, ""},
      {"no status", std::nullopt, nullptr, ""},
  };
  for (const Route& route : kAliRoutes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.path) + ": " + c.name);
      const std::string project = NewProject();
      const std::string order = utils::ObjectId::New().Hex();
      std::map<std::string, std::string> p{{"out_trade_no", project + "_" + order + c.suffix},
                                           {"trade_no", "2024010122001"},
                                           {"total_amount", "0.01"},
                                           {"notify_time", "2024-01-01 10:00:00"}};
      if (c.status) p["trade_status"] = *c.status;
      p.insert(c.extra.begin(), c.extra.end());
      ::testing::internal::CaptureStdout();
      Reply r = PostForm(route.path, s_->alipay.MakeNotification(p));
      const std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "success");
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      const std::vector<std::string> one{Event(order, 0, project)};
      const std::string moved = c.moved != nullptr ? c.moved : "";
      EXPECT_EQ(Succ(project), moved == "success" ? one : std::vector<std::string>{});
      EXPECT_EQ(Fail(project), moved == "fail" ? one : std::vector<std::string>{});
      if (c.moved != nullptr) {
        EXPECT_TRUE(InOrder(out, {Header(route), kRule, Outcome(route, moved), Outcome(route, "success-end")})) << out;
      } else {
        EXPECT_TRUE(InOrder(out, {Header(route), kRule, Outcome(route, "success-end")})) << out;
        EXPECT_FALSE(InOrder(out, {Outcome(route, "fail")})) << out;
      }
      // The route's dump of the request (it names the path) comes before the handler's banners.
      EXPECT_LT(out.find(route.path), out.find(Header(route))) << out;
    }
  }
}

TEST_F(NotifyTest, AlipayRefusalsPushNothing) {
  for (const Route& route : kAliRoutes) {
    SCOPED_TRACE(route.path);
    const std::string project = NewProject();
    const std::string order = utils::ObjectId::New().Hex();
    const std::string trade_no = project + "_" + order;
    auto signed_params = s_->alipay.SignNotification({{"out_trade_no", trade_no}, {"trade_status", "TRADE_SUCCESS"}});
    auto tampered = signed_params;
    tampered["out_trade_no"] = project + "_" + utils::ObjectId::New().Hex();
    auto resigned_sign = signed_params;
    resigned_sign["sign"] = s_->alipay.SignNotification({{"out_trade_no", trade_no}, {"trade_status", "WAIT"}})["sign"];
    auto unsigned_params = signed_params;
    unsigned_params.erase("sign");
    // Signed without out_trade_no, so that the check passes and the number is what is missing.
    const std::string no_number = s_->alipay.MakeNotification({{"trade_status", "TRADE_SUCCESS"}});

    struct Case {
      const char* name;
      std::string target_suffix;
      std::string body;
      bool guard;  // answered by the failure guard; else the envelope with the check's error
    };
    const std::string failed = R"({"errorNo":500,"result":null,"errorDesc":")";
    const std::vector<Case> cases{
        {"tampered parameter", "", Form(tampered), false},
        {"signature of other content", "", Form(resigned_sign), false},
        {"no signature", "", Form(unsigned_params), false},
        {"not a form", "", "out_trade_no=%zz", false},
        {"missing out_trade_no", "", no_number, true},
        {"out_trade_no twice in the body", "", no_number + "&out_trade_no=" + trade_no + "&out_trade_no=" + trade_no,
         true},
        {"out_trade_no in body and query", "?out_trade_no=" + trade_no, no_number + "&out_trade_no=" + trade_no,
         true},
        {"no underscore", "",
         s_->alipay.MakeNotification({{"out_trade_no", project + order}, {"trade_status", "TRADE_SUCCESS"}}), true},
        // Which underscore ends the project only the ledger's record can tell.
        {"more than one underscore", "",
         s_->alipay.MakeNotification({{"out_trade_no", trade_no + "_extra_more"}, {"trade_status", "TRADE_SUCCESS"}}),
         false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ::testing::internal::CaptureStdout();
      Reply r = PostForm(std::string(route.path) + c.target_suffix, c.body);
      const std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(r.status, 200);
      if (c.guard) {
        EXPECT_TRUE(IsSysErr(r.body)) << r.body;
      } else {
        EXPECT_EQ(r.body.rfind(failed, 0), 0u) << r.body;
        EXPECT_GT(r.body.size(), failed.size() + 2) << "an error text";
        EXPECT_FALSE(IsSysErr(r.body)) << r.body;
      }
      EXPECT_TRUE(InOrder(out, {Header(route), kRule})) << out;
      EXPECT_FALSE(InOrder(out, {Outcome(route, "success")})) << out;
      EXPECT_FALSE(InOrder(out, {Outcome(route, "fail")})) << out;
    }
    EXPECT_TRUE(Succ(project).empty());
    EXPECT_TRUE(Fail(project).empty());
  }
}

TEST_F(NotifyTest, EachAlipayRouteChecksWithTheCertificateOfItsMode) {
  // The single-merchant settings of another shop hold a certificate that did not sign.
  auto conf = std::make_shared<conf::AppConf>(*s_->conf);
  conf->ShopName = "other";
  conf->Multi[0].Name = "other";
  conf->Multi[0].AliPay.AliPayPublicCertPath = s_->files.at("alipay_cert");
  Running running(TestService(conf, nullptr, s_->bus.get(), pay::NewPay(*conf)));
  const std::string project = NewProject();
  const std::string order = utils::ObjectId::New().Hex();
  const std::string body =
      s_->alipay.MakeNotification({{"out_trade_no", project + "_" + order}, {"trade_status", "TRADE_SUCCESS"}});
  Reply single = Fetch(running.Port(), V::post, "/pay/single/alipay/callback",
                       {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  EXPECT_EQ(single.body.rfind(R"({"errorNo":500,"result":null,"errorDesc":")", 0), 0u) << single.body;
  EXPECT_TRUE(Succ(project).empty());
  Reply multi = Fetch(running.Port(), V::post, "/pay/multi/alipay/callback",
                      {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  EXPECT_EQ(multi.body, "success");
  EXPECT_EQ(Succ(project), std::vector<std::string>{Event(order, 0, project)});

  // A shop without settings, or whose certificate cannot be read, cannot check anything.
  auto none = std::make_shared<conf::AppConf>(*s_->conf);
  none->ShopName = "nobody";
  auto unreadable = std::make_shared<conf::AppConf>(*s_->conf);
  for (auto& p : unreadable->Single) p.AliPay.AliPayPublicCertPath = (s_->dir / "missing.pem").string();
  for (auto& p : unreadable->Multi) p.AliPay.AliPayPublicCertPath = (s_->dir / "missing.pem").string();
  for (const auto& c : {none, unreadable}) {
    Running bare(TestService(c, nullptr, s_->bus.get(), pay::NewPay(*c)));
    for (const Route& route : kAliRoutes) {
      SCOPED_TRACE(std::string(route.path) + (c == none ? ": no settings" : ": unreadable certificate"));
      Reply r = Fetch(bare.Port(), V::post, route.path, {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
      EXPECT_EQ(r.body.rfind(R"({"errorNo":500,"result":null,"errorDesc":")", 0), 0u) << r.body;
      EXPECT_FALSE(IsSysErr(r.body)) << r.body;
    }
  }
  EXPECT_TRUE(Succ(project).empty());
}

TEST_F(NotifyTest, WechatOutcomesReachTheProjectStreams) {
  struct Case {
    const char* name;
    std::string state;  // empty: a refund record without "trade_state"
    const char* moved;  // "success", "fail", or nullptr: a state that moves nothing
  };
  const std::vector<Case> cases{
      {"paid", "SUCCESS", "success"},
      {"not paid yet", "NOTPAY", nullptr},
      {"closed", "CLOSED", "fail"},
      {"lower case", "success", nullptr},
      {"refund record", "", "fail"},
  };
  const WechatGateway* gateways[] = {s_->wechat_single.get(), s_->wechat_multi.get()};
  for (int i = 0; i < 2; ++i) {
    const Route& route = kWechatRoutes[i];
    const WechatGateway& gw = *gateways[i];
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.path) + ": " + c.name);
      const std::string project = NewProject();
      const std::string order = utils::ObjectId::New().Hex();
      std::string resource;
      if (c.state.empty()) {
        resource = json::serialize(json::object{{"mchid", gw.Config().mch_id},
                                                {"out_trade_no", project + "_" + order},
                                                {"refund_status", "SUCCESS"},
                                                {"amount", json::object{{"total", 1}, {"refund", 1}}}});
      } else {
        resource = WechatGateway::TransactionResource(gw.Config().mch_id, project + "_" + order, c.state);
      }
      ::testing::internal::CaptureStdout();
      Reply r = PostWechat(route.path, gw.MakeNotification(resource, c.state.empty() ? "REFUND.SUCCESS" : "TRANSACTION.SUCCESS"));
      const std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, R"({"code":"SUCCESS","message":"成功"})");
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
      const std::vector<std::string> one{Event(order, 1, project)};
      const std::string moved = c.moved != nullptr ? c.moved : "";
      EXPECT_EQ(Succ(project), moved == "success" ? one : std::vector<std::string>{});
      EXPECT_EQ(Fail(project), moved == "fail" ? one : std::vector<std::string>{});
      if (c.moved != nullptr) {
        EXPECT_TRUE(InOrder(out, {Header(route), kRule, Outcome(route, moved), Outcome(route, "success-end")})) << out;
      } else {
        EXPECT_TRUE(InOrder(out, {Header(route), kRule, Outcome(route, "success-end")})) << out;
        EXPECT_FALSE(InOrder(out, {Outcome(route, "fail")})) << out;
      }
    }
  }
}

TEST_F(NotifyTest, WechatRefusalsPushNothing) {
  WechatGateway* gateways[] = {s_->wechat_single.get(), s_->wechat_multi.get()};
  for (int i = 0; i < 2; ++i) {
    const Route& route = kWechatRoutes[i];
    WechatGateway& gw = *gateways[i];
    WechatGateway& other = *gateways[1 - i];
    SCOPED_TRACE(route.path);
    const std::string project = NewProject();
    const std::string order = utils::ObjectId::New().Hex();
    const std::string paid = WechatGateway::TransactionResource(gw.Config().mch_id, project + "_" + order, "SUCCESS");

    WechatGateway::Notification good = gw.MakeNotification(paid);
    WechatGateway::Notification tampered = good;
    tampered.body.insert(tampered.body.size() - 1, R"(,"extra":1)");
    WechatGateway::Notification not_json = good;
    not_json.body = "{not json";
    WechatGateway::Notification unknown_serial = good;
    for (auto& [k, v] : unknown_serial.headers) {
      if (k == "Wechatpay-Serial") v = "00FF";
    }
    gw.SetFault(WechatGateway::Fault::kBadSignature);
    WechatGateway::Notification bad_sig = gw.MakeNotification(paid);
    gw.SetFault(WechatGateway::Fault::kNone);

    struct Case {
      const char* name;
      WechatGateway::Notification n;
    };
    const std::vector<Case> cases{
        {"signature over other bytes", bad_sig},
        {"body changed after signing", tampered},
        {"unknown platform serial", unknown_serial},
        {"body not JSON", not_json},
        {"encrypted with another API v3 key", gw.MakeNotification(paid, "TRANSACTION.SUCCESS", "AnotherApiV3Key0123456789abcdef!")},
        {"encrypted with the other mode's key", other.MakeNotification(paid)},
        {"resource not JSON", gw.MakeNotification("plain text")},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ::testing::internal::CaptureStdout();
      Reply r = PostWechat(route.path, c.n);
      const std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(r.status, 200);
      auto body = utils::ParseJson(r.body);
      ASSERT_TRUE(body.has_value()) << r.body;
      EXPECT_EQ(r.body.rfind(R"({"code":"FAIL","message":")", 0), 0u) << r.body;
      EXPECT_FALSE(body->as_object().at("message").as_string().empty());
      EXPECT_EQ(body->as_object().size(), 2u);
      EXPECT_TRUE(InOrder(out, {Header(route), kRule})) << out;
      EXPECT_FALSE(InOrder(out, {Outcome(route, "success")})) << out;
      EXPECT_FALSE(InOrder(out, {Outcome(route, "fail")})) << out;
    }
    // A number without an underscore is no notification of ours.
    Reply r = PostWechat(route.path, gw.MakeNotification(WechatGateway::TransactionResource(gw.Config().mch_id, project + order, "SUCCESS")));
    EXPECT_TRUE(IsSysErr(r.body)) << r.body;
    r = PostWechat(route.path, gw.MakeNotification(R"({"trade_state":"SUCCESS"})"));
    EXPECT_TRUE(IsSysErr(r.body)) << r.body;

    EXPECT_TRUE(Succ(project).empty());
    EXPECT_TRUE(Fail(project).empty());
  }
}

// The provider's own verifier rules: each stray notification is refused with
// FAIL and pushes nothing; the rows that keep within them are handled.
TEST_F(NotifyTest, WechatVerifierRulesOfTheProvider) {
  using D = WechatGateway::Deviation;
  auto with = [](auto change) {
    D d;
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    D deviation;
    bool handled;
  };
  const std::vector<Case> cases{
      {"290 s old", with([](D& d) { d.age = std::chrono::seconds(290); }), true},
      {"300 s old", with([](D& d) { d.age = std::chrono::seconds(300); }), false},
      // Ahead, the gap only shrinks while the request is on its way: exactly
      // 300 s would be accepted by a service that reads the clock a second later.
      {"310 s ahead", with([](D& d) { d.age = std::chrono::seconds(-310); }), false},
      {"time stamp at the 64-bit minimum", with([](D& d) { d.timestamp = "-9223372036854775808"; }), false},
      {"time stamp at the 64-bit maximum", with([](D& d) { d.timestamp = "9223372036854775807"; }), false},
      {"empty algorithm", with([](D& d) { d.algorithm = ""; }), false},
      {"algorithm in lower case", with([](D& d) { d.algorithm = "aead_aes_256_gcm"; }), false},
      {"nonce of 16 bytes", with([](D& d) { d.nonce_size = 16; }), false},
      {"nonce of 8 bytes", with([](D& d) { d.nonce_size = 8; }), false},
      {"signature type named", with([](D& d) { d.signature_type = "WECHATPAY2-SHA256-RSA2048"; }), true},
      {"another signature type", with([](D& d) { d.signature_type = "WECHATPAY2-SM2-WITH-SM3"; }), false},
  };
  WechatGateway* gateways[] = {s_->wechat_single.get(), s_->wechat_multi.get()};
  for (int i = 0; i < 2; ++i) {
    const Route& route = kWechatRoutes[i];
    WechatGateway& gw = *gateways[i];
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.path) + ": " + c.name);
      const std::string project = NewProject();
      const std::string order = utils::ObjectId::New().Hex();
      gw.SetDeviation(c.deviation);
      const WechatGateway::Notification n =
          gw.MakeNotification(WechatGateway::TransactionResource(gw.Config().mch_id, project + "_" + order, "SUCCESS"));
      gw.SetDeviation({});
      ::testing::internal::CaptureStdout();
      Reply r = PostWechat(route.path, n);
      const std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(r.status, 200);
      if (c.handled) {
        EXPECT_EQ(r.body, R"({"code":"SUCCESS","message":"成功"})");
        EXPECT_EQ(Succ(project), std::vector<std::string>{Event(order, 1, project)});
      } else {
        EXPECT_EQ(r.body.rfind(R"({"code":"FAIL","message":")", 0), 0u) << r.body;
        EXPECT_FALSE(InOrder(out, {Outcome(route, "success")})) << out;
        EXPECT_TRUE(Succ(project).empty());
      }
      EXPECT_TRUE(Fail(project).empty());
    }
  }
}

TEST_F(NotifyTest, WechatBodyNotJsonAnswersTheDecoderText) {
  WechatGateway::Notification n = s_->wechat_single->MakeNotification(
      WechatGateway::TransactionResource("1900000001", NewProject() + "_" + utils::ObjectId::New().Hex(), "SUCCESS"));
  n.body = "[1,";
  Reply r = PostWechat("/pay/single/wechat/callback", n);
  auto body = utils::ParseJson(r.body).value().as_object();
  EXPECT_EQ(body.at("code").as_string(), "FAIL");
  EXPECT_EQ(body.at("message").as_string(), pay::wechatpay::ParseNotifyRequest("[1,", "", "", "", "").error().text);
}

// Only the first 3 MiB of a body are read: a notification just within them is
// handled, one beyond them is cut and no longer decodes.
TEST_F(NotifyTest, WechatReadsAtMostThreeMebibytes) {
  const WechatGateway& gw = *s_->wechat_single;
  const std::string project = NewProject();
  const std::string order = utils::ObjectId::New().Hex();
  auto notification = [&](std::size_t pad) {
    json::object r = utils::ParseJson(WechatGateway::TransactionResource(gw.Config().mch_id, project + "_" + order, "SUCCESS"))
                         .value()
                         .as_object();
    r["attach"] = std::string(pad, 'a');
    return gw.MakeNotification(json::serialize(r));
  };
  const std::size_t base = notification(0).body.size();
  ASSERT_LT(base, kWechatNotifyBodyLimit);
  // The body grows by four base64 digits for every three bytes of the resource.
  const std::size_t within_pad = (kWechatNotifyBodyLimit - base - 16) / 4 * 3;
  WechatGateway::Notification within = notification(within_pad);
  WechatGateway::Notification beyond = notification(within_pad + 30);
  ASSERT_LE(within.body.size(), kWechatNotifyBodyLimit);
  ASSERT_GT(within.body.size(), kWechatNotifyBodyLimit - 64);
  ASSERT_GT(beyond.body.size(), kWechatNotifyBodyLimit);

  EXPECT_EQ(PostWechat("/pay/single/wechat/callback", within).body, R"({"code":"SUCCESS","message":"成功"})");
  EXPECT_EQ(Succ(project), std::vector<std::string>{Event(order, 1, project)});
  Reply cut = PostWechat("/pay/single/wechat/callback", beyond);
  EXPECT_EQ(cut.body.rfind(R"({"code":"FAIL","message":")", 0), 0u) << cut.body.substr(0, 200);
  EXPECT_TRUE(Succ(project).empty());
}

// A push that JetStream does not confirm is not reported as handled, so the
// provider sends the notification again.
TEST_F(NotifyTest, AFailedPushGetsTheFailureAnswer) {
  // A stream of the project's name that takes another subject: the topic has no stream.
  const std::string refusing = NewProject();
  for (const std::string& address : {comm::pay::NewAppPaySuccSubject(refusing), comm::pay::NewAppPayFailSubject(refusing)}) {
    comm::StreamAddress a = comm::ParseStreamAddress(address).value();
    ASSERT_TRUE(comm::CreateStream(*s_->bus, a.Stream, a.Topic + ".elsewhere").has_value());
  }
  struct Case {
    const char* name;
    std::string project;
  };
  const std::vector<Case> projects{{"stream cannot be created", "bad.shop"}, {"stream takes another subject", refusing}};
  for (const Case& pc : projects) {
    for (bool paid : {true, false}) {
      SCOPED_TRACE(std::string(pc.name) + (paid ? ", paid" : ", not paid"));
      const std::string order = utils::ObjectId::New().Hex();
      const std::string trade_no = pc.project + "_" + order;
      const std::string err_banner = paid ? "success-err" : "fail-err";
      for (const Route& route : kAliRoutes) {
        ::testing::internal::CaptureStdout();
        Reply r = PostForm(route.path, s_->alipay.MakeNotification(
                                           {{"out_trade_no", trade_no}, {"trade_status", paid ? "TRADE_SUCCESS" : "TRADE_CLOSED"}}));
        const std::string out = ::testing::internal::GetCapturedStdout();
        auto body = utils::ParseJson(r.body).value().as_object();
        EXPECT_EQ(body.at("errorNo").as_int64(), 500) << r.body;
        EXPECT_NE(body.at("errorDesc").as_string(), "系统异常");
        EXPECT_FALSE(body.at("errorDesc").as_string().empty());
        EXPECT_TRUE(InOrder(out, {Header(route), kRule, Outcome(route, paid ? "success" : "fail"),
                                  Outcome(route, err_banner)}))
            << out;
        EXPECT_FALSE(InOrder(out, {Outcome(route, "success-end")})) << out;
      }
      const WechatGateway* gateways[] = {s_->wechat_single.get(), s_->wechat_multi.get()};
      for (int i = 0; i < 2; ++i) {
        const Route& route = kWechatRoutes[i];
        ::testing::internal::CaptureStdout();
        Reply r = PostWechat(route.path, gateways[i]->MakeNotification(WechatGateway::TransactionResource(
                                             "1900000001", trade_no, paid ? "SUCCESS" : "CLOSED")));
        const std::string out = ::testing::internal::GetCapturedStdout();
        auto body = utils::ParseJson(r.body).value().as_object();
        EXPECT_EQ(body.at("code").as_string(), "FAIL") << r.body;
        EXPECT_FALSE(body.at("message").as_string().empty());
        EXPECT_TRUE(InOrder(out, {Header(route), kRule, Outcome(route, paid ? "success" : "fail"),
                                  Outcome(route, err_banner)}))
            << out;
        EXPECT_FALSE(InOrder(out, {Outcome(route, "success-end")})) << out;
      }
    }
  }
  EXPECT_TRUE(Succ(refusing).empty());
  EXPECT_TRUE(Fail(refusing).empty());
}

TEST(PayModOfApi, SelectsByCategoryThenType) {
  struct Case {
    int32_t type, category;
    bool single, alipay;
  };
  const Case cases[] = {{ALIPAY, SINGLE, true, true},   {WECHATPAY, SINGLE, true, false}, {7, SINGLE, true, false},
                        {ALIPAY, MULTI, false, true},   {WECHATPAY, MULTI, false, false}, {ALIPAY, 5, false, true},
                        {-1, 9, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << "/" << c.category);
    std::unique_ptr<PayCallback> h = PayMod(c.type, c.category);
    PayCallback* p = h.get();
    EXPECT_EQ(dynamic_cast<SingleAliPayCallback*>(p) != nullptr, c.single && c.alipay);
    EXPECT_EQ(dynamic_cast<SingleWechatPayCallback*>(p) != nullptr, c.single && !c.alipay);
    EXPECT_EQ(dynamic_cast<MutliAliPayCallback*>(p) != nullptr, !c.single && c.alipay);
    EXPECT_EQ(dynamic_cast<MutliWechatPayCallback*>(p) != nullptr, !c.single && !c.alipay);
  }
}

}  // namespace
}  // namespace paysvc::api::testing
