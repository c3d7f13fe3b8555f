// The four payment strategies end to end: through the real provider clients
// to the loopback Alipay and WeChat Pay gateways (which check our signatures
// and sign their answers), with sub-merchants read from the MongoDB-compatible
// server of the test stack.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "bus/alipay_methods.hpp"
#include "bus/multi_ali_pay.hpp"
#include "bus/multi_wechat_pay.hpp"
#include "bus/single_ali_pay.hpp"
#include "bus/single_wechat_pay.hpp"
#include "db/mongo_db.hpp"
#include "db/repo/repo.hpp"
#include "pay/pay.hpp"
#include "tests/integration/bus/bus_provider_fixture.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/test_pki.hpp"
#include "tools/gateways/wechat_gateway.hpp"
#include "utils/time.hpp"

namespace paysvc::bus {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using testing::TestPki;
namespace json = boost::json;

constexpr const char* kOrderHex = "64b7f0c2a1d3e4f5a6b7c8d9";
constexpr const char* kSingleAppId = "2021000000000001";
constexpr const char* kMultiAppId = "2021000000000002";
constexpr const char* kSpMchId = "1900000100";
constexpr const char* kSubMchId = "1900000200";
constexpr const char* kTokenA = "202312BBa0c9e4f1secret-token-a";
constexpr const char* kTokenB = "202312BBa0c9e4f1secret-token-b";

// What a call printed on standard output and standard error.
struct Console {
  std::string out;
  std::string err;
};

template <class F>
auto Capture(Console& c, F&& f) {
  CaptureStdout();
  CaptureStderr();
  auto r = f();
  c.out = GetCapturedStdout();
  c.err = GetCapturedStderr();
  return r;
}

// The lines appear in this order (others may sit between them).
void ExpectLinesInOrder(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& l : lines) {
    const size_t p = out.find(l + "\n", at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << l << "\nin:\n" << out;
    at = p + l.size();
  }
}

comm::pay::OrderMsg Order(double amount, std::string seller_key = "") {
  comm::pay::OrderMsg o;
  o.Id = utils::ObjectId::FromHex(kOrderHex).value();
  o.Name = "会员月卡";
  o.Amount = amount;
  o.PayMod = 0;
  o.Project = "mall";
  o.SellerKey = std::move(seller_key);
  return o;
}

model::ReFund Refund(int32_t fen, std::string seller_key = "") {
  model::ReFund r;
  r.Id = utils::ObjectId::New();
  r.SellerKey = std::move(seller_key);
  r.TradeNo = std::string("mall_") + kOrderHex;
  r.Reason = "默认退款";
  r.Refund = fen;
  r.Total = 5970;
  r.ProductId = utils::ObjectId::FromHex("65a1b2c3d4e5f60718293a4b").value();
  r.ProductName = "会员月卡";
  r.ProductPrice = 1990;
  r.RefundAmount = fen;
  r.RefundQuantity = 1;
  return r;
}

// A trade's close through its account, as the status sync asks for it.
utils::Result<bool> CloseThrough(const pay::Deps& d, int32_t pay_mode, int32_t mode, const comm::pay::OrderMsg& order,
                                 const pay::SubMerchant* seller = nullptr) {
  auto closed = d.Clients.Find(pay_mode, mode)->Close(Context(), pay::TradeRef{OutTradeNo(order), seller});
  if (!closed) return std::unexpected(closed.error());
  return true;
}

class StrategyTest : public test::ProviderSuite {
 protected:
  static void SetUpTestSuite() {
    StartGateways("bus-strategy", kSpMchId);

    deps_ = std::make_shared<pay::Deps>();
    deps_->Conf = std::make_shared<conf::AppConf>(ProviderConf({"tavix", kSingleAppId, kMultiAppId, kSubMchId}));
    testing::LogCapture quiet;
    const pay::Registry& p = deps_->Clients = pay::NewPay(*deps_->Conf);
    ASSERT_TRUE(p.AlipayClient(SINGLE) && p.WechatClient(SINGLE) && p.AlipayClient(MULTI) && p.WechatClient(MULTI));

    auto client = db::MongoClient::Connect(testing::Stack::Shared().MongoUri()).value();
    deps_->Mongo =
        std::make_shared<db::MongoDB>(client, db::MongoDatabase(client, testing::UniqueName("bus_strategy")));
    const repo::RepoSession s{{}, deps_->Mongo, nullptr};
    for (const auto& seller : {model::MultiSeller{"", "shop-a", "1900000109", kTokenA, "2088000000000001"},
                               model::MultiSeller{"", "shop-b", "1900000110", kTokenB, "2088000000000002"},
                               model::MultiSeller{"", "tavix", "1900000111", "tavix-token", "2088000000000003"}}) {
      repo::RepoAddDoc(s, std::string(kMultiSellersCollection), seller).value();
    }
  }

  static void TearDownTestSuite() {
    if (deps_ && deps_->Mongo) (void)deps_->Mongo->Database.Drop();
    deps_.reset();
    StopGateways();
  }

  void SetUp() override {
    alipay_->Reset();
    for (auto* gw : {single_wx_, multi_wx_}) {
      gw->ClearAnswers();
      gw->SetFault(testing::WechatGateway::Fault::kNone);
      gw->SetDelay(std::chrono::milliseconds(0));
    }
  }

