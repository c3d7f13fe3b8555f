#include "bus/single_ali_pay.hpp"

#include "log/logger.hpp"
#include "pay/alipay/errors.hpp"

namespace paysvc::bus {

namespace alipay = pay::alipay;

std::string OutTradeNo(const comm::pay::OrderMsg& order) { return order.Project + "_" + order.Id.Hex(); }

std::unique_ptr<PayInf> NewSingleAliPay(pay::DepsPtr deps) { return std::make_unique<SingleAliPay>(std::move(deps)); }

namespace detail {
namespace {

void LogIfBusiness(const utils::Error& e) {
  if (alipay::IsBizError(e)) log::Errorf("%+v", e);
}

}  // namespace

utils::Result<bool> AlipayRefund(const Context& ctx, const pay::Provider& account, const model::ReFund& refund,
                                 const pay::SubMerchant* seller, RefundAnswer* answer) {
  pay::RefundRequest r = RefundRequestOf(refund);
  r.Seller = seller;
  auto done = account.Refund(ctx, r);
  if (!done) {
    LogIfBusiness(done.error());
    if (answer != nullptr && alipay::IsBizError(done.error())) answer->Report = ledger::RefundReport::kRefused;
    return std::unexpected(done.error());
  }
  if (answer != nullptr) *answer = *done;
  return true;
}

utils::Result<std::string> AlipayRefundQuery(const Context& ctx, const pay::Provider& account,
                                             const model::ReFund& refund, const pay::SubMerchant* seller) {
  pay::RefundRequest r = RefundRequestOf(refund);
  r.Seller = seller;
  auto status = account.RefundQuery(ctx, r);
  if (!status) {
    LogIfBusiness(status.error());
    return std::unexpected(status.error());
  }
  return status->Status.value_or("");
}

}  // namespace detail

utils::Result<std::string> SingleAliPay::Pay(const Context& ctx, comm::pay::OrderMsg& order) {
  const double amount = order.Amount.value();
  auto fen = utils::YuanTwoDecimals(amount) ? utils::YuanToFen(amount) : utils::Result<int64_t>(0);
  if (!utils::YuanTwoDecimals(amount) || !fen) return utils::Fail(std::string(kPriceParseError));
  auto account = AccountOf(*deps_, ALIPAY, SINGLE, kNoSingleAlipayClient);
  if (!account) return std::unexpected(account.error());
  pay::Opening o;
  o.Method = "alipay.trade.precreate";
  o.OutTradeNo = OutTradeNo(order);
  o.Description = order.Name;
  o.AmountFen = *fen;
  auto opened = (*account)->Open(ctx, o);
  if (!opened) return std::unexpected(opened.error());
  return std::string(opened->Result.as_string());
}

utils::Result<bool> SingleAliPay::ReFundPay(const Context& ctx, model::ReFund& refund) {
  auto account = AccountOf(*deps_, ALIPAY, SINGLE, kNoSingleAlipayClient);
  if (!account) return std::unexpected(account.error());
  return detail::AlipayRefund(ctx, **account, refund, nullptr, nullptr);
}

utils::Result<bool> SingleAliPay::ReFundPayAnswered(const Context& ctx, model::ReFund& refund, RefundAnswer& answer) {
  auto account = AccountOf(*deps_, ALIPAY, SINGLE, kNoSingleAlipayClient);
  if (!account) return std::unexpected(account.error());
  return detail::AlipayRefund(ctx, **account, refund, nullptr, &answer);
}

utils::Result<std::string> SingleAliPay::ReFundQuery(const Context& ctx, model::ReFund& refund) {
  auto account = AccountOf(*deps_, ALIPAY, SINGLE, kNoSingleAlipayClient);
  if (!account) return std::unexpected(account.error());
  return detail::AlipayRefundQuery(ctx, **account, refund, nullptr);
}

}  // namespace paysvc::bus
