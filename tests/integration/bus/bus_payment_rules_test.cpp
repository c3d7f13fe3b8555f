// Every payment subject of the registry, over a real nats-server with the
// real strategies, provider clients and the loopback gateways: a request that
// can never end well (a project that cannot name a stream or splits the trade
// number, no order id, an amount the provider would not take, a sub-merchant
// without that provider's credentials) is answered 400 with its reason,
// before any provider is called and before the ledger records anything. The
// same request with the faulty field mended is served, so each refusal is the
// rule's and nothing else's.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "app/deps.hpp"
#include "bus/multi_ali_pay.hpp"
#include "bus/nats.hpp"
#include "db/mongo_db.hpp"
#include "db/repo/repo.hpp"
#include "tests/integration/bus/bus_handlers_fixture.hpp"
#include "tests/integration/bus/bus_provider_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stack.hpp"
#include "utils/object_id.hpp"

namespace paysvc::bus {
namespace {

using test::Ask;
using test::Envelope;

constexpr const char* kSpMchId = "1900000500";

// How a subject reads its amount: the unit, and the provider that takes it.
enum class Unit {
  kAlipayYuan,  // single-merchant Alipay: yuan, two decimals
  kAlipayFen,   // a sub-merchant's Alipay: fen cut to whole fen
  kWechatYuan,  // the merchant's own WeChat Pay: yuan rounded to whole fen
  kWechatFen,   // a sub-merchant's WeChat Pay: fen sent as they are
};

struct Subject {
  std::string name;
  std::string fields;  // payMode, seller key, payer: what a served request of it carries besides the order
  Unit unit;
};

// One request: the order's fields as JSON texts (nullopt: left out).
struct Req {
  std::optional<std::string> id;
  std::optional<std::string> project;
  std::optional<std::string> amount;  // a JSON number as written
  std::string fields;

  std::string Body() const {
    std::string b = R"({"name":"rule")";
    if (id) b += R"(,"_id":)" + *id;
    if (project) b += R"(,"project":)" + *project;
    if (amount) b += R"(,"amount":)" + *amount;
    return b + fields + "}";
  }
};

bool Alipay(Unit u) { return u == Unit::kAlipayYuan || u == Unit::kAlipayFen; }
bool Yuan(Unit u) { return u == Unit::kAlipayYuan || u == Unit::kWechatYuan; }

const std::string kAlipayRange = " is outside Alipay's range of 0.01 to 100000000 yuan";
const std::string kWechatRange = " is outside WeChat Pay's range of 1 to 2147483647 fen";

class PaymentRulesTest : public test::ProviderSuite {
 protected:
  static void SetUpTestSuite() {
    StartGateways("bus-payment-rules", kSpMchId);
    stack_ = testing::Stack::Start({"nats"}).release();
    deps_ = std::make_shared<pay::Deps>();
    auto& deps = *deps_;
    conf::AppConf c = ProviderConf({"rules", "2021000000000031", "2021000000000032", "1900000600"});
    c.Nats.Url = stack_->NatsUrl();
    c.Single[0].AliPay.ReturnUrl = "https://shop.example/back";
    c.Multi[0].AliPay.ReturnUrl = "https://shop.example/back";
    deps.Conf = std::make_shared<conf::AppConf>(c);
    {
      testing::LogCapture quiet;
      deps.Clients = pay::NewPay(*deps.Conf);
    }
    auto client = db::MongoClient::Connect(testing::Stack::Shared().MongoUri()).value();
    deps.Mongo = std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, testing::UniqueName("bus_rules")));
    const repo::RepoSession session{{}, deps.Mongo, nullptr};
    const std::string sellers(kMultiSellersCollection);
    // Key, WeChat Pay sub-merchant id, Alipay app auth token, Alipay seller id.
    for (const auto& s : std::vector<model::MultiSeller>{
             {"", "tavix", "", "tavix-token", "2088000000000041"},
             {"", "shop-a", "1900000119", "shop-a-token", "2088000000000042"},
             {"", "wx-only", "1900000120", "", ""},
             {"", "ali-no-token", "", "", "2088000000000043"},
             {"", "ali-only", "", "ali-only-token", "2088000000000044"}}) {
      repo::RepoAddDoc(session, sellers, s).value();
    }
    test::StdoutCapture banners;
    server_ = new test::RunningBus(NewNatsBus(deps_).value());
    (void)banners.Take();
    client_ = comm::NewNatsBus2(stack_->NatsUrl(), 0, 1, {}, {}).value().release();
  }

