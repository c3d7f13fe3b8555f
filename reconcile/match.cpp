/*
 * Sorts statement rows into matches and discrepancies. Add looks a row's trade up in the day's
 * index, then in others_, and parks it in unresolved_ when neither has it; Resolve compares the
 * parked rows. Compare settles payment rows at once but queues refund rows that fit their payment
 * in pending_refunds_, which ResolveRefunds settles through CompareRefund. So the order is
 * AddLedger before the first Add, Resolve before UnresolvedRefunds and ResolveRefunds, and Finish
 * last, which settles what is still queued and moves the result out. Seen carries what the rows of
 * one trade add up to from row to row.
 */
#include "reconcile/match.hpp"

#include <algorithm>

namespace paysvc::reconcile {

std::string_view DiscrepancyKindName(DiscrepancyKind kind) {
  switch (kind) {
    case DiscrepancyKind::kPaidNotInLedger: return "paid_not_in_ledger";
    case DiscrepancyKind::kRefundNotInLedger: return "refund_not_in_ledger";
    case DiscrepancyKind::kNotInStatement: return "not_in_statement";
    case DiscrepancyKind::kAmountDiffers: return "amount_differs";
    case DiscrepancyKind::kRefundAmountDiffers: return "refund_amount_differs";
  }
  return "unknown";
}

// Cuts at the first underscore and wants exactly 24 lowercase hex digits after it.
// "shop_65a1b2c3d4e5f60718293a4b" gives "shop" and the digits; with "my_shop_..." the rest starts
// with "shop_" and nothing is returned.
std::optional<std::pair<std::string, std::string>> SplitOutTradeNo(std::string_view no) {
  const size_t at = no.find('_');
  if (at == 0 || at == std::string_view::npos) return std::nullopt;
  const std::string_view order = no.substr(at + 1);
  if (order.size() != 24 || !std::all_of(order.begin(), order.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return std::nullopt;
  }
  return std::make_pair(std::string(no.substr(0, at)), std::string(order));
}

Matcher::Matcher(int64_t day_start, int64_t day_end) : day_start_(day_start), day_end_(day_end) {}

Matcher::Matcher(const std::vector<LedgerPayment>& ledger, int64_t day_start, int64_t day_end)
    : Matcher(day_start, day_end) {
  for (const auto& p : ledger) AddLedger(p);
}

void Matcher::AddLedger(const LedgerPayment& p) {
  const bool in_day = (p.State == "paid" || p.State == "refunded") && p.PaidTime >= day_start_ && p.PaidTime < day_end_;
  // The index is fixed once the first row was looked up. A record that comes later goes to
  // others_: rows still find it, but it counts neither in the ledger's totals nor as missing from
  // the statement.
  if (!in_day || sealed_) {
    others_.emplace(p.OutTradeNo, p);
    return;
  }
  ++result_.LedgerPayments;
  result_.LedgerAmountFen += std::max<int64_t>(p.AmountFen, 0);
  DayEntry e;
  e.hash = std::hash<std::string_view>{}(p.OutTradeNo);
  // An offset, not a view: keys_ may move its text as it grows.
  e.key = static_cast<uint32_t>(keys_.size());
  e.key_len = static_cast<uint32_t>(p.OutTradeNo.size());
  e.refunded = p.State == "refunded";
  e.amount = p.AmountFen;
  keys_ += p.OutTradeNo;
  day_.push_back(e);
}

Matcher::DayEntry* Matcher::FindDay(std::string_view no) {
  if (!sealed_) {
    // A power of two, so that size - 1 works as a mask, and at least twice the entries, so that
    // empty slots remain to end a probe. 100 entries get 256 slots.
    size_t size = 16;
    while (size < 2 * day_.size()) size *= 2;
    slots_.assign(size, 0);
    for (size_t i = 0; i < day_.size(); ++i) {
      size_t at = day_[i].hash & (size - 1);
      while (slots_[at] != 0) at = (at + 1) & (size - 1);
      slots_[at] = static_cast<uint32_t>(i + 1);
    }
    sealed_ = true;
  }
  const uint64_t h = std::hash<std::string_view>{}(no);
  const size_t mask = slots_.size() - 1;
  for (size_t at = h & mask; slots_[at] != 0; at = (at + 1) & mask) {
    DayEntry& e = day_[slots_[at] - 1];
    // The stored hash rules out other trades on the probe path before their text is read.
    if (e.hash == h && KeyOf(e) == no) return &e;
  }
  return nullptr;
}

void Matcher::Add(const StatementRow& row) {
  result_.Statement.Add(row);
  if (DayEntry* e = FindDay(row.OutTradeNo)) {
    // The index keeps no project or order id. A payment row needs neither here, as the state is
    // paid or refunded; for a refund the project comes from the trade number.
    const Ledgered l{e->refunded ? "refunded" : "paid", e->amount, {}, {}};
    Compare(row, &l, e->seen);
    return;
  }
  if (auto it = others_.find(row.OutTradeNo); it != others_.end()) {
    const Ledgered l{it->second.State, it->second.AmountFen, it->second.Project, it->second.OrderId};
    Compare(row, &l, seen_[row.OutTradeNo]);
    return;
  }
  StatementRow kept = row;
  kept.Subject.clear();
  unresolved_.push_back(std::move(kept));
}

std::vector<std::string> Matcher::Unresolved() const {
  std::vector<std::string> out;
  for (const auto& r : unresolved_) out.push_back(r.OutTradeNo);
  // A trade with a payment row and a refund row is asked for once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void Matcher::Resolve(const std::vector<LedgerPayment>& found) {
  for (const auto& p : found) others_.emplace(p.OutTradeNo, p);
  // Taken out first, so a second call does not compare the same rows again.
  std::vector<StatementRow> rows = std::move(unresolved_);
  unresolved_.clear();
  for (const auto& row : rows) {
    auto it = others_.find(row.OutTradeNo);
    if (it == others_.end()) {
      Compare(row, nullptr, seen_[row.OutTradeNo]);
      continue;
    }
    const Ledgered l{it->second.State, it->second.AmountFen, it->second.Project, it->second.OrderId};
    Compare(row, &l, seen_[row.OutTradeNo]);
  }
}

void Matcher::Compare(const StatementRow& row, const Ledgered* p, Seen& seen) {
  // Most rows match: a discrepancy's texts are copied only for those that do not.
  auto found = [&](DiscrepancyKind kind, int64_t statement_fen) -> Discrepancy& {
    Discrepancy& d = result_.Discrepancies.emplace_back();
    d.Kind = kind;
    d.OutTradeNo = row.OutTradeNo;
    d.TradeNo = row.TradeNo;
    d.StatementFen = statement_fen;
    d.LedgerFen = p ? p->AmountFen : -1;
    if (p) d.LedgerState = p->State;
    if (row.Kind == RowKind::kRefund) d.OutRefundNo = row.OutRefundNo;
    return d;
  };
  if (row.Kind == RowKind::kRefund) {
    seen.refunded += row.RefundFen;
    // Refunds are held against the payment as a running sum. With 1000 paid and two refunds of
    // 600, the first is queued and the second is reported with 1200, not its own 600.
    if (p && p->AmountFen >= 0 && seen.refunded > p->AmountFen) {
      found(DiscrepancyKind::kRefundAmountDiffers, seen.refunded);
      return;
    }
    PendingRefund& pending = pending_refunds_.emplace_back();
    pending.row = row;
    pending.row.Subject.clear();
    // p holds views that may not outlive this call, so its texts are copied.
    if (p) {
      pending.known = true;
      pending.state = p->State;
      pending.amount = p->AmountFen;
      pending.project = p->Project;
    }
    return;
  }
  // Only a payment the provider still counts as paid is one; a revoked one is the ledger's to explain.
  if (row.State != "SUCCESS") return;
  // Set before the amount is checked: a payment reported as amount_differs is not reported again
  // as not_in_statement.
  seen.paid = true;
  if (p && p->AmountFen >= 0 && p->AmountFen != row.AmountFen) {
    found(DiscrepancyKind::kAmountDiffers, row.AmountFen);
    return;
  }
  if (p && (p->State == "paid" || p->State == "refunded")) {
    ++result_.Matched;
    return;
  }
  Discrepancy& d = found(DiscrepancyKind::kPaidNotInLedger, row.AmountFen);
  if (p && !p->Project.empty() && !p->OrderId.empty()) {
    d.Project = p->Project;
    d.OrderId = p->OrderId;
  } else if (auto parts = SplitOutTradeNo(row.OutTradeNo)) {
    d.Project = parts->first;
    d.OrderId = parts->second;
  }
  // A trade number that names no order of ours is not ours to mark paid.
  d.Repair = !d.Project.empty();
}

void Matcher::AddRefund(const LedgerRefund& r) { refunds_.emplace(r.Id, r); }

std::vector<std::string> Matcher::UnresolvedRefunds() const {
  std::vector<std::string> out;
  for (const auto& p : pending_refunds_) {
    if (!p.row.OutRefundNo.empty() && !refunds_.contains(p.row.OutRefundNo)) out.push_back(p.row.OutRefundNo);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void Matcher::ResolveRefunds(const std::vector<LedgerRefund>& found) {
  for (const auto& r : found) refunds_.emplace(r.Id, r);
  std::vector<PendingRefund> pending = std::move(pending_refunds_);
  pending_refunds_.clear();
  for (const auto& p : pending) {
    // A row without a refund number cannot be looked up and is compared as one without a record.
    auto it = p.row.OutRefundNo.empty() ? refunds_.end() : refunds_.find(p.row.OutRefundNo);
    CompareRefund(p, it == refunds_.end() ? nullptr : &it->second);
  }
}

void Matcher::CompareRefund(const PendingRefund& p, const LedgerRefund* r) {
  const StatementRow& row = p.row;
  auto found = [&](DiscrepancyKind kind) -> Discrepancy& {
    Discrepancy& d = result_.Discrepancies.emplace_back();
    d.Kind = kind;
    d.OutTradeNo = row.OutTradeNo;
    d.TradeNo = row.TradeNo;
    d.OutRefundNo = row.OutRefundNo;
    d.StatementFen = row.RefundFen;
    d.LedgerFen = r ? r->AmountFen : p.known ? p.amount : -1;
    d.LedgerState = r ? r->State : p.state;
    return d;
  };
  if (r && r->AmountFen >= 0 && r->AmountFen != row.RefundFen) {
    found(DiscrepancyKind::kRefundAmountDiffers);
    return;
  }
  // With a record its own state decides, even if the payment is already refunded; the payment's
  // state counts only without one.
  if (r ? r->State == "success" : p.state == "refunded") {
    ++result_.Matched;
    return;
  }
  Discrepancy& d = found(DiscrepancyKind::kRefundNotInLedger);
  // Money the provider gave back is the last word, as its notification would
  // be; but a refund of a payment the ledger never held is not ours to record
  // (nothing to settle it against), and a closed one contradicts the ledger.
  if (row.State != "SUCCESS" || row.OutRefundNo.empty() || (!r && !p.known) || (r && r->State == "closed")) return;
  d.Project = p.project;
  // Payments from the day's index carry no project.
  if (d.Project.empty()) {
    if (auto parts = SplitOutTradeNo(row.OutTradeNo)) d.Project = parts->first;
  }
  d.RefundNo = row.RefundNo;
  if (p.known && p.amount >= 0) {
    d.PaymentFen = p.amount;
  } else if (row.AmountFen > 0) {
    d.PaymentFen = row.AmountFen;
  }
  d.Repair = !d.Project.empty();
}

MatchResult Matcher::Finish() {
  // Rows first: comparing them can queue more refunds for the next line.
  if (!unresolved_.empty()) Resolve({});
  if (!pending_refunds_.empty()) ResolveRefunds({});
  std::vector<const DayEntry*> absent;
  for (const auto& e : day_) {
    // Refund rows do not set paid, so a payment of the day with nothing but refund rows is
    // reported too.
    if (!e.seen.paid) absent.push_back(&e);
  }
  // One order whatever the index's: by trade number.
  std::sort(absent.begin(), absent.end(), [this](auto* a, auto* b) { return KeyOf(*a) < KeyOf(*b); });
  for (const auto* e : absent) {
    Discrepancy d;
    d.Kind = DiscrepancyKind::kNotInStatement;
    d.OutTradeNo = std::string(KeyOf(*e));
    d.LedgerFen = e->amount;
    d.LedgerState = e->refunded ? "refunded" : "paid";
    result_.Discrepancies.push_back(std::move(d));
  }
  return std::move(result_);
}

MatchResult Match(const std::vector<StatementRow>& rows, const std::vector<LedgerPayment>& ledger, int64_t day_start,
                  int64_t day_end, const std::vector<LedgerRefund>& refunds) {
  Matcher m(ledger, day_start, day_end);
  // Records go in before the rows; Finish then settles the refunds from them.
  for (const auto& r : refunds) m.AddRefund(r);
  for (const auto& r : rows) m.Add(r);
  return m.Finish();
}

}  // namespace paysvc::reconcile
