#include "bus/multi_pay.hpp"

namespace paysvc::bus {

comm::NatsMsgReplyer MultiPay::CreateQr(StrategyPicker pick, pay::DepsPtr deps) {
  return detail::CreateQrReplyer(std::string(kMultiQr.Subject), MULTI, std::move(pick), std::move(deps));
}

comm::NatsMsgReplyer MultiPay::Refund(StrategyPicker pick, pay::DepsPtr deps) {
  return detail::RefundReplyer("comm.pay.multiPay.refund", MULTI, std::move(pick),
                               "------------------multipay-refund-----------------", std::move(deps));
}

comm::NatsMsgReplyer MultiPay::RefundQuery(StrategyPicker pick, pay::DepsPtr deps) {
  return detail::RefundQueryReplyer("comm.pay.multiPay.refundQuery", MULTI, std::move(pick),
                                    "------------------multipay-refund-query-----------------", std::move(deps));
}

}  // namespace paysvc::bus
