// The README's first walk-through with the built programs: the sandbox
// merges its credentials into the example configuration, the service starts
// on it, buscall creates a payment on each payment path, the sandbox pays
// them (and closes one), and buscall --watch sees one event for each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stack.hpp"
#include "utils/object_id.hpp"

namespace paysvc::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Process;

const std::string kTools = PAYSVC_BUILD_DIR "/tools/";

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

Ran RunTool(const std::string& tool, const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s) {
  auto p = Process::Spawn(kTools + tool, args);
  Ran r;
  r.status = p->Wait(timeout).value_or(-100);
  r.out = p->Stdout();
  r.err = p->Stderr();
  return r;
}

class WalkThrough : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = testing::Stack::Start();
    dir_ = MakeTempDir("paysvc-walk");
    port_ = testing::FreePort();
    const std::string mongo = stack_->MongoUri() + "paysvc_walk?appname=walk";
    configer_ = StartConfiger(stack_->NatsUrl(), mongo, stack_->RedisAddr() + "#0");
    sandbox_ = Process::Spawn(kTools + "sandbox",
                              {"serve", "--dir", dir_ + "/sandbox", "--service-url",
                               "http://127.0.0.1:" + std::to_string(port_), "--conf", CopyExampleConf(dir_), "--out",
                               dir_ + "/app.yaml", "--mongo", mongo});
    ASSERT_TRUE(sandbox_->WaitForOutput("sandbox: ready", 60s)) << sandbox_->Stdout() << sandbox_->Stderr();
    ASSERT_TRUE(std::filesystem::exists(dir_ + "/app.yaml"));
    paysvc_ = StartPaysvc(dir_, {"-port", std::to_string(port_)}, {{"NATS", stack_->NatsUrl()}});
    ASSERT_TRUE(WaitServing(*paysvc_, port_, 30s)) << paysvc_->Stdout() << paysvc_->Stderr();
  }

  // buscall SUBJECT JSON: the QR text or link of a 200 envelope, or the JSON
  // of the parameters a front end opens the payment with.
  std::string Create(const std::string& subject, const std::string& body) {
    const Ran r = RunTool("buscall", {"--nats", stack_->NatsUrl(), subject, body});
    EXPECT_EQ(r.status, 0) << r.out << r.err << paysvc_->Stdout();
    auto env = boost::json::parse(r.out).as_object();
    EXPECT_EQ(env.at("ErrorNo").as_int64(), 200) << r.out;
    const auto result = boost::json::parse(env.at("Result").as_string());
    return result.is_string() ? std::string(result.as_string()) : boost::json::serialize(result);
  }

  Ran Sandbox(const std::string& action, const std::string& trade_no) {
    return RunTool("sandbox", {action, trade_no, "--dir", dir_ + "/sandbox"});
  }

  std::unique_ptr<testing::Stack> stack_;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Process> configer_, sandbox_, paysvc_;
};

