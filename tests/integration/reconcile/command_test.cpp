// paysvc -reconcile DATE -conf FILE against the loopback gateways and the
// shared servers: the table it prints and its exit status.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "codec/bson_handles.hpp"
#include "db/mongo_db.hpp"
#include "ledger/ledger.hpp"
#include "reconcile/statement.hpp"
#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tools/gateways/command.hpp"
#include "tools/gateways/test_pki.hpp"
#include "tools/gateways/wechat_gateway.hpp"

namespace paysvc::reconcile {
namespace {

using namespace std::chrono_literals;

// Four runs of the command share one configuration; between them the gateways' books change, or
// the date asked for. Status 0 means both accounts matched, 1 that a difference was found, and 2
// that a statement was not ready or the date was refused.
TEST(ReconcileCommand, PrintsTheTableAndExitsByTheOutcome) {
  // Servers of its own: the configuration service it starts answers every asker on its NATS.
  auto own = testing::Stack::Start();
  auto& stack = *own;
  const std::string db = testing::UniqueName("reccmd");
  const std::string dir = e2e::MakeTempDir("paysvc-reconcile");
  testing::AlipayGateway alipay;
  testing::WechatGateway wechat;
  e2e::ServiceConfig c{stack.NatsUrl(), testing::FreePort(), alipay.Url(),
                       testing::TestPki::Shared().WriteFiles(dir + "/pki")};
  c.wechat_single = {wechat.BaseUrl(), wechat.Config().mch_id, wechat.Config().api_v3_key, "", "", false};
  e2e::WriteConfig(dir, c);
  // The driver gives up looking for a server after 3 s, so a store that cannot be reached fails
  // the run well inside the 60 s allowed to it.
  const std::string mongo = stack.MongoUri() + db + "?serverSelectionTimeoutMS=3000";
  auto configer = e2e::StartConfiger(stack.NatsUrl(), mongo, stack.RedisAddr() + "#0");
  auto client = db::MongoClient::Connect(stack.MongoUri()).value();
  db::MongoDB store(client, db::MongoDatabase(client, db));

  // One paid payment per provider on the day, as the ledger keeps them.
  const std::string date = "2026-06-01";
  // ShanghaiMidnight gives Unix seconds, so 12 hours on top lands far from both edges of the day;
  // BSON dates want milliseconds, hence the factor 1000 below.
  const int64_t noon = ShanghaiMidnight(date).value() + 12 * 3600;
  auto coll = store.GetCollection(ledger::kPaymentsCollection);
  for (int mode : {0, 1}) {
    // The prefix "cmd_", 23 hex digits and the mode give a 24-digit order id after the project.
    // substr(4) cuts the prefix off again for the orderId field.
    const std::string id = "cmd_6587a1f0c2b3d4e5f6a7b8c" + std::to_string(mode);
    codec::BsonPtr doc(BCON_NEW("_id", BCON_UTF8(id.c_str()), "project", BCON_UTF8("cmd"), "orderId",
                                BCON_UTF8(id.substr(4).c_str()), "payMode", BCON_INT32(mode), "mode", BCON_INT32(0),
                                "amount", BCON_INT64(1250), "state", BCON_UTF8("paid"), "paidTime",
                                BCON_DATE_TIME(noon * 1000)));
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, nullptr));
    testing::StatementLine line;
    line.account = mode == 0 ? "" : wechat.Config().mch_id;
    line.date = date;
    line.out_trade_no = id;
    line.trade_no = "4200000001" + std::to_string(mode);
    line.amount_fen = 1250;
    (mode == 0 ? alipay.Statements() : wechat.Statements()).Add(line);
  }

  // Starts a new process for the date. -100 stands for no exit status within 60 s and cannot be
  // taken for 0, 1 or 2.
  auto run = [&](const std::string& day) {
    auto p = e2e::StartPaysvc(dir, {"-reconcile", day});
    const auto status = p->Wait(60s);
    return std::make_tuple(status.value_or(-100), p->Stdout(), p->Stderr());
  };

  auto [matched, out, err] = run(date);
  EXPECT_EQ(matched, 0) << out << err;
  EXPECT_NE(out.find("alipay/single"), std::string::npos) << out;
  EXPECT_NE(out.find("wechatpay/single"), std::string::npos) << out;
  EXPECT_NE(out.find("matched     1 / 1250"), std::string::npos) << out;

  // A row changed at the provider: a difference, shown under its account.
  alipay.Statements().Remove("cmd_6587a1f0c2b3d4e5f6a7b8c0");
  // The account stays empty, as on the first Alipay line, and the trade number is the same
  // "4200000001" + "0". The amount is thus what differs: 1300 against 1250.
  testing::StatementLine changed;
  changed.date = date;
  changed.out_trade_no = "cmd_6587a1f0c2b3d4e5f6a7b8c0";
  changed.trade_no = "42000000010";
  changed.amount_fen = 1300;
  alipay.Statements().Add(changed);
  auto [differs, out2, err2] = run(date);
  EXPECT_EQ(differs, 1) << out2 << err2;
  EXPECT_NE(out2.find("amount_differs cmd_6587a1f0c2b3d4e5f6a7b8c0 statement 1300 ledger 1250 (paid)"), std::string::npos)
      << out2;

  // Not billed yet, and a date that is none: it could not run.
  wechat.Statements().SetFault(testing::StatementBook::Fault::kNotReady);
  // Alipay's changed row is still in its book, so this run has both a difference and a missing
  // statement. The expected 2 shows that a statement not ready outranks a difference.
  auto [not_ready, out3, err3] = run(date);
  EXPECT_EQ(not_ready, 2) << out3 << err3;
  EXPECT_NE(out3.find("not_ready"), std::string::npos) << out3;
  // The text has the right form but names no day of the calendar. The complaint goes to stderr,
  // while the tables are read from stdout.
  auto [bad, out4, err4] = run("2026-02-30");
  EXPECT_EQ(bad, 2) << out4 << err4;
  EXPECT_NE(err4.find("not a date"), std::string::npos) << err4;

  (void)store.Database.Drop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace paysvc::reconcile
