// The six payment subjects over a real nats-server, with strategies that
// record what reaches them, so that the handlers' own work shows: the
// selection, the default reason, the marker lines, the envelope of a
// strategy error, and no reply at all for a pay mode outside the table.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "bus/multi_pay.hpp"
#include "bus/single_pay.hpp"
#include "tests/integration/bus/bus_handlers_fixture.hpp"
#include "tests/support/stack.hpp"

namespace paysvc::bus {
namespace {

using std::chrono::milliseconds;
using test::Ask;
using test::Count;
using test::Envelope;

// What one strategy call saw.
struct Seen {
  int payType = -1;
  int category = -1;
  std::string op;
  std::string reason;
};

// The fakes answer with these unless told to fail.
struct Script {
  std::mutex mu;
  std::vector<Seen> seen;
  std::string error;  // non-empty: every operation fails with it
};

class RecordingPay final : public PayInf {
 public:
  RecordingPay(Script& script, int payType, int category) : s_(script), type_(payType), cat_(category) {}
  utils::Result<std::string> Pay(const Context&, comm::pay::OrderMsg& order) override {
    if (auto e = Note("Pay", ""); !e.empty()) return utils::Fail(e);
    return "weixin://wxpay/bizpayurl?pr=" + order.Id.Hex() + "&a<b";
  }
  utils::Result<bool> ReFundPay(const Context&, model::ReFund& refund) override {
    if (auto e = Note("ReFundPay", refund.Reason); !e.empty()) return utils::Fail(e);
    return true;
  }
  utils::Result<std::string> ReFundQuery(const Context&, model::ReFund& refund) override {
    if (auto e = Note("ReFundQuery", refund.Reason); !e.empty()) return utils::Fail(e);
    return std::string("SUCCESS");
  }

 private:
  std::string Note(std::string op, std::string reason) {
    std::lock_guard lk(s_.mu);
    s_.seen.push_back({type_, cat_, std::move(op), std::move(reason)});
    return s_.error;
  }
  Script& s_;
  int type_;
  int cat_;
};

class HandlersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pick = [](int payType, int category) -> std::unique_ptr<PayInf> {
      // The selector's table: anything else selects nothing.
      if (payType < 0 || payType > 1 || category < 0 || category > 1) return nullptr;
      return std::make_unique<RecordingPay>(script_, payType, category);
    };
    std::vector<comm::NatsMsgReplyer> services = {
        MultiPay::CreateQr(pick), SinglePay::CreateQr(pick), MultiPay::Refund(pick),
        MultiPay::RefundQuery(pick), SinglePay::Refund(pick), SinglePay::RefundQuery(pick)};
    bus_ = new test::ServingStack(services);
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    std::lock_guard lk(script_.mu);
    script_.seen.clear();
    script_.error.clear();
  }
  static std::vector<Seen> SeenCalls() {
    std::lock_guard lk(script_.mu);
    return script_.seen;
  }
  static void FailWith(std::string error) {
    std::lock_guard lk(script_.mu);
    script_.error = std::move(error);
  }

  static inline Script script_;
  static inline test::ServingStack* bus_ = nullptr;
};

constexpr const char* kOrderId = "65a1b2c3d4e5f60718293a4b";

