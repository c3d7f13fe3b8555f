// The multi-merchant payment services: create-QR, refund and refund query
// for sub-merchants on the bus.
#pragma once

#include "bus/single_pay.hpp"

namespace paysvc::bus {

struct MultiPay {
  // "comm.pay.multiPay.createqr": OrderMsg of comm/pay -> the QR-code text.
  static comm::NatsMsgReplyer CreateQr(StrategyPicker pick, pay::DepsPtr deps = nullptr);
  // "comm.pay.multiPay.wechatJsapi", "comm.pay.multiPay.wechatApp": as the
  // single-merchant subjects, in the sub-merchant's name (amount in fen), or
  // by the single-merchant account (in yuan) for a request of no sub-merchant.
  static comm::NatsMsgReplyer WechatJsapi(pay::DepsPtr deps);
  static comm::NatsMsgReplyer WechatApp(pay::DepsPtr deps);
  // "comm.pay.multiPay.refund": ReFund -> true; an empty reason becomes "默认退款".
  static comm::NatsMsgReplyer Refund(StrategyPicker pick, pay::DepsPtr deps = nullptr);
  // "comm.pay.multiPay.refundQuery": ReFund -> the provider's refund status.
  static comm::NatsMsgReplyer RefundQuery(StrategyPicker pick, pay::DepsPtr deps = nullptr);
};

}  // namespace paysvc::bus
