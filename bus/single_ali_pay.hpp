// Alipay with the service's own merchant application: a payment is a
// pre-created trade whose QR code the caller shows to the payer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bus/pay_inf.hpp"
#include "utils/money.hpp"

namespace paysvc::bus {

// Fen to yuan with two decimals (shared by every Alipay strategy).
using utils::IntToDecimal;

// The merchant trade number of a payment: the project, one underscore and
// the order id in 24 lowercase hex digits (mall_64b7f0c2a1d3e4f5a6b7c8d9). The
// notification endpoints split it at the first underscore again.
std::string OutTradeNo(const comm::pay::OrderMsg& order);

inline constexpr std::string_view kPriceParseError = "价格parse错误！";
inline constexpr std::string_view kNoSingleAlipayClient = "the single-merchant Alipay client is not available";

class SingleAliPay final : public PayInf {
 public:
  explicit SingleAliPay(pay::DepsPtr deps) : deps_(std::move(deps)) {}
  utils::Result<std::string> Pay(const Context& ctx, comm::pay::OrderMsg& order) override;
  utils::Result<bool> ReFundPay(const Context& ctx, model::ReFund& refund) override;
  utils::Result<bool> ReFundPayAnswered(const Context& ctx, model::ReFund& refund, RefundAnswer& answer) override;
  utils::Result<std::string> ReFundQuery(const Context& ctx, model::ReFund& refund) override;

 private:
  pay::DepsPtr deps_;
};

std::unique_ptr<PayInf> NewSingleAliPay(pay::DepsPtr deps);

// Refund and refund query are the same for both Alipay strategies but
// for the account and the sub-merchant it acts for (none: the account's own).
namespace detail {
utils::Result<bool> AlipayRefund(const Context& ctx, const pay::Provider& account, const model::ReFund& refund,
                                 const pay::SubMerchant* seller, RefundAnswer* answer);
utils::Result<std::string> AlipayRefundQuery(const Context& ctx, const pay::Provider& account,
                                             const model::ReFund& refund, const pay::SubMerchant* seller);
}  // namespace detail

}  // namespace paysvc::bus