TEST_F(HandlersTest, EachSubjectPicksItsStrategyAndAnswersItsValue) {
  struct Case {
    std::string subject;
    std::string body;
    Seen want;
    std::string result;
  };
  const std::string order = std::string(R"({"_id":")") + kOrderId + R"(","amount":19.9,"project":"mall","payMode":)";
  const std::string refund = R"({"_id":"65a1b2c3d4e5f60718293a4c","tradeNo":"mall_1","refund":100,"payMode":)";
  const std::string qr = std::string(R"("weixin://wxpay/bizpayurl?pr=)") + kOrderId + R"(\u0026a\u003cb")";
  const std::vector<Case> cases = {
      {"pay.single.crateQr", order + "1}", {1, 0, "Pay", ""}, qr},
      {"pay.single.crateQr", order + "0}", {0, 0, "Pay", ""}, qr},
      {"comm.pay.multiPay.createqr", order + "0}", {0, 1, "Pay", ""}, qr},
      {"comm.pay.multiPay.createqr", order + "1}", {1, 1, "Pay", ""}, qr},
      // An absent or empty reason is defaulted before the strategy sees it.
      {"pay.single.refund", refund + "0}", {0, 0, "ReFundPay", "默认退款"}, "true"},
      {"pay.single.refund", refund + R"(1,"reason":""})", {1, 0, "ReFundPay", "默认退款"}, "true"},
      {"pay.single.refund", refund + R"(0,"reason":"重复下单"})", {0, 0, "ReFundPay", "重复下单"}, "true"},
      {"comm.pay.multiPay.refund", refund + "1}", {1, 1, "ReFundPay", "默认退款"}, "true"},
      // Refund queries keep the reason as sent.
      {"pay.single.refundQuery", refund + R"(0,"reason":""})", {0, 0, "ReFundQuery", ""}, R"("SUCCESS")"},
      {"comm.pay.multiPay.refundQuery", refund + "1}", {1, 1, "ReFundQuery", ""}, R"("SUCCESS")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject + " " + c.body);
    SetUp();
    auto env = Envelope(Ask(*bus_->client, c.subject, c.body));
    EXPECT_EQ(env.ErrorNo, 200);
    EXPECT_EQ(env.ErrorDesc, "");
    EXPECT_EQ(env.Result, c.result);
    auto seen = SeenCalls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payType, c.want.payType);
    EXPECT_EQ(seen[0].category, c.want.category);
    EXPECT_EQ(seen[0].op, c.want.op);
    EXPECT_EQ(seen[0].reason, c.want.reason);
  }
}

TEST_F(HandlersTest, StrategyErrorIsAnErrorEnvelope) {
  FailWith("价格parse错误！");
  for (const std::string subject : {"pay.single.crateQr", "comm.pay.multiPay.refund", "pay.single.refundQuery"}) {
    SCOPED_TRACE(subject);
    auto env = Envelope(Ask(*bus_->client, subject, R"({"payMode":0,"refund":1})"));
    EXPECT_EQ(env.ErrorNo, 400);
    EXPECT_EQ(env.ErrorDesc, "价格parse错误！");
    EXPECT_EQ(env.Result, "");
  }
}

TEST_F(HandlersTest, MultiMerchantMarkersComeFirstEvenWhenTheRequestFails) {
  FailWith("refund refused");
  struct Case {
    std::string subject;
    std::string marker;
  };
  const std::vector<Case> cases = {
      {"comm.pay.multiPay.refund", "------------------multipay-refund-----------------\n"},
      {"comm.pay.multiPay.refundQuery", "------------------multipay-refund-query-----------------\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    test::StdoutCapture out;
    auto env = Envelope(Ask(*bus_->client, c.subject, R"({"payMode":1})"));
    const std::string text = out.Take();
    EXPECT_EQ(env.ErrorNo, 400);
    const auto marker = text.find(c.marker);
    ASSERT_NE(marker, std::string::npos) << text;
    // Before the selector's line.
    EXPECT_LT(marker, text.find("error reply2 for")) << text;
  }
  // The single-merchant refund prints no marker.
  test::StdoutCapture out;
  (void)Ask(*bus_->client, "pay.single.refund", R"({"payMode":1})");
  EXPECT_EQ(out.Take().find("multipay"), std::string::npos);
}

TEST_F(HandlersTest, PayModeOutsideTheTableGetsNoReplyAndCallsNoStrategy) {
  const std::vector<std::string> subjects = {"pay.single.crateQr",       "pay.single.refund",
                                             "pay.single.refundQuery",   "comm.pay.multiPay.createqr",
                                             "comm.pay.multiPay.refund", "comm.pay.multiPay.refundQuery"};
  for (const auto& subject : subjects) {
    for (const std::string body : {R"({"payMode":2})", R"({"payMode":-1})", R"({"reason":"x"})"}) {
      SCOPED_TRACE(subject + " " + body);
      test::StdoutCapture out;
      EXPECT_EQ(Ask(*bus_->client, subject, body, milliseconds(400)), std::nullopt);
      EXPECT_EQ(Count(out.Take(), "catch error "), 1u);
    }
  }
  EXPECT_TRUE(SeenCalls().empty());
  // The services keep serving.
  EXPECT_EQ(Envelope(Ask(*bus_->client, "pay.single.refund", R"({"payMode":0})")).ErrorNo, 200);
}

TEST_F(HandlersTest, UndecodableBodyIsTerminated) {
  test::ExpectTerminated(*bus_->client, {
      {"pay.single.crateQr", "not json"},
      {"comm.pay.multiPay.createqr", R"({"payMode":"0"})"},
      {"pay.single.refund", R"({"refund":1.5})"},
      {"comm.pay.multiPay.refundQuery", "[1,2]"},
      {"pay.single.crateQr", R"({"_id":"6587a1f0c2b3d4e5f6a7b8c9","amount":1e400,"payMode":0,"project":"mall"})"},
  });
  EXPECT_TRUE(SeenCalls().empty());
}

}  // namespace
}  // namespace paysvc::bus