  static inline std::shared_ptr<pay::Deps> deps_;
  const std::string out_trade_no_ = std::string("mall_") + kOrderHex;
  // Keeps log lines (the clients' debug output among them) off the console the tests read.
  testing::LogCapture quiet_logs_;
};

std::string Biz(const testing::AlipayGateway::Received& r) { return r.params.at("biz_content"); }

// ---------------------------------------------------------------- Alipay, single merchant

TEST_F(StrategyTest, SingleAlipayPaysInTwoDecimalYuanAndReturnsTheGatewaysQrCode) {
  const struct {
    double amount;
    const char* total;  // as written in biz_content
  } cases[] = {{19.999, "20"}, {0.1 + 0.2, "0.3"}, {19.9, "19.9"}, {0.004, "0"}, {1.005, "1"}};
  for (const auto& c : cases) {
    auto order = Order(c.amount);
    auto qr = SingleAliPay(deps_).Pay(Context(), order);
    ASSERT_TRUE(qr) << qr.error().text;
    const auto last = alipay_->Last();
    EXPECT_TRUE(last.signature_ok);
    EXPECT_EQ(last.params.at("method"), "alipay.trade.precreate");
    EXPECT_EQ(last.params.at("app_id"), kSingleAppId);
    EXPECT_EQ(last.params.count("app_auth_token"), 0u);
    EXPECT_NE(Biz(last).find(std::string("\"total_amount\":") + c.total + "}"), std::string::npos) << Biz(last);
    EXPECT_EQ(last.biz.at("out_trade_no").as_string(), out_trade_no_);
    EXPECT_EQ(last.biz.at("subject").as_string(), "会员月卡");
    EXPECT_EQ(last.biz.at("scene").as_string(), "bar_code");
    EXPECT_EQ(last.biz.at("timeout_express").as_string(), "10m");
    EXPECT_EQ(*qr, "https://qr.alipay.com/bax0" + std::to_string(alipay_->RequestCount()) + "_" + out_trade_no_);
  }
}

TEST_F(StrategyTest, SingleAlipayCloseRefundAndRefundQuery) {
  auto order = Order(19.9);
  auto closed = CloseThrough(*deps_, ALIPAY, SINGLE, order);
  ASSERT_TRUE(closed) << closed.error().text;
  EXPECT_TRUE(*closed);
  EXPECT_EQ(alipay_->Last().params.at("method"), "alipay.trade.close");
  EXPECT_EQ(Biz(alipay_->Last()), R"({"out_trade_no":")" + out_trade_no_ + R"("})");

  auto refund = Refund(1999);
  auto ok = SingleAliPay(deps_).ReFundPay(Context(), refund);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(*ok);
  auto last = alipay_->Last();
  EXPECT_EQ(last.params.at("method"), "alipay.trade.refund");
  EXPECT_EQ(Biz(last), R"({"out_request_no":")" + refund.Id->Hex() + R"(","out_trade_no":")" + out_trade_no_ +
                           R"(","refund_amount":19.99,"refund_reason":"默认退款"})");

  auto status = SingleAliPay(deps_).ReFundQuery(Context(), refund);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, "REFUND_SUCCESS");
  last = alipay_->Last();
  EXPECT_EQ(last.params.at("method"), "alipay.trade.fastpay.refund.query");
  EXPECT_EQ(last.biz.at("out_request_no").as_string(), refund.Id->Hex());
  EXPECT_EQ(last.biz.at("out_trade_no").as_string(), out_trade_no_);
}

