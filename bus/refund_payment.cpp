/*
 * Turns a payment, or one attempt of it, into a refund request for its whole amount and passes it
 * to RecordedRefund with the strategy of the account that was paid. Both ways in check the refund
 * id and the ledger data, then meet in RefundAccount, where the last flag marks the refund of a
 * second payment. Ids of those refunds are computed from the attempt, so a retry finds its attempt
 * by computing them again and comparing.
 */
#include "bus/refund_payment.hpp"

#include "bus/multi_ali_pay.hpp"
#include "bus/pay_mod.hpp"
#include "bus/single_pay.hpp"
#include "log/logger.hpp"
#include "pay/crypto.hpp"
#include "utils/object_id.hpp"

namespace paysvc::bus {
namespace {

// What differs between refunding a payment and refunding an attempt. It is filled by position, so
// the order of the fields matters to both callers.
struct Account {
  int32_t PayMode = 0;
  int32_t Mode = 0;
  std::string SellerKey;
  int64_t AmountFen = 0;
};

utils::Result<bool> RefundAccount(const pay::DepsPtr& deps, const model::Payment& p, const Account& a,
                                  const utils::ObjectId& id, std::string_view reason, bool second) {
  auto strategy = PayMod(deps, a.PayMode, a.Mode);
  if (!strategy) return utils::Fail("no payment strategy for the payment " + p.Id);
  model::ReFund req;
  req.Id = id;
  req.TradeNo = p.Id;
  req.SellerKey = a.SellerKey;
  req.Reason = std::string(reason);
  req.Refund = static_cast<int32_t>(a.AmountFen);
  req.Total = static_cast<int32_t>(a.AmountFen);
  req.PayMode = a.PayMode;
  // WeChat Pay's refund names one line of goods: the order, whole.
  auto order = utils::ObjectId::FromHex(p.OrderId);
  // An order id that is not 24 hex digits does not stop the refund: the refund's own id stands in
  // as the product.
  req.ProductId = order ? *order : id;
  req.ProductName = req.Reason;
  // One item priced at the whole refund keeps price × quantity equal to it: 5970 fen is 1 × 5970.
  req.ProductPrice = req.Refund;
  req.RefundAmount = req.Refund;
  req.RefundQuantity = 1;
  return detail::RecordedRefund(deps.get(), a.Mode, *strategy, req, second);
}

}  // namespace

utils::Result<bool> RefundInFull(const pay::DepsPtr& deps, std::string_view out_trade_no, std::string_view refund_id,
                                 std::string_view reason) {
  auto id = utils::ObjectId::FromHex(refund_id);
  if (!id) return utils::Fail("the refund id " + std::string(refund_id) + " is not 24 hex digits");
  auto found = pay::LedgerOf(*deps).Find(out_trade_no);
  if (!found) return std::unexpected(found.error());
  // The order of the tests matters: each one makes the next dereference valid. A missing Mode is
  // no error and counts as SINGLE below.
  if (!*found || !(*found)->Amount || !(*found)->PayMode) {
    return utils::Fail("the ledger holds no payment " + std::string(out_trade_no) + " with its amount");
  }
  const model::Payment& p = **found;
  return RefundAccount(deps, p, {*p.PayMode, p.Mode.value_or(SINGLE), p.SellerKey, *p.Amount}, *id, reason, false);
}

utils::Result<bool> RefundAttemptInFull(const pay::DepsPtr& deps, const model::Payment& p, size_t attempt,
                                        std::string_view refund_id, std::string_view reason) {
  auto id = utils::ObjectId::FromHex(refund_id);
  if (!id) return utils::Fail("the refund id " + std::string(refund_id) + " is not 24 hex digits");
  if (attempt >= p.Attempts.size() || !p.Attempts[attempt] || !p.Attempts[attempt]->Amount ||
      !p.Attempts[attempt]->PayMode) {
    return utils::Fail("the payment " + p.Id + " has no such attempt with its amount");
  }
  const model::PaymentAttempt& a = *p.Attempts[attempt];
  // The trade number is still the payment's, while account and amount come from the attempt.
  return RefundAccount(deps, p, {*a.PayMode, a.Mode.value_or(SINGLE), a.SellerKey, *a.Amount}, *id, reason, true);
}

std::string SecondPaymentRefundId(const model::Payment& p, size_t attempt) {
  // An index past the end or an empty slot is hashed as an empty attempt instead of failing.
  const model::PaymentAttempt a = attempt < p.Attempts.size() ? p.Attempts[attempt].value_or(model::PaymentAttempt{})
                                                                : model::PaymentAttempt{};
  // Changing a part, its order or the separator changes the ids, and refunds already recorded
  // would no longer match their attempts. The zeros for missing modes belong to that format too.
  const std::string digest = pay::Sha256(p.Id + ":" + std::to_string(attempt) + ":" +
                                         std::to_string(a.PayMode.value_or(0)) + ":" +
                                         std::to_string(a.Mode.value_or(0)) + ":" + a.SellerKey);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Twelve bytes give the 24 hex digits FromHex asks for; byte 0xA7 becomes "a7". Without the
  // unsigned cast, a byte from 0x80 up could index kHex with a negative number.
  for (size_t i = 0; i < 12; ++i) {
    const auto c = static_cast<unsigned char>(digest[i]);
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

utils::Result<bool> RetrySecondPaymentRefund(const pay::DepsPtr& deps, const model::Refund& r) {
  auto found = pay::LedgerOf(*deps).Find(r.OutTradeNo);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    const model::Payment& p = **found;
    // Empty slots are skipped. An attempt whose pay mode, mode or seller has changed since the
    // refund was made yields another id, so it is not found.
    for (size_t i = 0; i < p.Attempts.size(); ++i) {
      if (p.Attempts[i] && SecondPaymentRefundId(p, i) == r.Id) {
        return RefundAttemptInFull(deps, p, i, r.Id, r.Reason);
      }
    }
  }
  return utils::Fail("the ledger holds no attempt of " + r.OutTradeNo + " refunded by " + r.Id);
}

// Returns nothing, so a failed refund shows only in the log and does not reach the ledger's call.
void DuplicateRefunder::Paid(const model::Payment& p, size_t attempt) {
  const std::string refund_id = SecondPaymentRefundId(p, attempt);
  auto done = RefundAttemptInFull(deps_, p, attempt, refund_id, "duplicate payment");
  if (!done) {
    // The refund sync asks again for a refund the ledger recorded.
    log::Errorf("payment ledger: %s: the second payment's refund %s is not made: %v", p.Id, refund_id, done.error());
    return;
  }
  log::Errorf("payment ledger: %s: the second payment refunded in full (refund %s)", p.Id, refund_id);
}

}  // namespace paysvc::bus
