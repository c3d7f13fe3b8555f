// The payment strategy interface, the provider and merchant-mode numbers, and
// the small context that carries cancellation and a deadline to a provider call.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "app/deps.hpp"
#include "comm/pay/records.hpp"
#include "db/model/records.hpp"
#include "ledger/refund_state.hpp"
#include "pay/mode.hpp"
#include "utils/error.hpp"

namespace paysvc::bus {

using pay::ALIPAY;
using pay::MULTI;
using pay::SINGLE;
using pay::WECHATPAY;

// Cancellation and an optional deadline for one operation. Copies share the
// stop state; a default-made context is never cancelled and has no deadline.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(std::stop_token stop, std::optional<Clock::time_point> deadline = std::nullopt)
      : stop_(std::move(stop)), deadline_(deadline) {}

  static Context Background() { return Context(); }
  static Context WithTimeout(Clock::duration timeout, std::stop_token stop = {}) {
    return Context(std::move(stop), Clock::now() + timeout);
  }

  const std::stop_token& StopToken() const { return stop_; }
  const std::optional<Clock::time_point>& Deadline() const { return deadline_; }

  // Fails with "context canceled" once stopped, "context deadline exceeded"
  // once the deadline has passed.
  utils::Result<void> Err() const;
  // What is left of the deadline as a call's time-out (at least 1 ms); none
  // without a deadline.
  std::optional<std::chrono::milliseconds> Remaining() const;

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

// One provider in one merchant mode. The request records belong to the
// caller for the call; a strategy may fill in defaults in them. A request
// without a field the operation cannot do without (an amount, an id) throws:
// that is an unexpected failure for the caller's guard, not a reply.
// What the provider answered a refund, for the refund ledger: the report
// (kRefused for a refusal, kUnknown when no answer came) and its refund number.
struct RefundAnswer {
  ledger::RefundReport Report = ledger::RefundReport::kUnknown;
  std::string RefundNo;
};

class PayInf {
 public:
  virtual ~PayInf() = default;

  // True when the provider closed the trade.
  virtual utils::Result<bool> Close(const Context& ctx, comm::pay::OrderMsg& order) = 0;
  // The text the payer's device opens: a QR-code content or a payment link.
  virtual utils::Result<std::string> Pay(const Context& ctx, comm::pay::OrderMsg& order) = 0;
  // True when the provider accepted the refund.
  virtual utils::Result<bool> ReFundPay(const Context& ctx, model::ReFund& refund) = 0;
  // The same refund, telling what the provider answered.
  virtual utils::Result<bool> ReFundPayAnswered(const Context& ctx, model::ReFund& refund, RefundAnswer& answer) {
    (void)answer;
    return ReFundPay(ctx, refund);
  }
  // The provider's refund status text.
  virtual utils::Result<std::string> ReFundQuery(const Context& ctx, model::ReFund& refund) = 0;
};

}  // namespace paysvc::bus
