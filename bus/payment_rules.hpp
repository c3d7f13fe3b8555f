// What every payment request must hold before a provider is asked or the
// ledger records anything: a project that can name a stream, a subject token
// and a trade number (<project>_<order id>, cut again at the underscore), a
// real order id, an amount the provider takes, and, for a sub-merchant, its
// own credentials for that provider. Each payment subject calls
// CheckPaymentRequest first; a refusal is the caller's answer (ErrorNo 400).
#pragma once

#include <string>
#include <string_view>

#include "bus/pay_inf.hpp"

namespace paysvc::bus {

// Alipay's range of "total_amount", in yuan.
inline constexpr double kAlipayMinYuan = 0.01;
inline constexpr double kAlipayMaxYuan = 100000000;
// WeChat Pay's "amount.total" is a 32-bit integer of fen.
inline constexpr int64_t kWechatMinFen = 1;
inline constexpr int64_t kWechatMaxFen = 2147483647;

// The project of a payment: ASCII letters, digits and '-' only, not empty.
utils::Result<void> CheckPaymentProject(std::string_view project);

// The "total_amount" of an Alipay payment of mode from the request's amount
// (SINGLE: yuan, two decimals; MULTI: fen cut to whole fen), inside Alipay's
// range.
utils::Result<double> AlipayTotalYuan(double amount, int mode);

// The "amount.total" in fen of a WeChat Pay payment: yuan rounded to whole
// fen for the merchant's own account (sub_merchant false), fen as sent for a
// sub-merchant, which must be whole; inside WeChat Pay's range.
utils::Result<int64_t> WechatTotalFen(double amount, bool sub_merchant);

// The whole rule for a payment request to the account of (provider, mode);
// the seller key is read as the strategy reads it ("tavix" when empty for
// Alipay; none, the merchant's own account, for WeChat Pay). A request
// without an amount passes: the QR-code and WeChat Pay subjects leave it
// unanswered and the Alipay device methods answer it themselves. Without
// deps (tests that hand in strategies of their own) the sub-merchant is not
// looked up.
utils::Result<void> CheckPaymentRequest(const Context& ctx, const pay::Deps* deps, const comm::pay::OrderMsg& order,
                                        int provider, int mode);

}  // namespace paysvc::bus
