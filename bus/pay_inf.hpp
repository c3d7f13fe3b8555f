// The payment strategy interface, the provider and merchant-mode numbers, and
// the small context that carries cancellation and a deadline to a provider call.
#pragma once

#include <string>

#include "app/deps.hpp"
#include "comm/nats_bus.hpp"
#include "comm/pay/records.hpp"
#include "db/model/records.hpp"
#include "ledger/refund_state.hpp"
#include "pay/mode.hpp"
#include "pay/provider.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace paysvc::bus {

using pay::ALIPAY;
using pay::MULTI;
using pay::SINGLE;
using pay::WECHATPAY;

using utils::Context;

// A request's context: its requester's deadline and the bus's stop.
inline Context RequestContext(const comm::Msg& m) { return Context(m.Stop, m.Deadline); }

// One provider in one merchant mode. The request records belong to the
// caller for the call; a strategy may fill in defaults in them. A request
// without a field the operation cannot do without (an amount, an id) throws:
// that is an unexpected failure for the caller's guard, not a reply.
using pay::RefundAnswer;

// The account of (payMode, mode) in deps's registry, or why there is none
// (absent: the account's "not available" text).
utils::Result<const pay::Provider*> AccountOf(const pay::Deps& deps, int32_t pay_mode, int32_t mode,
                                              std::string_view absent);

// The refund as the provider accounts take it. A request without an id throws.
pay::RefundRequest RefundRequestOf(const model::ReFund& r);

// The ledger's reading of a refund the provider did not take: a refusal
// (but a provider's failure on its side) tells it was not taken; no answer tells nothing.
ledger::RefundReport RefundFailure(const utils::Error& e);

class PayInf {
 public:
  virtual ~PayInf() = default;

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