TEST_F(StrategyTest, SingleAlipayRefusalsAndTheirTexts) {
  const std::string biz_text =
      R"({"code":"40004","msg":"Business Failed","sub_code":"ACQ.TRADE_HAS_CLOSE","sub_msg":"交易已经关闭"})";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<utils::Result<void>()> act;
    std::string error;
    std::string logged;  // the error line's message, or its start
  };
  auto pay = [] {
    auto o = Order(19.9);
    auto r = SingleAliPay(deps_).Pay(Context(), o);
    return r ? utils::Ok() : std::unexpected(r.error());
  };
  auto refund = [] {
    auto r = Refund(100);
    auto ok = SingleAliPay(deps_).ReFundPay(Context(), r);
    return ok ? utils::Ok() : std::unexpected(ok.error());
  };
  auto query = [] {
    auto r = Refund(100);
    auto ok = SingleAliPay(deps_).ReFundQuery(Context(), r);
    return ok ? utils::Ok() : std::unexpected(ok.error());
  };
  auto close = [] {
    auto o = Order(1);
    auto ok = CloseThrough(*deps_, ALIPAY, SINGLE, o);
    return ok ? utils::Ok() : std::unexpected(ok.error());
  };
  const auto biz = [] { alipay_->SetBusinessError("40004", "Business Failed", "ACQ.TRADE_HAS_CLOSE", "交易已经关闭"); };
  const Case cases[] = {
      {"payment, business error", biz, pay, biz_text, biz_text},
      {"refund, business error", biz, refund, biz_text, biz_text},
      {"refund query, business error", biz, query, biz_text, biz_text},
      {"close, business error", biz, close, biz_text, ""},
      {"payment, code 10000 without Success",
       [] { alipay_->SetRawMember("alipay.trade.precreate", R"({"code":"10000","msg":"Odd","sub_msg":"s","qr_code":"q"})"); },
       pay, "Odd", ""},
      {"refund, code 10000 without Success",
       [] { alipay_->SetRawMember("alipay.trade.refund", R"({"code":"10000","msg":"Odd","sub_msg":"退款处理中"})"); },
       refund, "退款处理中", ""},
      {"refund query, code 10000 without Success",
       [] {
         alipay_->SetRawMember("alipay.trade.fastpay.refund.query",
                               R"({"code":"10000","msg":"Odd","sub_msg":"查询处理中"})");
       },
       query, "查询处理中", ""},
      {"payment, HTTP failure", [] { alipay_->SetHttpError(502, "bad gateway"); }, pay, "",
       std::string("阿里支付信息map[out_trade_no:") + "mall_" + kOrderHex +
           " scene:bar_code subject:会员月卡 timeout_express:10m total_amount:19.9],err:"},
  };
  for (const auto& c : cases) {
    alipay_->Reset();
    c.arrange();
    testing::LogCapture logs;
    auto r = c.act();
    ASSERT_FALSE(r) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text, c.error) << c.what;
    }
    const auto errors = logs.Messages("error");
    if (c.logged.empty()) {
      EXPECT_TRUE(errors.empty()) << c.what << ": " << logs.All();
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.what << ": " << logs.All();
      EXPECT_EQ(errors[0].substr(0, c.logged.size()), c.logged) << c.what;
    }
  }
}

TEST_F(StrategyTest, SingleAlipayEmptySubjectIsTheClientsMissingParameterError) {
  auto order = Order(1);
  order.Name.clear();
  const size_t before = alipay_->RequestCount();
  auto r = SingleAliPay(deps_).Pay(Context(), order);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "[missing required parameter], subject");
  EXPECT_EQ(alipay_->RequestCount(), before);
}

// ---------------------------------------------------------------- Alipay, multi merchant

TEST_F(StrategyTest, MultiAlipayPaysInTheSubMerchantsNameWithItsTokenOnThatCallOnly) {
  const struct {
    double amount;
    std::string seller_key;
    std::string looked_up;
    const char* seller_id;
    const char* token;
    const char* total;
  } cases[] = {
      {199.9, "shop-a", "shop-a", "2088000000000001", kTokenA, "1.99"},
      {199, "shop-b", "shop-b", "2088000000000002", kTokenB, "1.99"},
      {0.5, "", "tavix", "2088000000000003", "tavix-token", "0"},
      {1999, "shop-a", "shop-a", "2088000000000001", kTokenA, "19.99"},
  };
  for (const auto& c : cases) {
    auto order = Order(c.amount, c.seller_key);
    Console console;
    testing::LogCapture logs;
    auto qr = Capture(console, [&] { return MutliAliPay(deps_).Pay(Context(), order); });
    ASSERT_TRUE(qr) << qr.error().text;
    EXPECT_EQ(order.SellerKey, c.looked_up);
    const auto last = alipay_->Last();
    EXPECT_TRUE(last.signature_ok);
    EXPECT_EQ(last.params.at("app_id"), kMultiAppId);
    EXPECT_EQ(last.params.at("app_auth_token"), c.token);
    EXPECT_EQ(last.biz.at("seller_id").as_string(), c.seller_id);
    EXPECT_NE(Biz(last).find(std::string("\"total_amount\":") + c.total + "}"), std::string::npos) << Biz(last);
    EXPECT_EQ(*qr, "https://qr.alipay.com/bax0" + std::to_string(alipay_->RequestCount()) + "_" + out_trade_no_);
    ExpectLinesInOrder(console.out, {
        "====================二维码获取=====================",
        "----------------------------alipay-pay-orderMsg------------------------------",
        "----------------------------alipay-pay-sellerkey------------------------------",
        "----------------------------aplipay-multi-sellers------------------------------",
    });
    EXPECT_NE(console.out.find("model.MultiSeller{"), std::string::npos);
    EXPECT_NE(console.out.find("alipay.TradePrecreateResponse{"), std::string::npos);
    EXPECT_EQ(console.err, c.looked_up + "\n");
    EXPECT_EQ(console.out.find(c.token), std::string::npos) << console.out;
    EXPECT_EQ(logs.All().find(c.token), std::string::npos) << logs.All();
  }
}

