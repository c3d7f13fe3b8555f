// The moves of a payment between its states, and the providers' state texts
// and facts as reports.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ledger/state.hpp"
#include "pay/alipay/report.hpp"
#include "pay/wechatpay/report.hpp"
#include "utils/json.hpp"

namespace paysvc::ledger {
namespace {

TEST(LedgerState, EachReportMovesOnlyWhereItChangesSomething) {
  using S = State;
  using R = Report;
  struct Case {
    S from;
    R report;
    std::optional<S> to;
  };
  const Case cases[] = {
      {S::kPending, R::kPaid, S::kPaid},         {S::kPaid, R::kPaid, std::nullopt},
      {S::kFailed, R::kPaid, S::kPaid},          {S::kRefunded, R::kPaid, std::nullopt},
      {S::kPending, R::kUnpaid, std::nullopt},   {S::kPaid, R::kUnpaid, std::nullopt},
      {S::kPending, R::kClosed, S::kFailed},     {S::kPaid, R::kClosed, S::kRefunded},
      {S::kFailed, R::kClosed, std::nullopt},    {S::kRefunded, R::kClosed, std::nullopt},
      {S::kPending, R::kNotPaid, S::kFailed},    {S::kPaid, R::kNotPaid, std::nullopt},
      {S::kFailed, R::kNotPaid, std::nullopt},   {S::kPending, R::kRefunded, S::kRefunded},
      {S::kPaid, R::kRefunded, S::kRefunded},    {S::kFailed, R::kRefunded, std::nullopt},
      {S::kRefunded, R::kRefunded, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(StateName(c.from)) + " report " + std::to_string(static_cast<int>(c.report)));
    EXPECT_EQ(Next(c.from, c.report), c.to);
  }
}

// Notifications and query answers map alike: only a final state moves a
// payment; a state still payable, unknown or missing moves nothing; a WeChat
// Pay REFUND means the trade was paid.
TEST(LedgerState, ProviderTextsAsReports) {
  struct Case {
    const char* text;
    Report alipay, wechat;
  };
  using R = Report;
  const Case cases[] = {
      {"TRADE_SUCCESS", R::kPaid, R::kUnpaid},   {"TRADE_FINISHED", R::kPaid, R::kUnpaid},
      {"TRADE_CLOSED", R::kClosed, R::kUnpaid},  {"WAIT_BUYER_PAY", R::kUnpaid, R::kUnpaid},
      {"SUCCESS", R::kUnpaid, R::kPaid},         {"REFUND", R::kUnpaid, R::kPaid},
      {"NOTPAY", R::kUnpaid, R::kUnpaid},        {"USERPAYING", R::kUnpaid, R::kUnpaid},
      {"CLOSED", R::kUnpaid, R::kNotPaid},       {"REVOKED", R::kUnpaid, R::kNotPaid},
      {"PAYERROR", R::kUnpaid, R::kNotPaid},     {"success", R::kUnpaid, R::kUnpaid},
      {"", R::kUnpaid, R::kUnpaid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pay::alipay::TradeStatusReport(c.text), c.alipay);
    EXPECT_EQ(pay::wechatpay::TradeStateReport(c.text), c.wechat);
  }
}

// What a report moves a pending payment into, from the texts as they come.
TEST(LedgerState, ProviderStatesOnAPendingPayment) {
  struct Case {
    const char* what;
    Report report;
    std::optional<State> to;
  };
  const Case cases[] = {
      {"alipay WAIT_BUYER_PAY", pay::alipay::TradeStatusReport("WAIT_BUYER_PAY"), std::nullopt},
      {"alipay without trade_status", pay::alipay::TradeStatusReport(""), std::nullopt},
      {"alipay TRADE_CLOSED", pay::alipay::TradeStatusReport("TRADE_CLOSED"), State::kFailed},
      {"wechat NOTPAY", pay::wechatpay::TradeStateReport("NOTPAY"), std::nullopt},
      {"wechat USERPAYING", pay::wechatpay::TradeStateReport("USERPAYING"), std::nullopt},
      {"wechat without trade_state", pay::wechatpay::TradeStateReport(""), std::nullopt},
      {"wechat REFUND", pay::wechatpay::TradeStateReport("REFUND"), State::kPaid},
      {"wechat CLOSED", pay::wechatpay::TradeStateReport("CLOSED"), State::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Next(State::kPending, c.report), c.to);
  }
}

// The facts each provider's report carries, read from its own fields.
TEST(LedgerState, ReportsCarryTheirFacts) {
  const auto ali = pay::alipay::NotificationReport({{"out_trade_no", "mall_ab"}, {"trade_status", "TRADE_SUCCESS"},
                                                    {"total_amount", "12.50"}, {"app_id", "2021"},
                                                    {"seller_id", "2088"}, {"trade_no", "t1"}},
                                                   true);
  EXPECT_EQ(ali.Outcome, Report::kPaid);
  EXPECT_EQ(ali.Facts.AmountFen, 1250);
  EXPECT_EQ(ali.Facts.AppId, "2021");
  EXPECT_EQ(ali.Facts.SubMerchant, "2088");
  EXPECT_EQ(ali.Facts.TradeNo, "t1");
  EXPECT_EQ(pay::alipay::NotificationReport({{"seller_id", "2088"}}, false).Facts.SubMerchant, "");
  for (auto [text, fen] : std::initializer_list<std::pair<const char*, std::optional<int64_t>>>{
           {"0.01", 1}, {"12.5", 1250}, {"100", 10000}, {"", std::nullopt}, {"1.234", -1}, {"-1", -1}, {"1.", -1},
           {"x", -1}}) {
    EXPECT_EQ(pay::alipay::YuanTextFen(text), fen) << text;
  }
  auto partner = pay::wechatpay::TransactionReport(
      utils::ParseJson(R"({"sp_appid":"wxsp","sp_mchid":"1900","sub_mchid":"1901","out_trade_no":"mall_ab",)"
                       R"("transaction_id":"42","trade_state":"SUCCESS","amount":{"total":1250}})")
          ->as_object());
  ASSERT_TRUE(partner);
  EXPECT_EQ(partner->Outcome, Report::kPaid);
  EXPECT_EQ(partner->Facts.AppId, "wxsp");
  EXPECT_EQ(partner->Facts.MchId, "1900");
  EXPECT_EQ(partner->Facts.SubMerchant, "1901");
  EXPECT_EQ(partner->Facts.AmountFen, 1250);
  EXPECT_EQ(partner->Facts.TradeNo, "42");
  auto refund = pay::wechatpay::TransactionReport(
      utils::ParseJson(R"({"mchid":"1900","out_trade_no":"mall_ab","refund_status":"ABNORMAL"})")->as_object());
  ASSERT_TRUE(refund);
  EXPECT_EQ(refund->Outcome, Report::kUnpaid);
  // A refund record without its refund number (not the refund ledger's):
  // only a refund of the whole payment undoes it.
  for (auto [fen, outcome] : {std::pair{1250, Report::kRefunded}, std::pair{1, Report::kUnpaid}}) {
    auto whole = pay::wechatpay::TransactionReport(
        utils::ParseJson(R"({"mchid":"1900","out_trade_no":"mall_ab","refund_status":"SUCCESS","amount":{"total":1250,"refund":)" +
                         std::to_string(fen) + "}}")
            ->as_object());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Outcome, outcome) << fen;
  }
  // With its refund number it is the refund ledger's report.
  auto numbered = pay::wechatpay::RefundReport(
      utils::ParseJson(R"({"mchid":"1900","out_trade_no":"mall_ab","out_refund_no":"r1","refund_id":"5000",)"
                       R"("refund_status":"ABNORMAL","amount":{"total":1250,"refund":300}})")
          ->as_object());
  ASSERT_TRUE(numbered && *numbered);
  EXPECT_EQ((*numbered)->Outcome, ledger::RefundReport::kAbnormal);
  EXPECT_EQ((*numbered)->Facts.Id, "r1");
  EXPECT_EQ((*numbered)->Facts.RefundNo, "5000");
  EXPECT_EQ((*numbered)->Facts.AmountFen, 300);
  EXPECT_EQ((*numbered)->Facts.TotalFen, 1250);
  EXPECT_EQ((*numbered)->Facts.OutTradeNo, "mall_ab");
  auto transaction = pay::wechatpay::RefundReport(
      utils::ParseJson(R"({"out_trade_no":"mall_ab","trade_state":"SUCCESS"})")->as_object());
  ASSERT_TRUE(transaction);
  EXPECT_FALSE(*transaction);
  EXPECT_FALSE(pay::wechatpay::TransactionReport(utils::ParseJson(R"({"trade_state":5})")->as_object()));
}

}  // namespace
}  // namespace paysvc::ledger
