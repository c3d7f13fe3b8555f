// The moves of a payment between its states, and the providers' state texts
// as reports.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ledger/state.hpp"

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

TEST(LedgerState, ProviderTextsAsReports) {
  struct Case {
    const char* text;
    Report alipay_notification, alipay_query, wechat_notification, wechat_query;
  };
  using R = Report;
  const Case cases[] = {
      {"TRADE_SUCCESS", R::kPaid, R::kPaid, R::kNotPaid, R::kNotPaid},
      {"TRADE_FINISHED", R::kPaid, R::kPaid, R::kNotPaid, R::kNotPaid},
      {"TRADE_CLOSED", R::kClosed, R::kClosed, R::kNotPaid, R::kNotPaid},
      {"WAIT_BUYER_PAY", R::kNotPaid, R::kUnpaid, R::kNotPaid, R::kNotPaid},
      {"SUCCESS", R::kNotPaid, R::kNotPaid, R::kPaid, R::kPaid},
      {"NOTPAY", R::kNotPaid, R::kNotPaid, R::kNotPaid, R::kUnpaid},
      {"USERPAYING", R::kNotPaid, R::kNotPaid, R::kNotPaid, R::kUnpaid},
      {"REFUND", R::kNotPaid, R::kNotPaid, R::kNotPaid, R::kRefunded},
      {"CLOSED", R::kNotPaid, R::kNotPaid, R::kNotPaid, R::kNotPaid},
      {"success", R::kNotPaid, R::kNotPaid, R::kNotPaid, R::kNotPaid},
      {"", R::kNotPaid, R::kNotPaid, R::kNotPaid, R::kNotPaid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AlipayReport(c.text, Source::kNotification), c.alipay_notification);
    EXPECT_EQ(AlipayReport(c.text, Source::kQuery), c.alipay_query);
    EXPECT_EQ(WechatReport(c.text, Source::kNotification), c.wechat_notification);
    EXPECT_EQ(WechatReport(c.text, Source::kQuery), c.wechat_query);
  }
}

}  // namespace
}  // namespace paysvc::ledger