TEST_F(StrategyTest, MultiAlipayTokensNeverCrossBetweenConcurrentPayments) {
  const size_t before = alipay_->RequestCount();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &failures] {
      auto order = Order(100 + i, i % 2 == 0 ? "shop-a" : "shop-b");
      order.Id = utils::ObjectId::New();
      if (!MutliAliPay(deps_).Pay(Context(), order)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto all = alipay_->Requests();
  ASSERT_EQ(all.size(), before + 8);
  for (size_t i = before; i < all.size(); ++i) {
    const std::string seller = std::string(all[i].biz.at("seller_id").as_string());
    EXPECT_EQ(all[i].params.at("app_auth_token"), seller == "2088000000000001" ? kTokenA : kTokenB) << seller;
  }
}

TEST_F(StrategyTest, MultiAlipayRefusesUnknownSellersAndReportsSubMsgOfBusinessErrors) {
  const size_t before = alipay_->RequestCount();
  auto order = Order(100, "nobody");
  Console console;
  auto r = Capture(console, [&] { return MutliAliPay(deps_).Pay(Context(), order); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "当前商户 nobody 支付模块没接入");
  EXPECT_EQ(alipay_->RequestCount(), before);
  EXPECT_NE(console.out.find("model.MultiSeller{Id:\"\", Key:\"\""), std::string::npos) << console.out;

  alipay_->SetBusinessError("40004", "Business Failed", "ACQ.SELLER_BALANCE_NOT_ENOUGH", "卖家余额不足");
  auto paid = Order(100, "shop-a");
  testing::LogCapture logs;
  r = Capture(console, [&] { return MutliAliPay(deps_).Pay(Context(), paid); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "卖家余额不足");
  ASSERT_EQ(logs.Messages("error").size(), 1u);
  EXPECT_EQ(logs.Messages("error")[0],
            R"({"code":"40004","msg":"Business Failed","sub_code":"ACQ.SELLER_BALANCE_NOT_ENOUGH","sub_msg":"卖家余额不足"})");

  alipay_->Reset();
  alipay_->SetRawMember("alipay.trade.precreate", R"({"code":"10000","msg":"Odd","sub_msg":"处理中"})");
  r = Capture(console, [&] { return MutliAliPay(deps_).Pay(Context(), paid); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "处理中");
}

// The trades are the sub-merchant's: refund, its query and the close carry
// its authorization, as the payment did.
TEST_F(StrategyTest, MultiAlipayRefundsAndClosesCarryTheSubMerchantsToken) {
  auto refund = Refund(1999, "shop-a");
  auto ok = MutliAliPay(deps_).ReFundPay(Context(), refund);
  ASSERT_TRUE(ok) << ok.error().text;
  auto last = alipay_->Last();
  EXPECT_EQ(last.params.at("app_id"), kMultiAppId);
  EXPECT_EQ(last.params.at("app_auth_token"), kTokenA);
  EXPECT_NE(Biz(last).find("\"refund_amount\":19.99"), std::string::npos);

  auto status = MutliAliPay(deps_).ReFundQuery(Context(), refund);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, "REFUND_SUCCESS");
  EXPECT_EQ(alipay_->Last().params.at("app_id"), kMultiAppId);
  EXPECT_EQ(alipay_->Last().params.at("app_auth_token"), kTokenA);

  // The status sync closes a trade of the platform's own sub-merchant with its token.
  auto order = Order(1);
  const pay::SubMerchant tavix{"tavix", "2088000000000003", "tavix-token", "1900000111"};
  auto closed = CloseThrough(*deps_, ALIPAY, MULTI, order, &tavix);
  ASSERT_TRUE(closed) << closed.error().text;
  EXPECT_EQ(alipay_->Last().params.at("method"), "alipay.trade.close");
  EXPECT_EQ(alipay_->Last().params.at("app_id"), kMultiAppId);
  EXPECT_EQ(alipay_->Last().params.at("app_auth_token"), "tavix-token");
}

TEST_F(StrategyTest, MultiAlipayAmountsOutsideThe32BitRangeFailWithoutACall) {
  const size_t before = alipay_->RequestCount();
  for (double amount : {2147483648.0, -3e9, 1e300}) {
    auto order = Order(amount, "shop-a");
    Console console;
    auto r = Capture(console, [&] { return MutliAliPay(deps_).Pay(Context(), order); });
    EXPECT_FALSE(r) << amount;
  }
  EXPECT_EQ(alipay_->RequestCount(), before);
}

// ---------------------------------------------------------------- WeChat Pay, single merchant

TEST_F(StrategyTest, SingleWechatPaysWholeFenAndReturnsTheCodeUrl) {
  const struct {
    double amount;
    int64_t total;
  } cases[] = {{0.29, 29}, {1.1, 110}, {19.9, 1990}, {19.999, 2000}, {0.1 + 0.2, 30}};
  for (const auto& c : cases) {
    auto order = Order(c.amount);
    Console console;
    const auto before = std::chrono::system_clock::now();
    auto url = Capture(console, [&] { return SingleWechatPay(deps_).Pay(Context(), order); });
    ASSERT_TRUE(url) << url.error().text;
    EXPECT_EQ(*url, "weixin://wxpay/bizpayurl?pr=" + out_trade_no_);
    EXPECT_EQ(console.out, "====================single-wechat二维码获取=====================\n");
    const auto body = single_wx_->LastRequest("/v3/pay/transactions/native").json.as_object();
    EXPECT_EQ(body.at("amount").at("total").as_int64(), c.total) << c.amount;
    EXPECT_EQ(body.at("amount").at("currency").as_string(), "CNY");
    EXPECT_EQ(body.at("appid").as_string(), "wx-single-app");
    EXPECT_EQ(body.at("mchid").as_string(), single_wx_->Config().mch_id);
    EXPECT_EQ(body.at("description").as_string(), "会员月卡");
    EXPECT_EQ(body.at("out_trade_no").as_string(), out_trade_no_);
    EXPECT_EQ(body.at("notify_url").as_string(), "https://pay.example/pay/single/wechat/callback");
    auto expire = utils::ParseRfc3339(std::string(body.at("time_expire").as_string())).value();
    const auto ahead = std::chrono::seconds(expire.UnixSeconds()) -
                       std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch());
    EXPECT_GE(ahead, std::chrono::seconds(599));
    EXPECT_LE(ahead, std::chrono::seconds(602));
    EXPECT_EQ(expire.Nanosecond(), 0);
  }
}

TEST_F(StrategyTest, SingleWechatRefusedPaymentsCarryTheMessageOrTheWholeBody) {
  const std::string path = "/v3/pay/transactions/native";
  const struct {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {400, R"({"code":"PARAM_ERROR","message":"参数错误"})", "参数错误"},
      {400, R"({"code":"PARAM_ERROR","message":"参数错误","detail":{"location":"body"}})",
       R"({"code":"PARAM_ERROR","message":"参数错误","detail":{"location":"body"}})"},
      {403, R"({"code":"NO_AUTH","message":""})", R"({"code":"NO_AUTH","message":""})"},
      {500, "system busy", "system busy"},
  };
  for (const auto& c : cases) {
    single_wx_->SetAnswer("POST", path, c.status, c.body);
    auto order = Order(1);
    Console console;
    auto r = Capture(console, [&] { return SingleWechatPay(deps_).Pay(Context(), order); });
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_NE(console.out.find("wxRsp: " + c.body + "\n"), std::string::npos) << console.out;
  }
}

TEST_F(StrategyTest, SingleWechatCloseRefundAndRefundQuery) {
  auto order = Order(1);
  auto closed = CloseThrough(*deps_, WECHATPAY, SINGLE, order);
  ASSERT_TRUE(closed) << closed.error().text;
  EXPECT_TRUE(*closed);
  const auto close = single_wx_->LastRequest("/v3/pay/transactions/out-trade-no/" + out_trade_no_ + "/close");
  EXPECT_EQ(close.json.at("mchid").as_string(), single_wx_->Config().mch_id);

  auto refund = Refund(1990);
  refund.ProductPrice.reset();
  refund.RefundQuantity.reset();
  auto ok = SingleWechatPay(deps_).ReFundPay(Context(), refund);
  ASSERT_TRUE(ok) << ok.error().text;
  const auto sent = single_wx_->LastRequest("/v3/refund/domestic/refunds");
  EXPECT_EQ(sent.body, R"({"out_trade_no":")" + out_trade_no_ + R"(","out_refund_no":")" + refund.Id->Hex() +
                           R"(","reason":"默认退款","notify_url":"https://pay.example/pay/single/wechat/callback",)"
                           R"("amount":{"total":5970,"currency":"CNY","refund":1990},"goods_detail":[{)"
                           R"("merchant_goods_id":"65a1b2c3d4e5f60718293a4b","goods_name":"会员月卡",)"
                           R"("unit_price":null,"refund_amount":1990,"refund_quantity":null}]})");

  auto status = SingleWechatPay(deps_).ReFundQuery(Context(), refund);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, "SUCCESS");
  EXPECT_EQ(single_wx_->LastRequest("/v3/refund/domestic/refunds/" + refund.Id->Hex()).target,
            "/v3/refund/domestic/refunds/" + refund.Id->Hex());

  auto unknown = Refund(1);
  status = SingleWechatPay(deps_).ReFundQuery(Context(), unknown);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, R"({"code":"RESOURCE_NOT_EXISTS","message":"退款单不存在"})");

  single_wx_->SetBusinessError("POST", "/v3/pay/transactions/out-trade-no/" + out_trade_no_ + "/close", 400,
                               "ORDER_CLOSED", "订单已关闭");
  closed = CloseThrough(*deps_, WECHATPAY, SINGLE, order);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, R"({"code":"ORDER_CLOSED","message":"订单已关闭"})");

  auto without_total = Refund(1);
  without_total.Total.reset();
  ok = SingleWechatPay(deps_).ReFundPay(Context(), without_total);
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().text.find("PARAM_ERROR"), std::string::npos) << ok.error().text;
}

