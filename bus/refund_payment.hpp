// A refund the service makes of its own accord: all of a payment the ledger
// holds given back, through the same strategies, refund ledger and events
// as a refund asked over the bus.
//
//   bus::RefundInFull(deps, "mall_6587a1f0c2b3d4e5f6a7b8c9", refund_id, "duplicate payment");
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/deps.hpp"
#include "ledger/ledger.hpp"
#include "utils/error.hpp"

namespace paysvc::bus {

// Refunds the payment of out_trade_no in full under refund_id (24 hex
// digits; the same id makes no second refund), with reason. True when the
// provider accepted the refund; an error when the ledger does not hold the
// payment or its amount, or the refund is refused.
utils::Result<bool> RefundInFull(const pay::DepsPtr& deps, std::string_view out_trade_no, std::string_view refund_id,
                                 std::string_view reason);

// The same for one attempt of the order that another attempt paid first: the
// refund goes to that attempt's provider and account, and leaves the
// payment's own sums alone.
utils::Result<bool> RefundAttemptInFull(const pay::DepsPtr& deps, const model::Payment& p, size_t attempt,
                                        std::string_view refund_id, std::string_view reason);

// The refund id of an attempt's automatic refund: the same for every retry.
std::string SecondPaymentRefundId(const model::Payment& p, size_t attempt);

// Asks the provider again for a failed refund of a second payment, under
// its own id; true when the provider accepted it this time.
utils::Result<bool> RetrySecondPaymentRefund(const pay::DepsPtr& deps, const model::Refund& r);

// Refunds every second payment the ledger records (reason "duplicate
// payment"); main hands it to the ledger through app::Deps::SecondPaid. Its
// record is one of the same parts without it: a refund moves no payment into
// a second payment.
class DuplicateRefunder final : public ledger::SecondPayments {
 public:
  explicit DuplicateRefunder(pay::DepsPtr deps) : deps_(std::move(deps)) {}
  void Paid(const model::Payment& p, size_t attempt) override;

 private:
  pay::DepsPtr deps_;
};

}  // namespace paysvc::bus
