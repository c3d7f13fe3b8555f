#include "bus/pay_mod.hpp"

#include "bus/multi_ali_pay.hpp"
#include "bus/multi_wechat_pay.hpp"
#include "bus/single_ali_pay.hpp"
#include "bus/single_wechat_pay.hpp"
#include "utils/printer.hpp"

namespace paysvc::bus {

std::unique_ptr<PayInf> PayMod(const pay::DepsPtr& deps, int payType, int category) {
  if (payType == ALIPAY && category == SINGLE) {
    utils::Println("=================single aplipay====================");
    return NewSingleAliPay(deps);
  }
  if (payType == WECHATPAY && category == SINGLE) {
    utils::Println("=================single wechat====================");
    return NewSingleWechatPay(deps);
  }
  if (payType == ALIPAY && category == MULTI) {
    utils::Println("=================multi aplipay====================");
    return NewMutliAliPay(deps);
  }
  if (payType == WECHATPAY && category == MULTI) {
    utils::Println("=================multi wechat====================");
    return NewMutliWechatPay(deps);
  }
  return nullptr;
}

}  // namespace paysvc::bus