// ---------------------------------------------------------------- WeChat Pay, multi merchant

TEST_F(StrategyTest, MultiWechatPartnerOrdersNativeOrH5ByOs) {
  const struct {
    const char* os;
    const char* path;  // nullptr: Native
    const char* h5_type;
  } cases[] = {
      {"iphone", "/v3/pay/partner/transactions/h5", "iOS"},
      {"andriod", "/v3/pay/partner/transactions/h5", "Android"},
      {"wap", "/v3/pay/partner/transactions/h5", "Wap"},
      {"ios", "/v3/pay/partner/transactions/native", nullptr},
      {"", "/v3/pay/partner/transactions/native", nullptr},
  };
  for (const auto& c : cases) {
    auto order = Order(1990, "shop-a");
    order.Os = c.os;
    order.Ip = "203.0.113.7";
    Console console;
    testing::LogCapture logs;
    auto url = Capture(console, [&] { return MutliWechatPay(deps_).Pay(Context(), order); });
    ASSERT_TRUE(url) << url.error().text;
    const auto body = multi_wx_->LastRequest(c.path).json.as_object();
    if (c.h5_type != nullptr) {
      EXPECT_EQ(*url, "https://wx.tenpay.com/cgi-bin/mmpayweb-bin/checkmweb?prepay_id=wx" + out_trade_no_ +
                          "&package=1");
      EXPECT_EQ(body.at("scene_info").at("payer_client_ip").as_string(), "203.0.113.7");
      EXPECT_EQ(body.at("scene_info").at("h5_info").at("type").as_string(), c.h5_type);
    } else {
      EXPECT_EQ(*url, "weixin://wxpay/bizpayurl?pr=" + out_trade_no_);
      EXPECT_FALSE(body.contains("scene_info"));
    }
    EXPECT_EQ(body.at("sp_appid").as_string(), "wx-sp-app");
    EXPECT_EQ(body.at("sp_mchid").as_string(), kSpMchId);
    EXPECT_EQ(body.at("sub_mchid").as_string(), "1900000109");
    EXPECT_EQ(body.at("amount").at("total").as_int64(), 1990);  // fen, as sent
    EXPECT_EQ(body.at("notify_url").as_string(), "https://pay.example/pay/multi/wechat/callback");
    EXPECT_EQ(body.at("out_trade_no").as_string(), out_trade_no_);
    ExpectLinesInOrder(console.out, {
        "====================二维码获取1=====================",
        "----------------------------wechat-pay-orderMsg------------------------------",
        "----------------------------wechat-pay-sellerkey------------------------------",
        "----------------------------wechat-multi-sellers------------------------------",
    });
    EXPECT_EQ(console.err, "shop-a\n");
    EXPECT_EQ(console.out.find(kTokenA), std::string::npos);
    EXPECT_EQ(logs.Messages("info").at(0), "[====================二维码获取=====================]");
  }
}