TEST_F(WalkThrough, EveryPaymentPathIsPaidInTheSandboxAndTheApplicationSeesItsEvents) {
  const std::string project = "walk" + std::to_string(::getpid());
  auto order = [&](const std::string& fields) {
    const std::string id = utils::ObjectId::New().Hex();
    return std::pair{id, R"({"_id":")" + id + R"(","name":"VIP","project":")" + project + "\"," + fields + "}"};
  };
  struct Case {
    std::string name;
    std::string subject;
    std::string fields;
    std::string url_prefix;
    // An Alipay App or web payment: the sandbox brings the result to its
    // gateway as the payer's device would, before it is paid.
    bool open = false;
  };
  const std::vector<Case> cases = {
      {"single Alipay", "pay.single.crateQr", R"("amount":12.5,"payMode":0)", "https://qr.alipay.com/"},
      {"single WeChat Pay", "pay.single.crateQr", R"("amount":12.5,"payMode":1)", "weixin://wxpay/"},
      {"sub-merchant Alipay", "comm.pay.multiPay.createqr", R"("amount":1250,"payMode":0,"sellerKey":"shop-7")",
       "https://qr.alipay.com/"},
      {"sub-merchant WeChat Pay", "comm.pay.multiPay.createqr", R"("amount":1250,"payMode":1,"sellerKey":"shop-7")",
       "weixin://wxpay/"},
      {"sub-merchant WeChat Pay H5", "comm.pay.multiPay.createqr",
       R"("amount":1250,"payMode":1,"sellerKey":"shop-7","os":"wap","ip":"127.0.0.1")", "https://wx.tenpay.com/"},
      {"WeChat Pay without a seller", "comm.pay.multiPay.createqr", R"("amount":12.5,"payMode":1,"sellerKey":"")",
       "weixin://wxpay/"},
      {"WeChat Pay JSAPI", "pay.single.wechatJsapi", R"("amount":12.5,"openId":"o-walk-payer")", R"({"appId":")"},
      {"sub-merchant WeChat Pay App", "comm.pay.multiPay.wechatApp", R"("amount":1250,"sellerKey":"shop-7")",
       R"({"appid":")"},
      {"WeChat Pay H5", "pay.single.wechatH5", R"("amount":12.5,"ip":"127.0.0.1")", "https://wx.tenpay.com/"},
      {"single Alipay mobile web", "pay.single.alipayWap", R"("amount":12.5)", "http://127.0.0.1:", true},
      {"sub-merchant Alipay App", "comm.pay.multiPay.alipayApp", R"("amount":1250,"sellerKey":"shop-7")",
       "alipay_root_cert_sn=", true},
  };
  std::vector<std::string> paid;
  std::map<std::string, std::string> ids;  // case name -> order id
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [id, body] = order(c.fields);
    const std::string result = Create(c.subject, body);
    EXPECT_THAT(result, StartsWith(c.url_prefix));
    if (c.open) {
      const Ran opened = Sandbox("open", result);
      EXPECT_EQ(opened.status, 0) << opened.out << opened.err;
      EXPECT_THAT(opened.out, HasSubstr(R"(","out_trade_no":")" + project + "_" + id + R"(","state":"created"})"));
    }
    const Ran pay = Sandbox("pay", project + "_" + id);
    EXPECT_EQ(pay.status, 0) << pay.out << pay.err;
    EXPECT_THAT(pay.out, HasSubstr(R"("state":"paid")"));
    paid.push_back(id);
    ids[c.name] = id;
  }
  // The amounts as each provider was told them, as it writes them in its notifications.
  const Ran list = RunTool("sandbox", {"list", "--dir", dir_ + "/sandbox"});
  EXPECT_THAT(list.out, HasSubstr(R"("provider":"alipay","out_trade_no":")" + project + "_" + paid[0] +
                                  R"(","description":"VIP","amount":"12.5 yuan")"));
  EXPECT_THAT(list.out, HasSubstr(R"("amount":"1250 fen")"));
  EXPECT_THAT(list.out, HasSubstr(R"("provider":"wechatpay","method":"jsapi","out_trade_no":")" + project + "_" +
                                  ids.at("WeChat Pay JSAPI") + "\""));

  auto [closed, body] = order(R"("amount":3,"payMode":0)");
  Create("pay.single.crateQr", body);
  EXPECT_EQ(Sandbox("close", project + "_" + closed).status, 0);

  // What a shell user meets on the way.
  const Ran again = Sandbox("close", project + "_" + closed);
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("is closed: only a created payment can be closed"));
  EXPECT_EQ(Sandbox("pay", project + "_000000000000000000000000").status, 1);

  const Ran watch = RunTool("buscall", {"--nats", stack_->NatsUrl(), "--watch", project, "--count",
                                        std::to_string(paid.size() + 1), "--timeout", "60"}, 90s);
  EXPECT_EQ(watch.status, 0) << watch.err << sandbox_->Stdout();
  for (const auto& id : paid) {
    EXPECT_THAT(watch.out, HasSubstr(project + ".paysucc {\"_id\":\"" + id + "\"")) << watch.out;
  }
  EXPECT_THAT(watch.out, HasSubstr(project + ".payfail {\"_id\":\"" + closed + "\""));
  EXPECT_THAT(watch.out, Not(HasSubstr(".payfail {\"_id\":\"" + paid[0])));
  EXPECT_EQ(std::count(watch.out.begin(), watch.out.end(), '\n'), static_cast<long>(paid.size() + 1)) << watch.out;
}

