/*
 * Checks how the rows of a provider's statement are held against the ledger's payments and refund
 * records for one day. Small builders make both sides from a single character, so a row and a
 * ledger entry built with the same character belong together. The table tests call Match once per
 * case and compare the discrepancies found, whether each may be repaired, and the number of
 * matched rows. The last test drives Matcher step by step: rows are added, unknown payments are
 * looked up, then unknown refunds, and Finish gives the result.
 */
#include <gtest/gtest.h>

#include "reconcile/match.hpp"

namespace paysvc::reconcile {
namespace {

constexpr int64_t kStart = 1798819200;  // 2027-01-02 00:00 +08:00
// The end is exclusive: a payment made exactly at kEnd belongs to the next day, as one case below
// checks.
constexpr int64_t kEnd = kStart + 86400;

// Builds a trade number in the form project, underscore, 24 hex digits. The matcher can read the
// project and the order from it when the ledger has no entry, so the form matters; pass a hex
// digit.
std::string No(char c) { return "mall_6587a1f0c2b3d4e5f6a7b8c" + std::string(1, c); }

// A successful payment one hour into the day. Kind stays at its default, which the tests rely on
// being a payment.
StatementRow Paid(char c, int64_t fen) {
  StatementRow r;
  r.OutTradeNo = No(c);
  r.TradeNo = "42000000" + std::string(1, c);
  r.State = "SUCCESS";
  r.AmountFen = fen;
  r.Time = kStart + 3600;
  return r;
}

// Starts from Paid, so the row shares the payment's trade number and its SUCCESS state. fen is the
// full payment and refund the part given back: Refund('1', 1250, 500) returns 500 of 1250 under
// the number r1.
StatementRow Refund(char c, int64_t fen, int64_t refund) {
  StatementRow r = Paid(c, fen);
  r.Kind = RowKind::kRefund;
  r.RefundFen = refund;
  r.OutRefundNo = "r" + std::string(1, c);
  return r;
}

LedgerPayment Ledger(char c, std::string state, int64_t fen, int64_t paid = kStart + 3600) {
  // The values are matched to the fields by position, so reordering the struct's fields would
  // break this. paid defaults to a time within the day; the cases pass 0 for a payment that was
  // not paid.
  return {No(c), "mall", "6587a1f0c2b3d4e5f6a7b8c" + std::string(1, c), std::move(state), fen, "", paid};
}

TEST(Match, EachKindOfDiscrepancy) {
  struct Case {
    const char* what;
    std::vector<StatementRow> rows;
    std::vector<LedgerPayment> ledger;
    std::vector<std::pair<DiscrepancyKind, bool>> found;  // kind, repaired
    // Counts rows, payments and refunds alike. A payment and its known refund make 2, and of three
    // rows whose refunds add up to 2000 against a payment of 1250, 2 still count.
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
                                                              // Lacks the 24 hex digits that No puts after the
                                                              // underscore, so no order can be read from it. The
                                                              // payment is reported but not marked for repair.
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
                                                         // A revoked payment does not count as paid, so the
                                                         // ledger's paid entry is treated as absent from the
                                                         // statement although a row exists.
                                                         r.State = "REVOKED";
                                                         return r;
                                                       }()},
       {Ledger('1', "paid", 1250)},
       {{DiscrepancyKind::kNotInStatement, false}},
       0},
      {"paid in the ledger on another day: not this day's", {}, {Ledger('1', "paid", 1250, kEnd)}, {}, 0},
      {"a refund the ledger knows", {Paid('1', 1250), Refund('1', 1250, 1250)}, {Ledger('1', "refunded", 1250)}, {}, 2},
      {"a refund the ledger does not know, of a payment it holds", {Paid('1', 1250), Refund('1', 1250, 500)},
       {Ledger('1', "paid", 1250)}, {{DiscrepancyKind::kRefundNotInLedger, true}}, 1},
      {"a refund of an earlier day's payment", {Refund('1', 1250, 1250)}, {Ledger('1', "refunded", 1250, kStart - 10)}, {}, 1},
      {"refunds above the payment", {Paid('1', 1250), Refund('1', 1250, 1000), Refund('1', 1250, 1000)},
       {Ledger('1', "refunded", 1250)}, {{DiscrepancyKind::kRefundAmountDiffers, false}}, 2},
  };
  for (const auto& c : cases) {
    auto r = Match(c.rows, c.ledger, kStart, kEnd);
    // Stops the test on a wrong count, since the loop below indexes both lists.
    ASSERT_EQ(r.Discrepancies.size(), c.found.size()) << c.what;
    for (size_t i = 0; i < c.found.size(); ++i) {
      // Compared by position, so the order of the discrepancies is part of what is checked. Names
      // are used instead of enum values to make a failure readable.
      EXPECT_EQ(DiscrepancyKindName(r.Discrepancies[i].Kind), DiscrepancyKindName(c.found[i].first)) << c.what;
      EXPECT_EQ(r.Discrepancies[i].Repair, c.found[i].second) << c.what;
    }
    EXPECT_EQ(r.Matched, c.matched) << c.what;
  }
}

