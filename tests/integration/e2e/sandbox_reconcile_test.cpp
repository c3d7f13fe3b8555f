// The README's reconciliation against the sandbox: payments made and paid
// there, then `paysvc -reconcile TODAY -conf app.yaml` on the statements the
// sandbox serves, as they stand and with the changes `sandbox statement` makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stack.hpp"
#include "utils/object_id.hpp"

namespace paysvc::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;

const std::string kTools = PAYSVC_BUILD_DIR "/tools/";
const std::string kExampleConf = PAYSVC_SOURCE_DIR "/config/app.example.yaml";

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

Ran Finish(std::unique_ptr<Process> p, std::chrono::milliseconds timeout = 90s) {
  Ran r;
  r.status = p->Wait(timeout).value_or(-100);
  r.out = p->Stdout();
  r.err = p->Stderr();
  return r;
}

Ran RunTool(const std::string& tool, const std::vector<std::string>& args) {
  return Finish(Process::Spawn(kTools + tool, args));
}

std::string ShanghaiToday() {
  const std::time_t t = std::time(nullptr) + 8 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST(SandboxReconcile, TheDaysPaymentsAreHeldAgainstTheStatementsTheSandboxServes) {
  auto stack = testing::Stack::Start();
  const std::string dir = MakeTempDir("paysvc-sandrec");
  const int port = testing::FreePort();
  const std::string mongo = stack->MongoUri() + "paysvc_sandrec?appname=sandrec";
  auto configer = StartConfiger(stack->NatsUrl(), mongo, stack->RedisAddr() + "#0");
  auto sandbox = Process::Spawn(kTools + "sandbox", {"serve", "--dir", dir + "/sandbox", "--service-url",
                                                     "http://127.0.0.1:" + std::to_string(port), "--conf",
                                                     kExampleConf, "--out", dir + "/app.yaml", "--mongo", mongo});
  ASSERT_TRUE(sandbox->WaitForOutput("sandbox: ready", 60s)) << sandbox->Stdout() << sandbox->Stderr();
  auto paysvc = StartPaysvc(dir, {"-port", std::to_string(port)}, {{"NATS", stack->NatsUrl()}});
  ASSERT_TRUE(WaitServing(*paysvc, port, 30s)) << paysvc->Stdout() << paysvc->Stderr();

  const std::string project = "sandrec" + std::to_string(::getpid());
  auto create = [&](int pay_mode) {
    const std::string id = utils::ObjectId::New().Hex();
    const Ran r = RunTool("buscall", {"--nats", stack->NatsUrl(), "pay.single.crateQr",
                                      R"({"_id":")" + id + R"(","name":"VIP","amount":12.5,"payMode":)" +
                                          std::to_string(pay_mode) + R"(,"project":")" + project + R"("})"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return project + "_" + id;
  };
  auto sandbox_do = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--dir", dir + "/sandbox"});
    const Ran r = RunTool("sandbox", args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  };
  const std::string alipay = create(0), wechat = create(1), unpaid = create(0);
  sandbox_do({"pay", alipay});
  sandbox_do({"pay", wechat});
  const Ran watch = RunTool("buscall", {"--nats", stack->NatsUrl(), "--watch", project, "--count", "2", "--timeout", "60"});
  ASSERT_EQ(watch.status, 0) << watch.err << sandbox->Stdout();

  const std::string today = ShanghaiToday();
  auto reconcile = [&] {
    return Finish(StartPaysvc(dir, {"-reconcile", today}, {{"NATS", stack->NatsUrl()}}));
  };
  // Both paid payments are on today's statements; the one the buyer left
  // unpaid is listed as paid at the provider: the ledger is repaired.
  sandbox_do({"statement", "add", unpaid});
  Ran r = reconcile();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("paid_not_in_ledger " + unpaid)) << r.out;
  EXPECT_THAT(r.out, HasSubstr("repaired")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("wechatpay/single             " + today + " matched     1 / 1250")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("alipay/multi/shop-7")) << r.out;

  // The repair holds: the day now matches, and nothing is repaired twice.
  r = reconcile();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("alipay/single                " + today + " matched     2 / 2500")) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("repaired"))) << r.out;

  // A row changed and a row missing at the provider are reported.
  sandbox_do({"statement", "amount", wechat, "1249"});
  sandbox_do({"statement", "drop", alipay});
  r = reconcile();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("amount_differs " + wechat)) << r.out;
  EXPECT_THAT(r.out, HasSubstr("not_in_statement " + alipay)) << r.out;

  // A day not billed yet cannot be run; undone, it matches again.
  sandbox_do({"statement", "not-ready"});
  r = reconcile();
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("not_ready")) << r.out;
  sandbox_do({"statement", "reset"});
  EXPECT_EQ(reconcile().status, 0);

  // What a shell user meets on the way.
  const Ran paid = RunTool("sandbox", {"statement", "add", alipay, "--dir", dir + "/sandbox"});
  EXPECT_EQ(paid.status, 1);
  EXPECT_THAT(paid.err, HasSubstr("only a created payment can be added"));
  EXPECT_EQ(RunTool("sandbox", {"statement", "amount", wechat, "12.49", "--dir", dir + "/sandbox"}).status, 1);
  EXPECT_EQ(RunTool("sandbox", {"statement", "--dir", dir + "/sandbox"}).status, 2);
}

}  // namespace
}  // namespace paysvc::e2e