// A notification the service did not take is sent again on the provider's
// schedule (Alipay's first retry after "4 minutes", here 4 s) and then
// becomes the event.
TEST_F(WalkThrough, ANotificationTheServiceMissedIsRetried) {
  const std::string project = "retry" + std::to_string(::getpid());
  const std::string id = utils::ObjectId::New().Hex();
  Create("pay.single.crateQr",
         R"({"_id":")" + id + R"(","name":"VIP","amount":12.5,"payMode":0,"project":")" + project + R"("})");
  paysvc_.reset();
  EXPECT_EQ(Sandbox("pay", project + "_" + id).status, 0);
  ASSERT_TRUE(sandbox_->WaitForOutput("notification 1 of " + project + "_" + id, 20s)) << sandbox_->Stdout();
  EXPECT_THAT(sandbox_->Stdout(), HasSubstr("-> retry in 4s"));

  paysvc_ = StartPaysvc(dir_, {"-port", std::to_string(port_)}, {{"NATS", stack_->NatsUrl()}});
  ASSERT_TRUE(WaitServing(*paysvc_, port_, 30s)) << paysvc_->Stdout() << paysvc_->Stderr();
  const Ran watch = RunTool("buscall", {"--nats", stack_->NatsUrl(), "--watch", project, "--count", "1", "--timeout", "30"});
  EXPECT_EQ(watch.status, 0) << watch.err << sandbox_->Stdout();
  EXPECT_THAT(watch.out, StartsWith(project + ".paysucc {\"_id\":\"" + id + "\""));
  // The event can reach the consumer before the sandbox has written its line about the answer.
  EXPECT_TRUE(sandbox_->WaitForOutput("notification 2 of " + project + "_" + id + ": 200 success -> delivered", 10s))
      << sandbox_->Stdout();
}

// A buyer who pays the Alipay QR code while the service, asked for WeChat
// Pay for the same order, closes it: the close finds the trade paid, the
// order is paid through Alipay, the WeChat Pay order is closed, and the
// Alipay notification that comes after it changes nothing.
TEST_F(WalkThrough, TheBuyerWhoPaysTheQrCodeBeingClosedPaysTheOrder) {
  const std::string project = "race" + std::to_string(::getpid());
  const std::string id = utils::ObjectId::New().Hex();
  const std::string no = project + "_" + id;
  auto body = [&](int pay_mode) {
    return R"({"_id":")" + id + R"(","name":"VIP","amount":12.5,"payMode":)" + std::to_string(pay_mode) +
           R"(,"project":")" + project + R"("})";
  };
  Create("pay.single.crateQr", body(0));
  const Ran paid = RunTool("sandbox", {"pay-at-close", no, "--provider", "alipay", "--dir", dir_ + "/sandbox"});
  EXPECT_EQ(paid.status, 0) << paid.err;
  const Ran wechat = RunTool("buscall", {"--nats", stack_->NatsUrl(), "pay.single.crateQr", body(1)});
  EXPECT_THAT(wechat.out, HasSubstr(R"("ErrorNo":400)")) << wechat.out << wechat.err;
  EXPECT_THAT(wechat.out, HasSubstr("already paid")) << wechat.out;

  const Ran watch = RunTool("buscall", {"--nats", stack_->NatsUrl(), "--watch", project, "--count", "1", "--timeout", "30"});
  EXPECT_EQ(watch.status, 0) << watch.err << sandbox_->Stdout();
  EXPECT_THAT(watch.out, StartsWith(project + ".paysucc {\"_id\":\"" + id + "\",\"payMode\":0,"));
  EXPECT_TRUE(sandbox_->WaitForOutput("notification 1 of " + no + ": 200 success -> delivered", 20s))
      << sandbox_->Stdout();

  const Ran list = RunTool("sandbox", {"list", "--dir", dir_ + "/sandbox"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::map<std::string, std::string> states;
  const boost::json::value rows = boost::json::parse(list.out);
  for (const auto& p : rows.as_array()) {
    const auto& o = p.as_object();
    if (o.at("out_trade_no").as_string() == no) {
      states[std::string(o.at("provider").as_string())] = o.at("state").as_string();
    }
  }
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"alipay", "paid"}, {"wechatpay", "closed"}}));
  // Two payments of one trade number: the sandbox asks which.
  const Ran which = Sandbox("refund", no);
  EXPECT_NE(which.status, 0);
  EXPECT_THAT(which.err, HasSubstr("both providers"));
  // No second event.
  const Ran more = RunTool("buscall", {"--nats", stack_->NatsUrl(), "--watch", project, "--count", "1", "--timeout", "3"});
  EXPECT_NE(more.status, 0) << more.out;
}

