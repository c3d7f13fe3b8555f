// The registry as start-up builds it: the banners, the bus object, every one of its subjects answered through a running
// loop (the payment subjects through the real strategies, here without
// provider clients), and the payment-success watcher on its stream.
#include <gtest/gtest.h>

#include <regex>

#include "bus/nats.hpp"
#include "comm/nats_stream.hpp"
#include "comm/nats_watcher.hpp"
#include "comm/pay/records.hpp"
#include "db/model/records.hpp"
#include "db/mongo_db.hpp"
#include "tests/integration/bus/bus_handlers_fixture.hpp"
#include "tests/support/stack.hpp"
#include "tests/support/stdout_capture.hpp"

namespace paysvc::bus {
namespace {

using std::chrono::milliseconds;
using test::Ask;
using test::Count;
using test::Envelope;

const std::vector<std::string> kSubjects = {
    "comm.pay.multiPay.createqr", "pay.single.crateQr", "comm.pay.multiPay.refund",
    "comm.pay.multiPay.refundQuery", "pay.single.refund", "pay.single.refundQuery",
    "pay.point.list", "pay.point.detail", "pay.point.amount",
    "pay.order.create", "pay.order.detail", "pay.payment.detail",
    "pay.single.alipayApp", "pay.single.alipayWap", "pay.single.alipayPage",
    "comm.pay.multiPay.alipayApp", "comm.pay.multiPay.alipayWap", "comm.pay.multiPay.alipayPage",
    "pay.single.wechatJsapi", "comm.pay.multiPay.wechatJsapi", "pay.single.wechatApp",
    "comm.pay.multiPay.wechatApp", "pay.single.wechatH5", "pay.refund.detail", "pay.reconcile.run",
    "pay.reconcile.detail"};

std::vector<std::string> BannerSubjects(const std::string& out) {
  std::vector<std::string> subjects;
  static const std::regex line(R"(\[subject\] => (\S+)\n)");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) subjects.push_back((*it)[1]);
  return subjects;
}

// The durable consumer of the success stream: (delivered, waiting for an ack).
std::pair<uint64_t, int64_t> ConsumerState(comm::NatsBus& bus) {
  auto js = comm::JetStreamOf(bus.GetNatsConn()).value();
  jsConsumerInfo* raw = nullptr;
  jsErrCode jerr{};
  if (js_GetConsumerInfo(&raw, js.get(), "lumora-pay-succ", "lumora-paysucc-queue", nullptr, &jerr) != NATS_OK) {
    return {0, 0};
  }
  comm::JsConsumerInfoPtr ci(raw);
  return {ci->Delivered.Consumer, ci->NumAckPending};
}

TEST(RegistryTest, FailedConnectionIsAnError) {
  auto conf = std::make_shared<conf::AppConf>();
  conf->Nats.Url = "nats://127.0.0.1:" + std::to_string(testing::FreePort());
  conf->Nats.MaxReconnect = 0;
  conf->Nats.ReconnDelaySecond = 1;
  auto deps = std::make_shared<pay::Deps>();
  deps->Conf = conf;
  test::StdoutCapture out;
  auto bus = NewNatsBus(deps);
  (void)out.Take();
  EXPECT_FALSE(bus);
}

TEST(RegistryTest, EveryServiceOneWatcherAllAnswered) {
  auto stack = testing::Stack::Start({"nats"});
  auto client = db::MongoClient::Connect(testing::Stack::Shared().MongoUri()).value();
  const std::string dbname = testing::UniqueName("bus_registry");
  auto deps = std::make_shared<pay::Deps>();
  deps->Mongo = std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, dbname));
  auto conf = std::make_shared<conf::AppConf>();
  conf->Nats.Url = stack->NatsUrl();
  conf->Nats.MaxReconnect = 0;
  conf->Nats.ReconnDelaySecond = 1;
  deps->Conf = conf;

  std::shared_ptr<comm::NatsBus> built;
  {
    test::StdoutCapture out;
    built = NewNatsBus(deps).value();
    const std::string text = out.Take();
    EXPECT_EQ(Count(text, "【Api】"), kSubjects.size());
    EXPECT_EQ(Count(text, "【Stream】"), 0u);
    EXPECT_EQ(BannerSubjects(text), kSubjects);
  }

  std::vector<std::string> registered;
  for (const auto& r : built->Replyers()) {
    registered.push_back(r.Subject);
    EXPECT_TRUE(r.Cb2) << r.Subject;
    EXPECT_FALSE(r.Cb) << r.Subject;
    EXPECT_FALSE(r.Exported) << r.Subject;
  }
  EXPECT_EQ(registered, kSubjects);
  const auto watchers = built->StreamWatchers();
  ASSERT_EQ(watchers.size(), 1u);
  EXPECT_EQ(watchers[0].Stream, "lumora-pay-succ");
  EXPECT_EQ(watchers[0].Topic, "lumora.paysucc");
  EXPECT_EQ(watchers[0].Queue, "lumora-paysucc-queue");
  EXPECT_EQ(watchers[0].AckWaitMinute, 1);
  EXPECT_EQ(watchers[0].AckWaitMinuteFloat, 0);
  EXPECT_FALSE(watchers[0].Cb2);

  {
    test::RunningBus running(std::move(built));
    auto requester = comm::NewNatsBus2(stack->NatsUrl(), 0, 1, {}, {}).value();

    // Without provider clients every strategy refuses, and says so, before
    // calling anyone; the store-backed subjects answer from the store.
    const std::string order = R"({"_id":"65a1b2c3d4e5f60718293a4b","amount":19.9,"project":"mall","sellerKey":"s1","payMode":)";
    const std::string refund = R"({"_id":"65a1b2c3d4e5f60718293a4c","tradeNo":"mall_65a1b2c3d4e5f60718293a4b","sellerKey":"s1","refund":100,"total":100,"payMode":)";
    struct Case {
      std::string subject;
      std::string body;
      int64_t errorNo;
    };
    const std::vector<Case> cases = {
        {"comm.pay.multiPay.createqr", order + "0}", 400},
        {"pay.single.crateQr", order + "1}", 400},
        {"comm.pay.multiPay.refund", refund + "1}", 400},
        {"comm.pay.multiPay.refundQuery", refund + "0}", 400},
        {"pay.single.refund", refund + "0}", 400},
        {"pay.single.refundQuery", refund + "1}", 400},
        {"pay.point.list", "{}", 200},
        {"pay.point.detail", "{}", 200},
        {"pay.point.amount", R"({"pointId":"65a1b2c3d4e5f60718293a01","quantity":1})", 400},
        {"pay.order.create", R"({"quantity":1})", 200},
        {"pay.order.detail", R"({"quantity":1})", 200},
        {"pay.single.alipayApp", order + "0}", 400},
        {"pay.single.alipayWap", order + "0}", 400},
        {"pay.single.alipayPage", order + "0}", 400},
        {"comm.pay.multiPay.alipayApp", order + "0}", 400},
        {"comm.pay.multiPay.alipayWap", order + "0}", 400},
        {"comm.pay.multiPay.alipayPage", order + "0}", 400},
        {"pay.single.wechatJsapi", order + "1,\"openId\":\"o1\"}", 400},
        {"comm.pay.multiPay.wechatJsapi", order + "1,\"openId\":\"o1\"}", 400},
        {"pay.single.wechatApp", order + "1}", 400},
        {"comm.pay.multiPay.wechatApp", order + "1}", 400},
        {"pay.single.wechatH5", order + "1}", 400},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.subject);
      auto env = Envelope(Ask(*requester, c.subject, c.body));
      EXPECT_EQ(env.ErrorNo, c.errorNo) << env.ErrorDesc;
      if (c.errorNo == 400) {
        EXPECT_FALSE(env.ErrorDesc.empty());
      }
    }
    // The order created above is the one found.
    EXPECT_NE(Envelope(Ask(*requester, "pay.order.detail", R"({"quantity":1})")).Result, "null");

    // The watcher prints the database name for an event, then acknowledges it:
    // nothing is left waiting for an ack on the consumer lumora shares.
    {
      paysvc::testing::CapturedStdout out;
      ASSERT_TRUE(comm::PushMessage(*requester, comm::pay::NewAppPaySuccSubject("lumora"),
                                    model::SUCCESS.SetData(boost::json::value("65a1b2c3d4e5f60718293a4b"))));
      // The callback prints after the server has handed the message over.
      EXPECT_TRUE(out.WaitForText("\n" + dbname + "\n")) << out.Text();
      EXPECT_TRUE(test::WaitFor([&] { return ConsumerState(*requester) == std::make_pair(1ul, 0l); }))
          << ConsumerState(*requester).second;
      out.Stop();
      EXPECT_EQ(Count(out.Text(), "\n" + dbname + "\n"), 1u) << out.Text();
    }
    // A body that is not a ResData is terminated: delivered, not waiting for an ack.
    {
      paysvc::testing::CapturedStdout out;
      ASSERT_TRUE(comm::PushMessage(*requester, comm::pay::NewAppPaySuccSubject("lumora"), comm::RawJson{"[1,2]"}));
      EXPECT_TRUE(test::WaitFor([&] { return ConsumerState(*requester) == std::make_pair(2ul, 0l); }));
      // The watcher's refusal line comes after the callback would have run.
      EXPECT_TRUE(out.WaitForText("work msg err=>")) << out.Text();
      out.Stop();
      EXPECT_EQ(Count(out.Text(), dbname), 0u) << out.Text();
    }
  }
  (void)deps->Mongo->Database.Drop();
}

}  // namespace
}  // namespace paysvc::bus