  static void TearDownTestSuite() {
    delete client_;
    delete server_;
    delete stack_;
    client_ = nullptr;
    server_ = nullptr;
    stack_ = nullptr;
    if (deps_ && deps_->Mongo) (void)deps_->Mongo->Database.Drop();
    deps_.reset();
    StopGateways();
  }

  // What reached a provider or the ledger so far.
  struct Trace {
    size_t alipay = 0;
    size_t wechat_orders = 0;
    size_t payments = 0;
    bool operator==(const Trace&) const = default;
  };
  static Trace Now() {
    auto orders = [](const testing::WechatGateway& gw) {
      size_t n = 0;
      for (const auto& r : gw.Requests()) n += r.target.rfind("/v3/pay/", 0) == 0;
      return n;
    };
    repo::DocSearchOptions all;
    all.CollectName = "payments";
    std::vector<repo::Map> payments;
    EXPECT_TRUE(repo::RepoSeachDocs(repo::RepoSession{{}, deps_->Mongo, nullptr}, all, payments));
    return {alipay_->RequestCount(), orders(*single_wx_) + orders(*multi_wx_), payments.size()};
  }

  static std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

  static inline testing::Stack* stack_ = nullptr;
  static inline std::shared_ptr<pay::Deps> deps_;
  static inline test::RunningBus* server_ = nullptr;
  static inline comm::NatsBus* client_ = nullptr;
  testing::LogCapture quiet_logs_;
};

const std::vector<Subject>& Subjects() {
  static const std::vector<Subject> subjects = {
      {"pay.single.crateQr", R"(,"payMode":0)", Unit::kAlipayYuan},
      {"pay.single.crateQr", R"(,"payMode":1)", Unit::kWechatYuan},
      {"comm.pay.multiPay.createqr", R"(,"payMode":0,"sellerKey":"shop-a")", Unit::kAlipayFen},
      {"comm.pay.multiPay.createqr", R"(,"payMode":1,"sellerKey":"shop-a")", Unit::kWechatFen},
      {"comm.pay.multiPay.createqr", R"(,"payMode":1)", Unit::kWechatYuan},
      {"pay.single.alipayApp", "", Unit::kAlipayYuan},
      {"pay.single.alipayWap", "", Unit::kAlipayYuan},
      {"pay.single.alipayPage", "", Unit::kAlipayYuan},
      {"comm.pay.multiPay.alipayApp", R"(,"sellerKey":"shop-a")", Unit::kAlipayFen},
      {"comm.pay.multiPay.alipayWap", "", Unit::kAlipayFen},  // the default sub-merchant
      {"comm.pay.multiPay.alipayPage", R"(,"sellerKey":"shop-a")", Unit::kAlipayFen},
      {"pay.single.wechatJsapi", R"(,"openId":"o-rule")", Unit::kWechatYuan},
      {"pay.single.wechatApp", "", Unit::kWechatYuan},
      {"pay.single.wechatH5", R"(,"ip":"203.0.113.9","os":"wap")", Unit::kWechatYuan},
      {"comm.pay.multiPay.wechatJsapi", R"(,"openId":"o-rule","sellerKey":"shop-a")", Unit::kWechatFen},
      {"comm.pay.multiPay.wechatApp", R"(,"sellerKey":"shop-a")", Unit::kWechatFen},
  };
  return subjects;
}

struct Refusal {
  std::string name;
  std::function<bool(Unit)> applies;
  std::function<void(Req&, Unit)> change;
  std::function<std::string(Unit)> error;
};

