// The single-merchant payment services: create-QR, refund and refund query
// on the bus, and the payment-success stream watcher.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bus/pay_inf.hpp"
#include "bus/pay_mod.hpp"
#include "bus/single_wechat_pay.hpp"
#include "comm/nats_bus.hpp"
#include "ledger/ledger.hpp"
#include "pay/deps.hpp"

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
  static comm::NatsMsgReplyer Refund(StrategyPicker pick);
  // "pay.single.refundQuery": ReFund -> the provider's refund status.
  static comm::NatsMsgReplyer RefundQuery(StrategyPicker pick);
  // "pay.single.wechatJsapi", "pay.single.wechatApp", "pay.single.wechatH5":
  // OrderMsg of comm/pay with the WechatPayer's fields -> what the payer's
  // device opens the WeChat Pay order with (amount in yuan). Recorded in the
  // ledger of deps like every payment.
  static comm::NatsMsgReplyer WechatJsapi(pay::DepsPtr deps);
  static comm::NatsMsgReplyer WechatApp(pay::DepsPtr deps);
  static comm::NatsMsgReplyer WechatH5(pay::DepsPtr deps);
  // The durable watcher of the lumora payment-success stream; prints nothing.
  static comm::NatsStreamWather SuccPayStream(pay::DepsPtr deps);
};

namespace detail {

// The three handlers shared by both merchant modes. marker, when not empty,
// is printed before anything else. Every constructor prints its banner.
// A payMode outside the selector's table throws: the bus guard catches it
// and the caller gets no reply.
comm::NatsMsgReplyer CreateQrReplyer(std::string subject, int mode, StrategyPicker pick, pay::DepsPtr deps);
// A WeChat Pay order made one way by the account of mode (MULTI: a
// sub-merchant's, or the single-merchant account's for none), recorded in
// the ledger of deps.
comm::NatsMsgReplyer WechatWayReplyer(std::string subject, int mode, WechatWay way, pay::DepsPtr deps);

// The body of every payment subject: an OrderMsg of comm/pay.
comm::Decoder<comm::pay::OrderMsg> OrderMsgDecoder();

// The ledger's view of a payment that the strategy for (payType, mode) has
// just created from order (after the strategy filled in its defaults): the
// account that made it and the amount in fen.
utils::Result<ledger::NewPayment> CreatedPayment(const comm::pay::OrderMsg& order, int payType, int mode);

}  // namespace detail

// The one call after a payment was created at a provider: records it in the
// ledger as pending. A failure is logged, not returned: the payment exists
// whatever the ledger says, and its notification still finds it.
void RecordCreated(const pay::Deps& deps, const utils::Result<ledger::NewPayment>& payment);

namespace detail {
comm::NatsMsgReplyer RefundReplyer(std::string subject, int mode, StrategyPicker pick, std::string marker);
comm::NatsMsgReplyer RefundQueryReplyer(std::string subject, int mode, StrategyPicker pick, std::string marker);

}  // namespace detail

}  // namespace paysvc::bus
