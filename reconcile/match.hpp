// One account's day held against the ledger: the statement's rows on one
// side, the ledger's payments on the other, as a pure computation.
//
//   statement row                      ledger                       outcome
//   payment SUCCESS                    paid/refunded, same amount   matched
//   payment SUCCESS                    pending, failed or unknown   paid_not_in_ledger: repaired as a notification would
//   payment SUCCESS                    another amount               amount_differs: reported
//   refund                             its refund succeeded         matched
//   refund                             no refund record, refunded   matched (the trade's own report told it)
//   refund SUCCESS                     its refund not succeeded,    refund_not_in_ledger: repaired through the
//                                      or unknown, payment known    refund ledger as its notification would
//   refund                             payment unknown too          refund_not_in_ledger: reported
//   refund                             its refund of another amount refund_amount_differs: reported
//   refunds of a trade above its amount                             refund_amount_differs: reported
//   (none, or not SUCCESS)             paid that day                not_in_statement: reported
//
// A payment is the ledger's "of the day" when it was paid within the day
// (Shanghai time, as the providers cut their days). Rows of trades outside
// that set are looked up by their merchant trade numbers: Unresolved names
// them, Resolve hands their records in (or none, for a trade the ledger
// never saw). A refund row's refund record is looked up by its refund
// number the same way (UnresolvedRefunds, ResolveRefunds). Memory grows with the ledger's day and the unresolved rows,
// never with the statement's size.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reconcile/statement.hpp"

namespace paysvc::reconcile {

enum class DiscrepancyKind { kPaidNotInLedger, kRefundNotInLedger, kNotInStatement, kAmountDiffers, kRefundAmountDiffers };
std::string_view DiscrepancyKindName(DiscrepancyKind kind);
inline constexpr DiscrepancyKind kDiscrepancyKinds[] = {
    DiscrepancyKind::kPaidNotInLedger, DiscrepancyKind::kRefundNotInLedger, DiscrepancyKind::kNotInStatement,
    DiscrepancyKind::kAmountDiffers, DiscrepancyKind::kRefundAmountDiffers};

// What the matching needs of a ledger record.
struct LedgerPayment {
  std::string OutTradeNo;
  std::string Project;
  std::string OrderId;
  std::string State;     // "pending", "paid", "failed", "refunded"
  int64_t AmountFen = -1;  // -1: not recorded
  std::string TradeNo;
  int64_t PaidTime = 0;  // Unix seconds; 0 when never paid
};

// What the matching needs of a refund record.
struct LedgerRefund {
  std::string Id;  // the merchant's refund number
  std::string OutTradeNo;
  std::string State;       // "requested", "processing", "success", "abnormal", "closed", "failed"
  int64_t AmountFen = -1;  // -1: not recorded
};

struct Discrepancy {
  DiscrepancyKind Kind = DiscrepancyKind::kPaidNotInLedger;
  std::string OutTradeNo;
  std::string TradeNo;      // the provider's, from the statement
  std::string OutRefundNo;  // refund kinds
  int64_t StatementFen = 0;  // the statement's amount (refund kinds: refunded)
  // The ledger's amount and state: the payment's, or for a refund the ledger
  // has a record of, the refund's. -1 / empty when it has none.
  int64_t LedgerFen = 0;
  std::string LedgerState;
  // paid_not_in_ledger and refund_not_in_ledger: whether it is to be
  // repaired, and what the repair names.
  bool Repair = false;
  std::string Project;
  std::string OrderId;
  std::string RefundNo;              // the provider's refund number (WeChat Pay)
  std::optional<int64_t> PaymentFen;  // a refund's payment amount, as far as known
};

struct MatchResult {
  RowTotals Statement;        // every row of the statement
  int64_t LedgerPayments = 0;  // paid in the ledger within the day
  int64_t LedgerAmountFen = 0;
  int64_t Matched = 0;         // rows matched (payments and refunds)
  std::vector<Discrepancy> Discrepancies;  // in the order found, not_in_statement last
};

// "<project>_<order id>" back into its parts (the project holds no underscore).
std::optional<std::pair<std::string, std::string>> SplitOutTradeNo(std::string_view out_trade_no);

class Matcher {
 public:
  // day: [day_start, day_end) in Unix seconds.
  Matcher(int64_t day_start, int64_t day_end);
  // With the ledger's records at once (more than the day's are harmless:
  // only those paid within count as the ledger's side).
  Matcher(const std::vector<LedgerPayment>& ledger, int64_t day_start, int64_t day_end);

  // Before the first row: a record of the ledger. Those paid within the day
  // are kept in a compact index (their trade numbers, amounts and states).
  void AddLedger(const LedgerPayment& p);
  void Add(const StatementRow& row);
  // The merchant trade numbers of rows whose trades the ledger's day did not hold.
  std::vector<std::string> Unresolved() const;
  // Their records, as far as the ledger has them; those not handed in are unknown.
  void Resolve(const std::vector<LedgerPayment>& found);
  // A refund record known before the rows (the all-at-once form).
  void AddRefund(const LedgerRefund& r);
  // The refund numbers of refund rows still to be held against their records
  // (after Resolve: a refund row waits for its payment first).
  std::vector<std::string> UnresolvedRefunds() const;
  // Their records, as far as the refund ledger has them; the rest are unknown.
  void ResolveRefunds(const std::vector<LedgerRefund>& found);
  MatchResult Finish();

 private:
  struct Seen {
    bool paid = false;  // a SUCCESS payment row
    int64_t refunded = 0;
  };
  // A payment paid within the day; its trade number lives in keys_.
  struct DayEntry {
    uint64_t hash = 0;
    uint32_t key = 0;
    uint32_t key_len = 0;
    bool refunded = false;  // else paid
    int64_t amount = -1;
    Seen seen;
  };
  // What the comparison needs of a ledger record.
  struct Ledgered {
    std::string_view State;
    int64_t AmountFen = -1;
    std::string_view Project;
    std::string_view OrderId;
  };
  std::string_view KeyOf(const DayEntry& e) const { return std::string_view(keys_).substr(e.key, e.key_len); }
  DayEntry* FindDay(std::string_view out_trade_no);
  // A refund row whose payment side passed, waiting for its refund record.
  struct PendingRefund {
    StatementRow row;
    bool known = false;  // the ledger holds the payment
    std::string state, project;
    int64_t amount = -1;
  };
  void Compare(const StatementRow& row, const Ledgered* p, Seen& seen);
  void CompareRefund(const PendingRefund& pending, const LedgerRefund* r);

  int64_t day_start_, day_end_;
  std::string keys_;
  std::vector<DayEntry> day_;
  // Open addressing over day_ (index + 1, 0 empty), made before the first row:
  // a lookup costs a cache miss or two where a search of a sorted million costs twenty.
  std::vector<uint32_t> slots_;
  bool sealed_ = false;
  std::unordered_map<std::string, LedgerPayment> others_;  // records outside the day's index
  std::unordered_map<std::string, Seen> seen_;             // rows of trades outside it
  std::vector<StatementRow> unresolved_;
  std::unordered_map<std::string, LedgerRefund> refunds_;
  std::vector<PendingRefund> pending_refunds_;
  MatchResult result_;
};

// All at once: rows of the statement, ledger records (the day's and any other
// the rows name) and the refund records the rows name.
MatchResult Match(const std::vector<StatementRow>& rows, const std::vector<LedgerPayment>& ledger, int64_t day_start,
                  int64_t day_end, const std::vector<LedgerRefund>& refunds = {});

}  // namespace paysvc::reconcile