// A refund row held against its refund record (by its refund number) and its payment.
TEST(Match, EachRefundAgainstTheRefundLedger) {
  // Turns a successful refund row into one the provider is still working on; such a row is
  // reported without repair.
  auto unfinished = [](StatementRow r) {
    r.State = "PROCESSING";
    return r;
  };
  auto unnumbered = [](StatementRow r) {
    r.OutRefundNo.clear();
    return r;
  };
  // The number r1 is the one Refund('1', ...) gives its row, which is how record and row find each
  // other.
  auto record = [](std::string state, int64_t fen) { return LedgerRefund{"r1", No('1'), std::move(state), fen}; };
  // The payment lies a day before the window, so its missing payment row is no finding and the
  // refund is the only thing judged.
  const auto earlier = kStart - 86400;
  struct Case {
    const char* what;
    StatementRow row;
    std::vector<LedgerPayment> ledger;
    std::vector<LedgerRefund> refunds;
    const char* found;  // empty: matched
    // Repair needs a finished refund with a refund number, and a payment or refund record in the
    // ledger to attach it to. A record that is closed or has another amount rules it out, as the
    // two sides then contradict each other.
    bool repaired;
    // The refund record's amount if there is one, otherwise the payment's, otherwise -1. With a
    // record of 400 it is 400; with only the payment it is 1250. ledger_state follows the same
    // order and ends at an empty string.
    int64_t ledger_fen;
    const char* ledger_state;
  } cases[] = {
      {"succeeded in the refund ledger", Refund('1', 1250, 500), {Ledger('1', "paid", 1250, earlier)},
       {record("success", 500)}, "", false, 0, ""},
      {"processing in the refund ledger", Refund('1', 1250, 500), {Ledger('1', "paid", 1250, earlier)},
       {record("processing", 500)}, "refund_not_in_ledger", true, 500, "processing"},
      {"requested, the payment refunded already", Refund('1', 1250, 1250), {Ledger('1', "refunded", 1250, earlier)},
       {record("requested", 1250)}, "refund_not_in_ledger", true, 1250, "requested"},
      {"abnormal in the refund ledger", Refund('1', 1250, 500), {Ledger('1', "paid", 1250, earlier)},
       {record("abnormal", 500)}, "refund_not_in_ledger", true, 500, "abnormal"},
      {"failed in the refund ledger", Refund('1', 1250, 500), {Ledger('1', "paid", 1250, earlier)},
       {record("failed", 500)}, "refund_not_in_ledger", true, 500, "failed"},
      {"closed in the refund ledger: a contradiction, reported", Refund('1', 1250, 500),
       {Ledger('1', "paid", 1250, earlier)}, {record("closed", 500)}, "refund_not_in_ledger", false, 500, "closed"},
      {"recorded with another amount", Refund('1', 1250, 500), {Ledger('1', "paid", 1250, earlier)},
       {record("processing", 400)}, "refund_amount_differs", false, 400, "processing"},
      {"no record, the payment held: recorded from the row", Refund('1', 1250, 500),
       {Ledger('1', "paid", 1250, earlier)}, {}, "refund_not_in_ledger", true, 1250, "paid"},
      {"no record, the payment refunded by its own report", Refund('1', 1250, 1250),
       {Ledger('1', "refunded", 1250, earlier)}, {}, "", false, 0, ""},
      {"no record, the payment unknown too: reported", Refund('1', 1250, 500), {}, {}, "refund_not_in_ledger", false,
       -1, ""},
      {"a record, the payment unknown", Refund('1', 1250, 500), {}, {record("processing", 500)},
       "refund_not_in_ledger", true, 500, "processing"},
      {"not finished at the provider", unfinished(Refund('1', 1250, 500)), {Ledger('1', "paid", 1250, earlier)},
       {record("processing", 500)}, "refund_not_in_ledger", false, 500, "processing"},
      {"no refund number to record it by", unnumbered(Refund('1', 1250, 500)), {Ledger('1', "paid", 1250, earlier)},
       {}, "refund_not_in_ledger", false, 1250, "paid"},
  };
  for (const auto& c : cases) {
    // The refund records are the last argument; the other tests leave it out.
    auto r = Match({c.row}, c.ledger, kStart, kEnd, c.refunds);
    if (*c.found == '\0') {
      EXPECT_TRUE(r.Discrepancies.empty()) << c.what;
      EXPECT_EQ(r.Matched, 1) << c.what;
      // A matched row has no discrepancy to inspect, so the remaining columns of its case are not
      // looked at.
      continue;
    }
    ASSERT_EQ(r.Discrepancies.size(), 1u) << c.what;
    const auto& d = r.Discrepancies[0];
    EXPECT_EQ(DiscrepancyKindName(d.Kind), c.found) << c.what;
    EXPECT_EQ(d.Repair, c.repaired) << c.what;
    EXPECT_EQ(d.OutRefundNo, c.row.OutRefundNo) << c.what;
    EXPECT_EQ(d.StatementFen, c.row.RefundFen) << c.what;
    EXPECT_EQ(d.LedgerFen, c.ledger_fen) << c.what;
    EXPECT_EQ(d.LedgerState, c.ledger_state) << c.what;
    // These fields are checked where a repair would use them. One repaired case has no ledger
    // payment at all, so the project has to come from the trade number and the 1250 from the row.
    if (d.Repair) {
      EXPECT_EQ(d.Project, "mall") << c.what;
      EXPECT_EQ(d.PaymentFen, 1250) << c.what;
    }
    EXPECT_EQ(r.Matched, 0) << c.what;
  }
}