// The sandbox's page in headless Chromium (sandbox_page.js): clicking "pay"
// on a payment's row, or on a web payment's cashier page, delivers the
// notification, and the events arrive.
TEST_F(WalkThrough, PayingOnTheSandboxPageDeliversTheEvent) {
  const std::string playwright = PAYSVC_BUILD_DIR "/node/node_modules/playwright-core";
  ASSERT_TRUE(std::filesystem::exists(playwright)) << playwright << " is missing: scripts/setup installs it";
  const std::string project = "page" + std::to_string(::getpid());
  const std::string id = utils::ObjectId::New().Hex();
  Create("pay.single.crateQr",
         R"({"_id":")" + id + R"(","name":"VIP","amount":12.5,"payMode":0,"project":")" + project + R"("})");

  const std::string web = utils::ObjectId::New().Hex();
  const std::string cashier =
      Create("pay.single.alipayWap", R"({"_id":")" + web + R"(","name":"VIP","amount":12.5,"project":")" + project + R"("})");

  std::string url = ReadText(dir_ + "/sandbox/url");
  url.resize(url.find('\n'));
  auto browser = Process::Spawn(PAYSVC_NODE, {PAYSVC_SOURCE_DIR "/tests/integration/e2e/sandbox_page.js"},
                                {{"PAYSVC_PLAYWRIGHT", playwright},
                                 {"PAYSVC_CHROMIUM", PAYSVC_CHROMIUM},
                                 {"PAYSVC_PAGE_URL", url + "/"},
                                 {"PAYSVC_TRADE_NO", project + "_" + id},
                                 {"PAYSVC_CASHIER_URL", cashier},
                                 {"PAYSVC_CASHIER_TRADE_NO", project + "_" + web}});
  EXPECT_EQ(browser->Wait(120s), 0) << browser->Stdout() << browser->Stderr();

  const Ran watch = RunTool("buscall", {"--nats", stack_->NatsUrl(), "--watch", project, "--count", "2", "--timeout", "30"});
  EXPECT_EQ(watch.status, 0) << watch.err;
  EXPECT_THAT(watch.out, HasSubstr(project + ".paysucc {\"_id\":\"" + id + "\""));
  EXPECT_THAT(watch.out, HasSubstr(project + ".paysucc {\"_id\":\"" + web + "\""));
}

