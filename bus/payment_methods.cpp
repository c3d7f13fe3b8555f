/*
 * Turns a payment-method row into its bus service.
 */
#include "bus/payment_methods.hpp"

#include "bus/alipay_methods.hpp"
#include "bus/single_pay.hpp"

namespace paysvc::bus {

comm::NatsMsgReplyer MethodReplyer(const PaymentMethod& method, const pay::DepsPtr& deps) {
  // Tested first: QR rows carry kPayModeOfRequest as Provider and would otherwise fall through to
  // the WeChat replyer.
  if (method.Method == "qr") {
    return detail::CreateQrReplyer(std::string(method.Subject), method.Mode, PayModOn(deps), deps);
  }
  if (method.Provider == ALIPAY) return AlipayMethodReplyer(method, deps);
  return detail::WechatMethodReplyer(method, deps);
}

}  // namespace paysvc::bus