TEST_F(StrategyTest, MultiWechatHandsRequestsOfNoSubMerchantToTheSingleMerchantStrategy) {
  for (const char* key : {"", "tavix"}) {
    const size_t multi_before = multi_wx_->Requests().size();
    auto order = Order(19.9, key);
    Console console;
    auto url = Capture(console, [&] { return MutliWechatPay(deps_).Pay(Context(), order); });
    ASSERT_TRUE(url) << url.error().text;
    EXPECT_EQ(order.SellerKey, "tavix");
    EXPECT_EQ(*url, "weixin://wxpay/bizpayurl?pr=" + out_trade_no_);
    // Read as yuan by the single-merchant strategy.
    EXPECT_EQ(single_wx_->LastRequest("/v3/pay/transactions/native").json.at("amount").at("total").as_int64(), 1990);
    EXPECT_EQ(console.out, "====================single-wechat二维码获取=====================\n");

    auto refund = Refund(1990, key);
    auto ok = Capture(console, [&] { return MutliWechatPay(deps_).ReFundPay(Context(), refund); });
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(refund.SellerKey, "tavix");
    ExpectLinesInOrder(console.out, {
        "----------------------------wechat-pay-refundPay------------------------------",
        "----------------------------comming-sing-wechtpay-refundPay------------------------------",
    });
    EXPECT_EQ(single_wx_->LastRequest("/v3/refund/domestic/refunds").json.at("out_refund_no").as_string(),
              refund.Id->Hex());
    EXPECT_EQ(multi_wx_->Requests().size(), multi_before);
  }
}

TEST_F(StrategyTest, MultiWechatRefundCloseAndQueryUseTheSettingsSubMerchant) {
  auto refund = Refund(1990, "shop-a");
  Console console;
  auto ok = Capture(console, [&] { return MutliWechatPay(deps_).ReFundPay(Context(), refund); });
  ASSERT_TRUE(ok) << ok.error().text;
  const auto body = multi_wx_->LastRequest("/v3/refund/domestic/refunds").json.as_object();
  EXPECT_EQ(body.at("sub_mchid").as_string(), kSubMchId);
  EXPECT_EQ(body.at("notify_url").as_string(), "https://pay.example/pay/multi/wechat/callback");
  EXPECT_EQ(body.at("out_refund_no").as_string(), refund.Id->Hex());
  EXPECT_EQ(body.at("amount").at("refund").as_int64(), 1990);
  ExpectLinesInOrder(console.out, {
      "----------------------------wechat-pay-refundPay------------------------------",
      "----------------------------comming-multi-wechtpay-refundPay------------------------------",
      "----------------------------wechat-multi-seller------------------------------",
      std::string(41, '-'),
  });
  EXPECT_NE(console.out.find("bm--------------------------wechatpay.BodyMap{\"sub_mchid\":\"1900000200\""),
            std::string::npos)
      << console.out;
  EXPECT_EQ(console.err, "shop-a\n");

  auto status = MutliWechatPay(deps_).ReFundQuery(Context(), refund);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, "SUCCESS");
  EXPECT_EQ(multi_wx_->LastRequest("/v3/refund/domestic/refunds/" + refund.Id->Hex()).target,
            "/v3/refund/domestic/refunds/" + refund.Id->Hex() + "?sub_mchid=" + kSubMchId);

  auto order = Order(1, "shop-a");
  const pay::SubMerchant shop_a{"shop-a", "2088000000000001", kTokenA, "1900000109"};
  auto closed = CloseThrough(*deps_, WECHATPAY, MULTI, order, &shop_a);
  ASSERT_TRUE(closed) << closed.error().text;
  const auto close = multi_wx_->LastRequest("/v3/pay/partner/transactions/out-trade-no/" + out_trade_no_ + "/close");
  EXPECT_EQ(close.json.at("sp_mchid").as_string(), kSpMchId);
  EXPECT_EQ(close.json.at("sub_mchid").as_string(), "1900000109");
}