std::function<bool(Unit)> Every() {
  return [](Unit) { return true; };
}
std::function<bool(Unit)> Only(Unit want) {
  return [want](Unit u) { return u == want; };
}
std::function<void(Req&, Unit)> Amount(std::string yuan, std::string fen) {
  return [yuan = std::move(yuan), fen = std::move(fen)](Req& r, Unit u) { r.amount = Yuan(u) ? yuan : fen; };
}
std::function<std::string(Unit)> Text(std::string text) {
  return [text = std::move(text)](Unit) { return text; };
}

TEST_F(PaymentRulesTest, EverySubjectRefusesWhatCanNeverEndWellBeforeAnyProviderOrRecord) {
  const std::string victim = utils::ObjectId::New().Hex();
  const std::string underscore = "it must be set and hold no underscore";
  const std::string letters = "it may hold letters, digits and '-' only";
  auto out_of_range = [](std::string alipay, std::string wechat) {
    return [alipay = std::move(alipay), wechat = std::move(wechat)](Unit u) {
      return Alipay(u) ? "total_amount " + alipay + kAlipayRange : "amount.total " + wechat + kWechatRange;
    };
  };
  auto seller = [](std::string key) {
    return [key = std::move(key)](Req& r, Unit) {
      const auto at = r.fields.find(R"(,"sellerKey":)");
      if (at != std::string::npos) r.fields.erase(at, r.fields.find('"', at + 14) + 1 - at);
      r.fields += R"(,"sellerKey":")" + key + "\"";
    };
  };
  const std::vector<Refusal> refusals = {
      // Another application's order: the trade number would read as project "mall", order <victim>.
      {"forged_trade_number", Every(), [&](Req& r, Unit) { r.project = Quoted("mall_" + victim); },
       Text("project \"mall_" + victim + "\" cannot name a payment: " + underscore)},
      {"no_project", Every(), [](Req& r, Unit) { r.project.reset(); },
       Text("project \"\" cannot name a payment: " + underscore)},
      {"stream_wildcards", Every(), [](Req& r, Unit) { r.project = Quoted("a.*>"); },
       Text("project \"a.*>\" cannot name a payment: " + letters)},
      {"blank_in_project", Every(), [](Req& r, Unit) { r.project = Quoted("a b"); },
       Text("project \"a b\" cannot name a payment: " + letters)},
      {"no_order_id", Every(), [](Req& r, Unit) { r.id.reset(); },
       Text("the order has no _id: it must be 24 hexadecimal digits")},
      {"empty_order_id", Every(), [](Req& r, Unit) { r.id = Quoted(""); },
       Text("the order has no _id: it must be 24 hexadecimal digits")},
      {"zero", Every(), Amount("0", "0"), out_of_range("0", "0")},
      {"negative", Every(), Amount("-5", "-500"),
       out_of_range("-5", "-500")},
      {"under_a_fen", Every(), Amount("0.004", "0.5"),
       [](Unit u) {
         return u == Unit::kWechatFen ? std::string("amount 0.5 is not a whole number of fen: WeChat Pay takes whole fen")
                : Alipay(u)           ? "total_amount 0" + kAlipayRange
                                      : "amount.total 0" + kWechatRange;
       }},
      {"fraction_of_a_fen", Only(Unit::kWechatFen), Amount("", "1250.7"),
       Text("amount 1250.7 is not a whole number of fen: WeChat Pay takes whole fen")},
      {"over_alipay_maximum", Only(Unit::kAlipayYuan), Amount("100000000.01", ""),
       Text("total_amount 100000000.01" + kAlipayRange)},
      {"over_wechat_maximum", [](Unit u) { return !Alipay(u); }, Amount("21474836.48", "2147483648"),
       Text("amount.total 2147483648" + kWechatRange)},
      {"beyond_any_integer", Only(Unit::kWechatFen), Amount("", "1e308"), Text("amount.total 1e+308" + kWechatRange)},
      {"beyond_32_bits_of_fen", Only(Unit::kAlipayFen), Amount("", "9223372036854775808"),
       Text("amount 9223372036854775808.00 fen is outside the 32-bit range")},
      // Sub-merchants without the provider's credentials are never served by the platform's account.
      {"sub_merchant_without_alipay", Only(Unit::kAlipayFen), seller("wx-only"),
       Text("the sub-merchant wx-only has no Alipay seller id and app auth token: no Alipay payment can be made for "
            "it")},
      {"sub_merchant_without_alipay_token", Only(Unit::kAlipayFen), seller("ali-no-token"),
       Text("the sub-merchant ali-no-token has no Alipay seller id and app auth token: no Alipay payment can be made "
            "for it")},
      {"sub_merchant_without_wechat", Only(Unit::kWechatFen), seller("ali-only"),
       Text("the sub-merchant ali-only has no WeChat Pay sub-merchant id: no WeChat Pay payment can be made for it")},
      {"unknown_sub_merchant", [](Unit u) { return u == Unit::kAlipayFen || u == Unit::kWechatFen; },
       seller("nobody"), Text("当前商户 nobody 支付模块没接入")},
  };

  for (const Subject& s : Subjects()) {
    const bool alipay = Alipay(s.unit);
    const Req base{Quoted(utils::ObjectId::New().Hex()), Quoted("rules-" + std::to_string(alipay)),
                   Yuan(s.unit) ? "19.9" : "1990", s.fields};
    for (const Refusal& r : refusals) {
      if (!r.applies(s.unit)) continue;
      SCOPED_TRACE(s.name + s.fields + " " + r.name);
      Req req = base;
      req.id = Quoted(utils::ObjectId::New().Hex());
      r.change(req, s.unit);
      const Trace before = Now();
      auto env = Envelope(Ask(*client_, s.name, req.Body(), std::chrono::milliseconds(10000)));
      EXPECT_EQ(env.ErrorNo, 400) << env.Result;
      EXPECT_EQ(env.ErrorDesc, r.error(s.unit));
      EXPECT_EQ(env.Result, "");
      EXPECT_EQ(Now(), before) << "a provider was called or a payment recorded";
    }
    // The request itself is served and recorded once.
    SCOPED_TRACE(s.name + s.fields + " served");
    const Trace before = Now();
    auto env = Envelope(Ask(*client_, s.name, base.Body(), std::chrono::milliseconds(10000)));
    EXPECT_EQ(env.ErrorNo, 200) << env.ErrorDesc;
    EXPECT_EQ(Now().payments, before.payments + 1);
  }
}