TEST(Match, BothSidesValuesAndTotals) {
  // Four characters, four situations: '1' differs in amount, '2' is missing from the ledger, '3'
  // is a refund of a payment from the day before, and '4' is in the ledger alone.
  auto r = Match({Paid('1', 1250), Paid('2', 300), Refund('3', 800, 200)},
                 {Ledger('1', "paid", 1000), Ledger('3', "paid", 800, kStart - 86400), Ledger('4', "paid", 50)}, kStart,
                 kEnd);
  EXPECT_EQ(r.Statement.Payments, 2);
  EXPECT_EQ(r.Statement.Refunds, 1);
  // 1250 + 300. The 800 on the refund row is the size of an earlier payment and is not added.
  EXPECT_EQ(r.Statement.AmountFen, 1550);
  EXPECT_EQ(r.Statement.RefundFen, 200);
  EXPECT_EQ(r.LedgerPayments, 2);  // '1' and '4' were paid within the day
  // 1000 + 50; the 800 of '3' was paid before the window.
  EXPECT_EQ(r.LedgerAmountFen, 1050);
  ASSERT_EQ(r.Discrepancies.size(), 4u);
  const auto& amount = r.Discrepancies[0];
  EXPECT_EQ(amount.Kind, DiscrepancyKind::kAmountDiffers);
  EXPECT_EQ(amount.StatementFen, 1250);
  EXPECT_EQ(amount.LedgerFen, 1000);
  EXPECT_EQ(amount.LedgerState, "paid");
  // A refund waits for its refund record: found after the payments.
  EXPECT_EQ(r.Discrepancies[1].Kind, DiscrepancyKind::kPaidNotInLedger);
  EXPECT_EQ(r.Discrepancies[1].OutTradeNo, No('2'));
  // -1 says the ledger has no entry, which keeps it apart from an amount of zero.
  EXPECT_EQ(r.Discrepancies[1].LedgerFen, -1);
  EXPECT_EQ(r.Discrepancies[1].LedgerState, "");
  // With no ledger entry to copy from, project and order are read from the trade number.
  EXPECT_EQ(r.Discrepancies[1].Project, "mall");
  EXPECT_EQ(r.Discrepancies[1].OrderId, "6587a1f0c2b3d4e5f6a7b8c2");
  const auto& refund = r.Discrepancies[2];
  EXPECT_EQ(refund.Kind, DiscrepancyKind::kRefundNotInLedger);
  EXPECT_EQ(refund.StatementFen, 200);
  EXPECT_EQ(refund.OutRefundNo, "r3");
  // There is no refund record, so the ledger side shows the payment: 800 and paid, not the
  // refunded 200.
  EXPECT_EQ(refund.LedgerFen, 800);
  EXPECT_EQ(refund.LedgerState, "paid");
  EXPECT_TRUE(refund.Repair);
  EXPECT_EQ(refund.Project, "mall");
  EXPECT_EQ(refund.PaymentFen, 800);
  // What only the ledger holds comes last, since its absence is certain only once the rows have
  // been gone through.
  EXPECT_EQ(r.Discrepancies[3].Kind, DiscrepancyKind::kNotInStatement);
  EXPECT_EQ(r.Discrepancies[3].OutTradeNo, No('4'));
}

TEST(Match, UnresolvedRowsAreLookedUpOnce) {
  Matcher m({Ledger('1', "paid", 1250)}, kStart, kEnd);
  m.Add(Paid('1', 1250));
  m.Add(Paid('2', 300));
  m.Add(Refund('2', 300, 100));
  // The payment and the refund of '2' name the same unknown trade number, yet it is listed once.
  // '1' is known from the start and is not listed.
  EXPECT_EQ(m.Unresolved(), std::vector<std::string>{No('2')});
  EXPECT_TRUE(m.UnresolvedRefunds().empty());  // its payment first
  // Brings in the missing payment, already refunded and with the same 300, so the payment row of
  // '2' matches. Only now does its refund number come up for lookup.
  m.Resolve({Ledger('2', "refunded", 300, kStart + 10)});
  EXPECT_EQ(m.UnresolvedRefunds(), std::vector<std::string>{"r2"});
  // An empty answer means no refund record was found. The refund still matches, because the
  // payment itself is marked refunded.
  m.ResolveRefunds({});
  auto r = m.Finish();
  EXPECT_TRUE(r.Discrepancies.empty());
  // Two payments and one refund.
  EXPECT_EQ(r.Matched, 3);
}

}  // namespace
}  // namespace paysvc::reconcile