TEST_F(StrategyTest, MultiWechatRefusalsAndUnknownSellers) {
  const size_t before = multi_wx_->Requests().size();
  Console console;
  auto order = Order(100, "nobody");
  auto r = Capture(console, [&] { return MutliWechatPay(deps_).Pay(Context(), order); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "当前商户 nobody 支付模块没接入");
  auto refund = Refund(100, "nobody");
  auto ok = Capture(console, [&] { return MutliWechatPay(deps_).ReFundPay(Context(), refund); });
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text, "当前商户 nobody 支付模块没接入");
  EXPECT_EQ(multi_wx_->Requests().size(), before);

  const std::string body = R"({"code":"PARAM_ERROR","message":"参数错误"})";
  multi_wx_->SetAnswer("POST", "/v3/pay/partner/transactions/native", 400, body);
  auto paid = Order(100, "shop-a");
  r = Capture(console, [&] { return MutliWechatPay(deps_).Pay(Context(), paid); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, body);  // the whole body, unlike the single-merchant payment

  auto unknown = Refund(1, "shop-a");
  auto status = MutliWechatPay(deps_).ReFundQuery(Context(), unknown);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, R"({"code":"RESOURCE_NOT_EXISTS","message":"退款单不存在"})");
}

// ---------------------------------------------------------------- failures shared by all four

TEST_F(StrategyTest, MissingAmountsAndIdsThrowBeforeAnyProviderCall) {
  const size_t alipay_before = alipay_->RequestCount();
  const size_t single_before = single_wx_->Requests().size();
  const size_t multi_before = multi_wx_->Requests().size();
  std::vector<std::unique_ptr<PayInf>> all;
  all.push_back(NewSingleAliPay(deps_));
  all.push_back(NewSingleWechatPay(deps_));
  all.push_back(NewMutliAliPay(deps_));
  all.push_back(NewMutliWechatPay(deps_));
  for (size_t i = 0; i < all.size(); ++i) {
    auto no_amount = Order(1, "shop-a");
    no_amount.Amount.reset();
    Console console;
    CaptureStdout();
    CaptureStderr();
    EXPECT_THROW((void)all[i]->Pay(Context(), no_amount), std::bad_optional_access) << i;
    auto no_id = Refund(100, "shop-a");
    no_id.Id.reset();
    EXPECT_THROW((void)all[i]->ReFundPay(Context(), no_id), std::bad_optional_access) << i;
    EXPECT_THROW((void)all[i]->ReFundQuery(Context(), no_id), std::bad_optional_access) << i;
    (void)GetCapturedStdout();
    (void)GetCapturedStderr();
  }
  for (size_t i : {0u, 2u}) {
    auto no_refund = Refund(100);
    no_refund.Refund.reset();
    EXPECT_THROW((void)all[i]->ReFundPay(Context(), no_refund), std::bad_optional_access) << i;
  }
  for (size_t i : {1u, 3u}) {
    auto no_product = Refund(100, "shop-a");
    no_product.ProductId.reset();
    CaptureStdout();
    CaptureStderr();
    EXPECT_THROW((void)all[i]->ReFundPay(Context(), no_product), std::bad_optional_access) << i;
    (void)GetCapturedStdout();
    (void)GetCapturedStderr();
  }
  EXPECT_EQ(alipay_->RequestCount(), alipay_before);
  EXPECT_EQ(single_wx_->Requests().size(), single_before);
  EXPECT_EQ(multi_wx_->Requests().size(), multi_before);
}

