// The provider accounts without a provider: the refusal shape of both
// providers, and what the registry's accounts do before any call.
#include <gtest/gtest.h>

#include "pay/alipay/errors.hpp"
#include "pay/pay.hpp"
#include "pay/wechatpay/refusal.hpp"

namespace paysvc::pay {
namespace {

using Kind = utils::Refusal::Kind;

TEST(RefusalTest, WechatAnswersCarryTheirStatusCodeAndMessage) {
  const struct {
    int status;
    std::string body;
    Kind kind;
    std::string code, message;
  } cases[] = {
      {404, R"({"code":"ORDER_NOT_EXIST","message":"订单不存在"})", Kind::kNotFound, "ORDER_NOT_EXIST", "订单不存在"},
      {400, R"({"code":"PARAM_ERROR","message":"参数错误"})", Kind::kRefused, "PARAM_ERROR", "参数错误"},
      {500, R"({"code":"SYSTEM_ERROR","message":"系统错误"})", Kind::kUnavailable, "SYSTEM_ERROR", "系统错误"},
      // A body that is no object of texts is the message itself.
      {403, "<html>denied</html>", Kind::kRefused, "", "<html>denied</html>"},
      {400, R"({"code":"X","message":"m","detail":{"n":1}})", Kind::kRefused, "X", R"({"code":"X","message":"m","detail":{"n":1}})"},
  };
  for (const auto& c : cases) {
    wechatpay::Answer a;
    a.Code = c.status;
    a.Error = c.body;
    const utils::Error e = wechatpay::Refused(a);
    EXPECT_EQ(e.text, c.body);
    EXPECT_TRUE(e.Is(utils::Domain::kWechatPay, c.status)) << c.body;
    ASSERT_TRUE(e.refusal) << c.body;
    EXPECT_EQ(e.refusal->kind, c.kind) << c.body;
    EXPECT_EQ(e.refusal->code, c.code) << c.body;
    EXPECT_EQ(e.refusal->message, c.message) << c.body;
    EXPECT_EQ(e.refusal->status, c.status);
  }
}

TEST(RefusalTest, AlipayBusinessErrorsKeepTheirTextAndTellATradeAlipayDoesNotKnow) {
  const alipay::ErrorResponse missing{"40004", "Business Failed", "ACQ.TRADE_NOT_EXIST", "交易不存在"};
  const alipay::ErrorResponse paid{"40004", "Business Failed", "ACQ.TRADE_HAS_SUCCESS", "交易已被支付"};
  const utils::Error e = alipay::BizError(missing);
  EXPECT_EQ(e.text, R"({"code":"40004","msg":"Business Failed","sub_code":"ACQ.TRADE_NOT_EXIST","sub_msg":"交易不存在"})");
  ASSERT_TRUE(alipay::IsBizError(e));
  EXPECT_EQ(e.refusal->kind, Kind::kNotFound);
  EXPECT_EQ(alipay::BizError(paid).refusal->kind, Kind::kRefused);
  // A text that looks like one is no business error: nothing is read back from text.
  EXPECT_FALSE(alipay::AsBizError(utils::Error{e.text, alipay::kErrBusiness}));
}

TEST(RegistryTest, EveryAccountIsFoundByItsPairAndFailsWithoutItsClient) {
  conf::AppConf none;
  none.ShopName = "nobody";
  const Registry accounts = NewPay(none);
  const struct {
    AccountKey key;
    std::string_view name, absent;
  } cases[] = {
      {{ALIPAY, SINGLE}, "single_alipay", "the single-merchant Alipay client is not available"},
      {{WECHATPAY, SINGLE}, "single_wechatpay", "the single-merchant WeChat Pay client is not available"},
      {{ALIPAY, MULTI}, "multi_alipay", "the multi-merchant Alipay client is not available"},
      {{WECHATPAY, MULTI}, "multi_wechatpay", "the multi-merchant WeChat Pay client is not available"},
  };
  ASSERT_EQ(accounts.Entries().size(), 4u);
  for (const auto& c : cases) {
    const Provider* p = accounts.Find(c.key);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->Name(), c.name);
    EXPECT_FALSE(p->Built());
    EXPECT_FALSE(accounts.EntryOf(c.key)->Enabled);
    EXPECT_EQ(p->Ready().error().text, "client not built");
    const SubMerchant seller{"k", "2088", "token", "1900"};
    auto closed = p->Close(utils::Context(), TradeRef{"mall_1", &seller});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text, c.absent);
  }
  EXPECT_EQ(accounts.Find(2, SINGLE), nullptr);
  EXPECT_EQ(accounts.Find(ALIPAY, 2), nullptr);
  // A WeChat Pay request of no sub-merchant is the direct account's.
  for (const std::string key : {"", "tavix"}) {
    EXPECT_EQ(accounts.Serving(WECHATPAY, MULTI, key), (AccountKey{WECHATPAY, SINGLE})) << key;
    EXPECT_EQ(accounts.Serving(ALIPAY, MULTI, key), (AccountKey{ALIPAY, MULTI})) << key;
  }
  EXPECT_EQ(accounts.Serving(WECHATPAY, MULTI, "shop-a"), (AccountKey{WECHATPAY, MULTI}));
}

}  // namespace
}  // namespace paysvc::pay
