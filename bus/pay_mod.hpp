// Picking the payment strategy for a provider and a merchant mode.
#pragma once

#include <memory>

#include "bus/pay_inf.hpp"

namespace paysvc::bus {

// A new strategy for (ALIPAY|WECHATPAY, SINGLE|MULTI) on deps, after printing
// its selection line; null and nothing printed for any other pair.
std::unique_ptr<PayInf> PayMod(const pay::DepsPtr& deps, int payType, int category);

}  // namespace paysvc::bus