// An "_id" that is no object id never reaches a handler: the bus layer ends
// the request as it ends any body it cannot read.
TEST_F(PaymentRulesTest, AMalformedOrderIdIsEndedBeforeAnyHandler) {
  const Trace before = Now();
  for (const Subject& s : Subjects()) {
    for (const std::string id : {"\"64b7f0c2a1d3e4f5a6b7c8d\"", "\"64b7f0c2a1d3e4f5a6b7c8dz\"", "7"}) {
      SCOPED_TRACE(s.name + s.fields + " " + id);
      const Req req{id, Quoted("rules"), Yuan(s.unit) ? "19.9" : "1990", s.fields};
      test::StdoutCapture out;
      EXPECT_EQ(Ask(*client_, s.name, req.Body()), "+TERM");
    }
  }
  EXPECT_EQ(Now(), before);
}

// The cases the QR-code subjects leave unanswered on purpose stay unanswered,
// whatever else the request gets wrong, and reach nobody.
TEST_F(PaymentRulesTest, NoAmountOrAnUnknownPayModeStaysUnanswered) {
  const Trace before = Now();
  for (const std::string& body : {std::string(R"({"project":"a_b","payMode":0})"),
                                  std::string(R"({"project":"a.b","payMode":1,"sellerKey":"shop-a"})"),
                                  std::string(R"({"project":"ok","amount":1,"payMode":2})")}) {
    for (const std::string subject : {"pay.single.crateQr", "comm.pay.multiPay.createqr"}) {
      SCOPED_TRACE(subject + std::string(" ") + body);
      test::StdoutCapture out;
      EXPECT_EQ(Ask(*client_, subject, body, std::chrono::milliseconds(400)), std::nullopt);
    }
  }
  EXPECT_EQ(Now(), before);
}

}  // namespace
}  // namespace paysvc::bus
