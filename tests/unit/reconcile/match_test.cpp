#include <gtest/gtest.h>

#include "reconcile/match.hpp"

namespace paysvc::reconcile {
namespace {

constexpr int64_t kStart = 1798819200;  // 2027-01-02 00:00 +08:00
constexpr int64_t kEnd = kStart + 86400;

std::string No(char c) { return "mall_6587a1f0c2b3d4e5f6a7b8c" + std::string(1, c); }

StatementRow Paid(char c, int64_t fen) {
  StatementRow r;
  r.OutTradeNo = No(c);
  r.TradeNo = "42000000" + std::string(1, c);
  r.State = "SUCCESS";
  r.AmountFen = fen;
  r.Time = kStart + 3600;
  return r;
}

StatementRow Refund(char c, int64_t fen, int64_t refund) {
  StatementRow r = Paid(c, fen);
  r.Kind = RowKind::kRefund;
  r.RefundFen = refund;
  r.OutRefundNo = "r" + std::string(1, c);
  return r;
}

LedgerPayment Ledger(char c, std::string state, int64_t fen, int64_t paid = kStart + 3600) {
  return {No(c), "mall", "6587a1f0c2b3d4e5f6a7b8c" + std::string(1, c), std::move(state), fen, "", paid};
}

TEST(Match, EachKindOfDiscrepancy) {
  struct Case {
    const char* what;
    std::vector<StatementRow> rows;
    std::vector<LedgerPayment> ledger;
    std::vector<std::pair<DiscrepancyKind, bool>> found;  // kind, repaired
    int64_t matched;
  } cases[] = {
      {"a matching day", {Paid('1', 1250), Paid('2', 1)}, {Ledger('1', "paid", 1250), Ledger('2', "paid", 1)}, {}, 2},
      {"paid at the provider, pending in the ledger", {Paid('1', 1250)}, {Ledger('1', "pending", 1250, 0)},
       {{DiscrepancyKind::kPaidNotInLedger, true}}, 0},
      {"paid at the provider, failed in the ledger", {Paid('1', 1250)}, {Ledger('1', "failed", 1250, 0)},
       {{DiscrepancyKind::kPaidNotInLedger, true}}, 0},
      {"paid at the provider, unknown to the ledger", {Paid('1', 1250)}, {}, {{DiscrepancyKind::kPaidNotInLedger, true}}, 0},
      {"paid at the provider under a number of no order", {[] {
                                                              auto r = Paid('1', 5);
                                                              r.OutTradeNo = "someone_else";
                                                              return r;
                                                            }()},
       {},
       {{DiscrepancyKind::kPaidNotInLedger, false}},
       0},
      {"pending in the ledger with another amount: reported, not repaired", {Paid('1', 1250)},
       {Ledger('1', "pending", 1000, 0)}, {{DiscrepancyKind::kAmountDiffers, false}}, 0},
      {"paid with another amount", {Paid('1', 1250)}, {Ledger('1', "paid", 1000)}, {{DiscrepancyKind::kAmountDiffers, false}}, 0},
      {"paid in the ledger, absent from the statement", {}, {Ledger('1', "paid", 1250)},
       {{DiscrepancyKind::kNotInStatement, false}}, 0},
      {"paid in the ledger, revoked at the provider", {[] {
                                                         auto r = Paid('1', 1250);
                                                         r.State = "REVOKED";
                                                         return r;
                                                       }()},
       {Ledger('1', "paid", 1250)},
       {{DiscrepancyKind::kNotInStatement, false}},
       0},
      {"paid in the ledger on another day: not this day's", {}, {Ledger('1', "paid", 1250, kEnd)}, {}, 0},
      {"a refund the ledger knows", {Paid('1', 1250), Refund('1', 1250, 1250)}, {Ledger('1', "refunded", 1250)}, {}, 2},
      {"a refund the ledger does not know", {Paid('1', 1250), Refund('1', 1250, 500)}, {Ledger('1', "paid", 1250)},
       {{DiscrepancyKind::kRefundNotInLedger, false}}, 1},
      {"a refund of an earlier day's payment", {Refund('1', 1250, 1250)}, {Ledger('1', "refunded", 1250, kStart - 10)}, {}, 1},
      {"refunds above the payment", {Paid('1', 1250), Refund('1', 1250, 1000), Refund('1', 1250, 1000)},
       {Ledger('1', "refunded", 1250)}, {{DiscrepancyKind::kRefundAmountDiffers, false}}, 2},
  };
  for (const auto& c : cases) {
    auto r = Match(c.rows, c.ledger, kStart, kEnd);
    ASSERT_EQ(r.Discrepancies.size(), c.found.size()) << c.what;
    for (size_t i = 0; i < c.found.size(); ++i) {
      EXPECT_EQ(DiscrepancyKindName(r.Discrepancies[i].Kind), DiscrepancyKindName(c.found[i].first)) << c.what;
      EXPECT_EQ(r.Discrepancies[i].Repair, c.found[i].second) << c.what;
    }
    EXPECT_EQ(r.Matched, c.matched) << c.what;
  }
}

TEST(Match, BothSidesValuesAndTotals) {
  auto r = Match({Paid('1', 1250), Paid('2', 300), Refund('3', 800, 200)},
                 {Ledger('1', "paid", 1000), Ledger('3', "paid", 800, kStart - 86400), Ledger('4', "paid", 50)}, kStart,
                 kEnd);
  EXPECT_EQ(r.Statement.Payments, 2);
  EXPECT_EQ(r.Statement.Refunds, 1);
  EXPECT_EQ(r.Statement.AmountFen, 1550);
  EXPECT_EQ(r.Statement.RefundFen, 200);
  EXPECT_EQ(r.LedgerPayments, 2);  // '1' and '4' were paid within the day
  EXPECT_EQ(r.LedgerAmountFen, 1050);
  ASSERT_EQ(r.Discrepancies.size(), 4u);
  const auto& amount = r.Discrepancies[0];
  EXPECT_EQ(amount.Kind, DiscrepancyKind::kAmountDiffers);
  EXPECT_EQ(amount.StatementFen, 1250);
  EXPECT_EQ(amount.LedgerFen, 1000);
  EXPECT_EQ(amount.LedgerState, "paid");
  EXPECT_EQ(r.Discrepancies[1].Kind, DiscrepancyKind::kRefundNotInLedger);
  EXPECT_EQ(r.Discrepancies[1].StatementFen, 200);
  EXPECT_EQ(r.Discrepancies[1].OutRefundNo, "r3");
  EXPECT_EQ(r.Discrepancies[1].LedgerState, "paid");
  EXPECT_EQ(r.Discrepancies[2].Kind, DiscrepancyKind::kPaidNotInLedger);
  EXPECT_EQ(r.Discrepancies[2].OutTradeNo, No('2'));
  EXPECT_EQ(r.Discrepancies[2].LedgerFen, -1);
  EXPECT_EQ(r.Discrepancies[2].LedgerState, "");
  EXPECT_EQ(r.Discrepancies[2].Project, "mall");
  EXPECT_EQ(r.Discrepancies[2].OrderId, "6587a1f0c2b3d4e5f6a7b8c2");
  EXPECT_EQ(r.Discrepancies[3].Kind, DiscrepancyKind::kNotInStatement);
  EXPECT_EQ(r.Discrepancies[3].OutTradeNo, No('4'));
}

TEST(Match, UnresolvedRowsAreLookedUpOnce) {
  Matcher m({Ledger('1', "paid", 1250)}, kStart, kEnd);
  m.Add(Paid('1', 1250));
  m.Add(Paid('2', 300));
  m.Add(Refund('2', 300, 100));
  EXPECT_EQ(m.Unresolved(), std::vector<std::string>{No('2')});
  m.Resolve({Ledger('2', "refunded", 300, kStart + 10)});
  auto r = m.Finish();
  EXPECT_TRUE(r.Discrepancies.empty());
  EXPECT_EQ(r.Matched, 3);
}

}  // namespace
}  // namespace paysvc::reconcile
