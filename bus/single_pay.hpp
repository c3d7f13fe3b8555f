// The single-merchant payment services: create-QR, refund and refund query
// on the bus, and the payment-success stream watcher.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/deps.hpp"
#include "bus/pay_inf.hpp"
#include "bus/pay_mod.hpp"
#include "bus/payment_methods.hpp"
#include "bus/single_wechat_pay.hpp"
#include "comm/nats_bus.hpp"
#include "ledger/ledger.hpp"

namespace paysvc::bus {

// How a handler gets its strategy for (payMode, merchant mode). PayMod on the
// service's dependencies in service; tests hand in their own to watch what
// reaches the strategy.
using StrategyPicker = std::function<std::unique_ptr<PayInf>(int payType, int category)>;
StrategyPicker PayModOn(pay::DepsPtr deps);

struct SinglePay {
  // "pay.single.crateQr": OrderMsg of comm/pay -> the QR-code text.
  // Each payment created is recorded in the ledger of deps (none: not recorded).
  static comm::NatsMsgReplyer CreateQr(StrategyPicker pick, pay::DepsPtr deps = nullptr);
  // "pay.single.refund": ReFund -> true; an empty reason becomes "默认退款".
  static comm::NatsMsgReplyer Refund(StrategyPicker pick, pay::DepsPtr deps = nullptr);
  // "pay.single.refundQuery": ReFund -> the provider's refund status.
  static comm::NatsMsgReplyer RefundQuery(StrategyPicker pick, pay::DepsPtr deps = nullptr);
  // The durable watcher of the lumora payment-success stream; prints nothing.
  static comm::NatsStreamWather SuccPayStream(pay::DepsPtr deps);
};

namespace detail {

// The three handlers shared by both merchant modes. marker, when not empty,
// is printed before anything else. Every constructor prints its banner.
// A payMode outside the selector's table throws: the bus guard catches it
// and the caller gets no reply.
comm::NatsMsgReplyer CreateQrReplyer(std::string subject, int mode, StrategyPicker pick, pay::DepsPtr deps);
// A WeChat Pay method row: OrderMsg of comm/pay with the WechatPayer's
// fields -> what the payer's device opens the order with, made by the
// account of the row's mode (MULTI: a sub-merchant's, or the single-merchant
// account's for none), recorded in the ledger of deps.
comm::NatsMsgReplyer WechatMethodReplyer(const PaymentMethod& method, pay::DepsPtr deps);

// The body of every payment subject: an OrderMsg of comm/pay.
comm::Decoder<comm::pay::OrderMsg> OrderMsgDecoder();

// The ledger's view of a payment the strategy for (payType, mode) is about to
// create from order, with the strategy's defaults: the account that makes
// it and the amount in fen. IntendedPayment adds the account's ids as the
// provider reports them (a sub-merchant's from "multi-sellers"); payer_app_id
// is the app a WeChat Pay order is made for, when it has its own.
utils::Result<ledger::NewPayment> CreatedPayment(const comm::pay::OrderMsg& order, int payType, int mode);
utils::Result<ledger::NewPayment> IntendedPayment(const pay::Deps& deps, const comm::pay::OrderMsg& order, int payType,
                                                  int mode, std::string_view payer_app_id);

void RecordRefused(ledger::Ledger& ledger, const ledger::NewPayment& p);

// Every payment creation: the pending record is written first, then the
// provider is asked (create). A record that cannot be written fails the
// request with the store's text, so no payment exists at a provider that the
// ledger does not know; a creation the provider refuses marks the record
// this request made failed (one an earlier request made keeps its state).
// Without deps or a store the payment is created unrecorded. describe runs
// before anything is written and may throw as the strategy would (a request
// without an amount).
// An order the ledger holds as paid is not asked of any provider again: a
// second payment would charge the buyer twice.
utils::Result<void> RefusePaid(const ledger::Ledger& ledger, const ledger::NewPayment& p);

// Once a provider took the payment of an order asked of other accounts
// before: the attempts asked earlier and still pending are closed at their
// providers (bus::CloseAttempt), so that the buyer can pay only the one
// asked last. An error, after closing this payment too (or refunding it, if
// it was paid as well), when the order turned out paid meanwhile or a later
// request of the order was recorded (and may have closed this payment before
// its provider had it) while this one's provider was asked.
inline constexpr std::chrono::seconds kSupersededCloseTimeout{10};
utils::Result<void> CloseSuperseded(const pay::Deps& deps, ledger::Ledger& ledger, const ledger::NewPayment& p);

template <class T, class Describe, class Create>
utils::Result<T> CreateRecorded(const pay::Deps* deps, Describe describe, Create create) {
  if (deps == nullptr) return create();
  ledger::Ledger ledger = pay::LedgerOf(*deps);
  if (!ledger.HasStore()) return create();
  utils::Result<ledger::NewPayment> payment = describe();
  if (!payment) return std::unexpected(payment.error());
  if (auto paid = RefusePaid(ledger, *payment); !paid) return std::unexpected(paid.error());
  utils::Result<bool> made = ledger.Created(*payment);
  if (!made) return std::unexpected(made.error());
  utils::Result<T> created;
  try {
    created = create();
  } catch (...) {
    if (*made) RecordRefused(ledger, *payment);
    throw;
  }
  if (!created) {
    if (*made) RecordRefused(ledger, *payment);
    return created;
  }
  // Also for the request that made the record: another account's attempt
  // may have been added while its provider was asked.
  if (auto closed = CloseSuperseded(*deps, ledger, *payment); !closed) return std::unexpected(closed.error());
  return created;
}

}  // namespace detail

namespace detail {
// With deps, the refund is recorded in the refund ledger before the provider
// is asked and the provider's answer after (none: as without a store).
comm::NatsMsgReplyer RefundReplyer(std::string subject, int mode, StrategyPicker pick, std::string marker,
                                   pay::DepsPtr deps = nullptr);
// The refund, through the refund ledger when deps has a store.
// second: the refund of an order's second payment (outside the payment's sums).
// ctx: the request's, carried to the provider call.
utils::Result<bool> RecordedRefund(const pay::Deps* deps, int mode, PayInf& strategy, model::ReFund& req,
                                   bool second = false, const Context& ctx = Context::Background());
// With deps, a refund query's answer moves the refund the ledger holds.
comm::NatsMsgReplyer RefundQueryReplyer(std::string subject, int mode, StrategyPicker pick, std::string marker,
                                        pay::DepsPtr deps = nullptr);

}  // namespace detail

}  // namespace paysvc::bus
