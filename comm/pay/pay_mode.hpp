// The provider numbers of the payment records (their payMode), on their own:
// the provider clients use them without the records and their codecs.
#pragma once

#include <cstdint>

namespace paysvc::comm::pay {

inline constexpr int32_t PayModAliPay = 0;
inline constexpr int32_t PayModWechtPay = 1;

}  // namespace paysvc::comm::pay
