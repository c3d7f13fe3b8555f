// The moves of a refund between its states, and the providers' refund texts
// as reports.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ledger/refund_state.hpp"

namespace paysvc::ledger {
namespace {

TEST(RefundState, EachReportMovesOnlyWhereItChangesSomething) {
  using S = RefundState;
  using R = RefundReport;
  constexpr auto none = std::nullopt;
  struct Case {
    S from;
    R report;
    std::optional<S> to;
  };
  const Case cases[] = {
      {S::kRequested, R::kUnknown, none},          {S::kProcessing, R::kUnknown, none},
      {S::kRequested, R::kAccepted, S::kProcessing}, {S::kProcessing, R::kAccepted, none},
      {S::kFailed, R::kAccepted, S::kProcessing},  {S::kSuccess, R::kAccepted, none},
      {S::kAbnormal, R::kAccepted, none},          {S::kClosed, R::kAccepted, none},
      {S::kRequested, R::kSuccess, S::kSuccess},   {S::kProcessing, R::kSuccess, S::kSuccess},
      {S::kAbnormal, R::kSuccess, S::kSuccess},    {S::kFailed, R::kSuccess, S::kSuccess},
      {S::kSuccess, R::kSuccess, none},            {S::kClosed, R::kSuccess, none},
      {S::kRequested, R::kAbnormal, S::kAbnormal}, {S::kProcessing, R::kAbnormal, S::kAbnormal},
      {S::kAbnormal, R::kAbnormal, none},          {S::kSuccess, R::kAbnormal, none},
      {S::kClosed, R::kAbnormal, none},            {S::kProcessing, R::kClosed, S::kClosed},
      {S::kAbnormal, R::kClosed, S::kClosed},      {S::kSuccess, R::kClosed, none},
      {S::kClosed, R::kClosed, none},              {S::kRequested, R::kRefused, S::kFailed},
      {S::kProcessing, R::kRefused, none},         {S::kSuccess, R::kRefused, none},
      {S::kFailed, R::kRefused, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(RefundStateName(c.from)) + " report " + std::to_string(static_cast<int>(c.report)));
    EXPECT_EQ(NextRefund(c.from, c.report), c.to);
  }
  for (S s : {S::kRequested, S::kProcessing, S::kSuccess, S::kAbnormal, S::kClosed, S::kFailed}) {
    EXPECT_EQ(ParseRefundState(RefundStateName(s)), s);
    // An event for each outcome the application must act on, none else.
    EXPECT_EQ(RefundEventState(s), s == S::kSuccess || s == S::kAbnormal || s == S::kClosed);
  }
  EXPECT_EQ(ParseRefundState("refunded"), std::nullopt);
}

TEST(RefundState, ProviderTextsAsReports) {
  using R = RefundReport;
  EXPECT_EQ(WechatRefundStatus("SUCCESS"), R::kSuccess);
  EXPECT_EQ(WechatRefundStatus("PROCESSING"), R::kAccepted);
  EXPECT_EQ(WechatRefundStatus("ABNORMAL"), R::kAbnormal);
  EXPECT_EQ(WechatRefundStatus("CLOSED"), R::kClosed);
  EXPECT_EQ(WechatRefundStatus(""), R::kUnknown);
  EXPECT_EQ(WechatRefundStatus("success"), R::kUnknown);
  EXPECT_EQ(AlipayFundChange("Y"), R::kSuccess);
  EXPECT_EQ(AlipayFundChange("N"), R::kAccepted);
  EXPECT_EQ(AlipayRefundStatus("REFUND_SUCCESS"), R::kSuccess);
  EXPECT_EQ(AlipayRefundStatus(""), R::kUnknown);
}

}  // namespace
}  // namespace paysvc::ledger