TEST_F(StrategyTest, AnAbsentClientFailsEveryOperationWithoutACall) {
  const size_t alipay_before = alipay_->RequestCount();
  const size_t single_before = single_wx_->Requests().size();
  const size_t multi_before = multi_wx_->Requests().size();

  auto check = [&](PayInf&& s, const pay::Deps& d, pay::AccountKey key, std::string_view error) {
    auto order = Order(100, "shop-a");
    auto refund = Refund(100, "shop-a");
    Console console;
    auto paid = Capture(console, [&] { return s.Pay(Context(), order); });
    ASSERT_FALSE(paid);
    EXPECT_EQ(paid.error().text, error);
    const pay::SubMerchant seller{"shop-a", "2088000000000001", kTokenA, "1900000109"};
    auto closed = CloseThrough(d, key.PayMode, key.Mode, order, &seller);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text, error);
    auto refunded = Capture(console, [&] { return s.ReFundPay(Context(), refund); });
    ASSERT_FALSE(refunded);
    EXPECT_EQ(refunded.error().text, error);
    auto queried = s.ReFundQuery(Context(), refund);
    ASSERT_FALSE(queried);
    EXPECT_EQ(queried.error().text, error);
  };
  // The same dependencies but for the one client.
  auto without = [](pay::AccountKey account) {
    auto d = std::make_shared<pay::Deps>(*deps_);
    d->Clients = d->Clients.WithoutClient(account);
    return d;
  };
  for (const auto& [key, error] : {std::pair<pay::AccountKey, std::string_view>{{ALIPAY, SINGLE}, kNoSingleAlipayClient},
                                   {{WECHATPAY, SINGLE}, kNoSingleWechatClient},
                                   {{ALIPAY, MULTI}, kNoMultiAlipayClient},
                                   {{WECHATPAY, MULTI}, kNoMultiWechatClient}}) {
    const auto d = without(key);
    if (key.Mode == SINGLE) {
      key.PayMode == ALIPAY ? check(SingleAliPay(d), *d, key, error) : check(SingleWechatPay(d), *d, key, error);
    } else {
      key.PayMode == ALIPAY ? check(MutliAliPay(d), *d, key, error) : check(MutliWechatPay(d), *d, key, error);
    }
  }
  EXPECT_EQ(alipay_->RequestCount(), alipay_before);
  EXPECT_EQ(single_wx_->Requests().size(), single_before);
  EXPECT_EQ(multi_wx_->Requests().size(), multi_before);
}

TEST_F(StrategyTest, MissingSettingsStoreAndCancelledContextsFailWithoutACall) {
  const size_t alipay_before = alipay_->RequestCount();
  const size_t single_before = single_wx_->Requests().size();
  Console console;
  {
    auto other = std::make_shared<pay::Deps>(*deps_);
    auto conf = std::make_shared<conf::AppConf>(*deps_->Conf);
    conf->ShopName = "other-shop";
    other->Conf = conf;
    {
      testing::LogCapture quiet;
      other->Clients = pay::NewPay(*conf);
    }
    auto order = Order(1);
    auto r = Capture(console, [&] { return SingleWechatPay(other).Pay(Context(), order); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "no single-merchant payment settings for the shop other-shop");
  }
  {
    auto no_store = std::make_shared<pay::Deps>(*deps_);
    no_store->Mongo.reset();
    auto order = Order(1, "shop-a");
    auto r = Capture(console, [&] { return MutliAliPay(no_store).Pay(Context(), order); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the store is not connected");
  }
  {
    std::stop_source stop;
    stop.request_stop();
    auto refund = Refund(100);
    auto r = SingleAliPay(deps_).ReFundPay(Context(stop.get_token()), refund);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "context canceled");
    auto q = SingleWechatPay(deps_).ReFundQuery(Context(stop.get_token()), refund);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().text, "context canceled");
  }
  EXPECT_EQ(alipay_->RequestCount(), alipay_before);
  EXPECT_EQ(single_wx_->Requests().size(), single_before);
}

TEST_F(StrategyTest, TheContextsDeadlineBoundsTheProviderCall) {
  alipay_->SetDelay(std::chrono::seconds(3));
  auto order = Order(1);
  testing::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  auto r = SingleAliPay(deps_).Pay(Context::WithTimeout(std::chrono::milliseconds(300)), order);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_LT(took, std::chrono::seconds(2));
  alipay_->SetDelay(std::chrono::milliseconds(0));
}

// The accounts here have no ReturnUrl: the browser methods are refused, the
// app's order string needs none. Nothing reaches the gateway, and the
// sub-merchant's token shows in no log line.
TEST_F(StrategyTest, AlipayDeviceMethodsWithoutAReturnUrl) {
  testing::LogCapture logs;
  const size_t requests = alipay_->RequestCount();
  for (int mode : {SINGLE, MULTI}) {
    SCOPED_TRACE(mode);
    for (const auto& method : {kAlipayWap, kAlipayPage}) {
      auto order = Order(mode == SINGLE ? 19.9 : 1990);
      auto r = AlipayMethodPay(Context::Background(), *deps_, method, mode, order);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, std::string(mode == SINGLE ? "the single" : "the multi") +
                                    "-merchant Alipay account has no ReturnUrl: a web payment needs the page the payer "
                                    "returns to");
    }
    auto order = Order(mode == SINGLE ? 19.9 : 1990);
    auto app = AlipayMethodPay(Context::Background(), *deps_, kAlipayApp, mode, order);
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_NE(app->find("method=alipay.trade.app.pay&"), std::string::npos) << *app;
    EXPECT_EQ(app->find("return_url"), std::string::npos);
    if (mode == MULTI) {
      // No seller key: the default sub-merchant, and the order says so for the ledger.
      EXPECT_EQ(order.SellerKey, "tavix");
      EXPECT_NE(app->find("app_auth_token=tavix-token&"), std::string::npos) << *app;
    }
  }
  EXPECT_EQ(alipay_->RequestCount(), requests);
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.raw.find("tavix-token"), std::string::npos) << line.raw;
}

}  // namespace
}  // namespace paysvc::bus