// The sandbox keeps its payments, their states and its page's address across
// a restart, and a web payment opened twice is one payment.
TEST_F(WalkThrough, TheSandboxKeepsItsPaymentsAndItsPageAcrossARestart) {
  const std::string project = "keep" + std::to_string(::getpid());
  const std::string qr = utils::ObjectId::New().Hex();
  const std::string web = utils::ObjectId::New().Hex();
  Create("comm.pay.multiPay.createqr", R"({"_id":")" + qr + R"(","name":"VIP","amount":1250,"payMode":1,)" +
                                          R"("sellerKey":"shop-7","project":")" + project + R"("})");
  const std::string url =
      Create("pay.single.alipayWap", R"({"_id":")" + web + R"(","name":"VIP","amount":0.5,"project":")" + project + R"("})");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Sandbox("open", url).status, 0);
  EXPECT_EQ(Sandbox("pay", project + "_" + qr).status, 0);

  auto rows = [&] {
    const Ran list = RunTool("sandbox", {"list", "--dir", dir_ + "/sandbox"});
    EXPECT_EQ(list.status, 0) << list.err;
    std::vector<boost::json::object> mine;
    const boost::json::value all = boost::json::parse(list.out);
    for (const auto& v : all.as_array()) {
      if (v.as_object().at("project").as_string() == project) mine.push_back(v.as_object());
    }
    return mine;
  };
  const auto before = rows();
  ASSERT_EQ(before.size(), 2u);  // the URL opened twice is one row
  // Newest first, amounts in fen whichever unit the provider was told.
  EXPECT_EQ(before[0].at("out_trade_no").as_string(), project + "_" + web);
  EXPECT_EQ(before[0].at("amount_fen").as_int64(), 50);
  EXPECT_EQ(before[1].at("amount_fen").as_int64(), 1250);
  EXPECT_EQ(before[1].at("state").as_string(), "paid");
  // The sub-merchant's WeChat Pay id; the platform's own account names none.
  EXPECT_EQ(before[1].at("sub_merchant").as_string(), "1900000107");
  EXPECT_EQ(before[0].at("sub_merchant").as_string(), "");
  const std::string page = ReadText(dir_ + "/sandbox/url");

  sandbox_->Signal(SIGTERM);
  ASSERT_TRUE(sandbox_->Wait(20s).has_value());
  sandbox_ = Process::Spawn(kTools + "sandbox", {"serve", "--dir", dir_ + "/sandbox"});
  ASSERT_TRUE(sandbox_->WaitForOutput("sandbox: ready", 60s)) << sandbox_->Stdout() << sandbox_->Stderr();
  EXPECT_EQ(ReadText(dir_ + "/sandbox/url"), page);
  const auto after = rows();
  ASSERT_EQ(after.size(), 2u);
  for (const char* field : {"out_trade_no", "state", "created", "amount", "notify_url", "sub_merchant"}) {
    EXPECT_EQ(after[0].at(field), before[0].at(field)) << field;
    EXPECT_EQ(after[1].at(field), before[1].at(field)) << field;
  }
  // A kept payment is paid as before, and its event arrives.
  const Ran pay = Sandbox("pay", project + "_" + web);
  EXPECT_EQ(pay.status, 0) << pay.out << pay.err;
  const Ran watch = RunTool("buscall", {"--nats", stack_->NatsUrl(), "--watch", project, "--count", "2", "--timeout", "30"});
  EXPECT_EQ(watch.status, 0) << watch.err << sandbox_->Stdout();
  EXPECT_THAT(watch.out, HasSubstr(project + ".paysucc {\"_id\":\"" + web + "\""));
}

// Real credentials in the configuration win: nothing is merged.
TEST(SandboxConfiguration, AFileWithCredentialsOfItsOwnIsLeftAlone) {
  const std::string dir = MakeTempDir("paysvc-walk-own");
  {
    std::ofstream(dir + "/own.yaml") << "ShopName: s\nSingle:\n  - Name: s\n    WechatPay:\n      MchId: \"1230000109\"\n";
  }
  auto p = Process::Spawn(kTools + "sandbox", {"serve", "--dir", dir + "/sandbox", "--conf", dir + "/own.yaml", "--out",
                                               dir + "/merged.yaml"});
  ASSERT_TRUE(p->WaitForOutput("sandbox: ready", 60s)) << p->Stdout() << p->Stderr();
  EXPECT_THAT(p->Stdout(), HasSubstr("holds provider credentials of its own"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/merged.yaml"));
  // The fragment is written all the same, for both modes of both providers.
  const std::string fragment = ReadText(dir + "/sandbox/app.sandbox.yaml");
  for (const char* key : {"Single:", "Multi:", "AppCertPath:", "ApiV3Key:", "SubMchId:", "SerialNo:"}) {
    EXPECT_THAT(fragment, HasSubstr(key));
  }
  // Private files are the owner's alone.
  const auto perms = std::filesystem::status(dir + "/sandbox/pki.json").permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all), std::filesystem::perms::none);
}

}  // namespace
}  // namespace paysvc::e2e
