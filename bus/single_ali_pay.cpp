#include "bus/single_ali_pay.hpp"

#include "log/logger.hpp"
#include "pay/alipay/errors.hpp"

namespace paysvc::bus {

namespace alipay = pay::alipay;

std::string OutTradeNo(const comm::pay::OrderMsg& order) { return order.Project + "_" + order.Id.Hex(); }

std::unique_ptr<PayInf> NewSingleAliPay(pay::DepsPtr deps) { return std::make_unique<SingleAliPay>(std::move(deps)); }

namespace detail {

alipay::CallOptions AlipayCallOptions(const Context& ctx) {
  alipay::CallOptions o;
  o.timeout = ctx.Remaining();
  return o;
}

namespace {

// The client to call, or why there is none to call now.
utils::Result<AlipayClientPtr> Usable(const Context& ctx, const AlipayClientPtr& client, std::string_view absent_error) {
  if (!client) return utils::Fail(std::string(absent_error));
  if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
  return client;
}

void LogIfBusiness(const utils::Error& e) {
  if (alipay::IsBizError(e)) log::Errorf("%+v", e);
}

}  // namespace

utils::Result<bool> AlipayClose(const Context& ctx, const AlipayClientPtr& client, std::string_view absent_error,
                                const comm::pay::OrderMsg& order) {
  alipay::BodyMap bm;
  bm.Set("out_trade_no", OutTradeNo(order));
  auto c = Usable(ctx, client, absent_error);
  if (!c) return std::unexpected(c.error());
  auto rsp = (*c)->TradeClose(bm, AlipayCallOptions(ctx));
  if (!rsp) return std::unexpected(rsp.error());
  if (rsp->Code == alipay::kSuccessCode) return true;
  return utils::Fail(rsp->Msg);
}

utils::Result<bool> AlipayRefund(const Context& ctx, const AlipayClientPtr& client, std::string_view absent_error,
                                 const model::ReFund& refund, RefundAnswer* answer) {
  auto yuan = IntToDecimal(refund.Refund.value());
  if (!yuan) return std::unexpected(yuan.error());
  alipay::BodyMap bm;
  bm.Set("out_trade_no", refund.TradeNo)
      .Set("refund_amount", *yuan)
      .Set("refund_reason", refund.Reason)
      .Set("out_request_no", refund.Id.value().Hex());
  auto c = Usable(ctx, client, absent_error);
  if (!c) return std::unexpected(c.error());
  auto rsp = (*c)->TradeRefund(bm, AlipayCallOptions(ctx));
  if (!rsp) {
    LogIfBusiness(rsp.error());
    if (answer != nullptr && alipay::IsBizError(rsp.error())) answer->Report = ledger::RefundReport::kRefused;
    return std::unexpected(rsp.error());
  }
  if (rsp->Msg == "Success") {
    if (answer != nullptr) answer->Report = ledger::AlipayFundChange(rsp->FundChange);
    return true;
  }
  return utils::Fail(rsp->SubMsg);
}

utils::Result<std::string> AlipayRefundQuery(const Context& ctx, const AlipayClientPtr& client,
                                             std::string_view absent_error, const model::ReFund& refund) {
  alipay::BodyMap bm;
  bm.Set("out_trade_no", refund.TradeNo).Set("out_request_no", refund.Id.value().Hex());
  auto c = Usable(ctx, client, absent_error);
  if (!c) return std::unexpected(c.error());
  auto rsp = (*c)->TradeFastPayRefundQuery(bm, AlipayCallOptions(ctx));
  if (!rsp) {
    LogIfBusiness(rsp.error());
    return std::unexpected(rsp.error());
  }
  if (rsp->Msg == "Success") return rsp->RefundStatus;
  return utils::Fail(rsp->SubMsg);
}

}  // namespace detail

utils::Result<std::string> SingleAliPay::Pay(const Context& ctx, comm::pay::OrderMsg& order) {
  auto total = utils::YuanTwoDecimals(order.Amount.value());
  if (!total) return utils::Fail(std::string(kPriceParseError));
  alipay::BodyMap bm;
  bm.Set("subject", order.Name)
      .Set("scene", "bar_code")
      .Set("out_trade_no", OutTradeNo(order))
      .Set("total_amount", *total)
      .Set("timeout_express", "10m");

  const auto client = deps_->Clients.SingleAlipayClient;
  if (!client) return utils::Fail(std::string(kNoSingleAlipayClient));
  if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
  auto rsp = client->TradePrecreate(bm, detail::AlipayCallOptions(ctx));
  if (!rsp) {
    if (alipay::IsBizError(rsp.error())) {
      log::Errorf("%+v", rsp.error());
    } else {
      log::Errorf("阿里支付信息%v,err:%v\n", bm.GoString(), rsp.error());
    }
    return std::unexpected(rsp.error());
  }
  if (rsp->Msg == "Success") return rsp->QrCode;
  return utils::Fail(rsp->Msg);
}

utils::Result<bool> SingleAliPay::Close(const Context& ctx, comm::pay::OrderMsg& order) {
  return detail::AlipayClose(ctx, deps_->Clients.SingleAlipayClient, kNoSingleAlipayClient, order);
}

utils::Result<bool> SingleAliPay::ReFundPay(const Context& ctx, model::ReFund& refund) {
  return detail::AlipayRefund(ctx, deps_->Clients.SingleAlipayClient, kNoSingleAlipayClient, refund);
}

utils::Result<bool> SingleAliPay::ReFundPayAnswered(const Context& ctx, model::ReFund& refund, RefundAnswer& answer) {
  return detail::AlipayRefund(ctx, deps_->Clients.SingleAlipayClient, kNoSingleAlipayClient, refund, &answer);
}

utils::Result<std::string> SingleAliPay::ReFundQuery(const Context& ctx, model::ReFund& refund) {
  return detail::AlipayRefundQuery(ctx, deps_->Clients.SingleAlipayClient, kNoSingleAlipayClient, refund);
}

}  // namespace paysvc::bus
