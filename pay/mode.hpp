// Provider numbers (the payMode of requests and events, numbered as the shared
// payment records number them) and merchant modes, for the bus strategies and
// the notification endpoints alike.
#pragma once

#include <cstdint>

#include "comm/pay/pay_mode.hpp"

namespace paysvc::pay {

inline constexpr int32_t ALIPAY = comm::pay::PayModAliPay;
inline constexpr int32_t WECHATPAY = comm::pay::PayModWechtPay;
inline constexpr int32_t SINGLE = 0;
inline constexpr int32_t MULTI = 1;

}  // namespace paysvc::pay
