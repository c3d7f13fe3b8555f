// The multi-merchant payment services: create-QR, refund and refund query
// for sub-merchants on the bus.
#pragma once

#include "bus/single_pay.hpp"

namespace paysvc::bus {

struct MultiPay {
  // "comm.pay.multiPay.createqr": OrderMsg of comm/pay -> the QR-code text.
  static comm::NatsMsgReplyer CreateQr(StrategyPicker pick, pay::DepsPtr deps = nullptr);
  // "comm.pay.multiPay.refund": ReFund -> true; an empty reason becomes "默认退款".
  static comm::NatsMsgReplyer Refund(StrategyPicker pick, pay::DepsPtr deps = nullptr);
  // "comm.pay.multiPay.refundQuery": ReFund -> the provider's refund status.
  static comm::NatsMsgReplyer RefundQuery(StrategyPicker pick, pay::DepsPtr deps = nullptr);
};

}  // namespace paysvc::bus
