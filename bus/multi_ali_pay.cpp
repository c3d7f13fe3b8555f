#include "bus/multi_ali_pay.hpp"

#include "bus/debug_form.hpp"
#include "bus/point.hpp"
#include "bus/single_ali_pay.hpp"
#include "db/repo/repo.hpp"
#include "log/logger.hpp"
#include "pay/alipay/errors.hpp"
#include "utils/money.hpp"
#include "utils/printer.hpp"

namespace paysvc::bus {

namespace alipay = pay::alipay;

std::string SellerNotConnected(std::string_view seller_key) {
  return utils::Sprintf("当前商户 %s 支付模块没接入", seller_key);
}

utils::Result<std::optional<model::MultiSeller>> FindMultiSeller(const Context& ctx, const pay::Deps& deps,
                                                                 const std::string& seller_key) {
  if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
  if (!deps.Mongo) return utils::Fail("the store is not connected");
  const repo::RepoSession session = StoreSession(ctx, deps);
  repo::DocSearchOptions opts;
  opts.CollectName = std::string(kMultiSellersCollection);
  opts.Query = repo::Map{{"key", repo::Value(seller_key)}};
  model::MultiSeller seller;
  auto found = repo::RepoSeachDoc(session, opts, seller);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<model::MultiSeller>();
  return std::optional<model::MultiSeller>(std::move(seller));
}

utils::Result<double> MultiAlipayYuan(double amount_fen) {
  auto fen = utils::TruncateFen(amount_fen);
  if (!fen) return std::unexpected(fen.error());
  return IntToDecimal(*fen);
}

std::unique_ptr<PayInf> NewMutliAliPay(pay::DepsPtr deps) { return std::make_unique<MutliAliPay>(std::move(deps)); }

utils::Result<std::string> MutliAliPay::Pay(const Context& ctx, comm::pay::OrderMsg& order) {
  utils::Println("====================二维码获取=====================");
  const std::string out_trade_no = OutTradeNo(order);
  auto total = MultiAlipayYuan(order.Amount.value());
  if (!total) return std::unexpected(total.error());

  utils::Println("----------------------------alipay-pay-orderMsg------------------------------");
  utils::Println(DebugForm(order));
  if (order.SellerKey.empty()) order.SellerKey = kDefaultSellerKey;
  utils::Println("----------------------------alipay-pay-sellerkey------------------------------");
  (void)utils::WriteAll(2, order.SellerKey + "\n");

  auto seller = FindMultiSeller(ctx, *deps_, order.SellerKey);
  utils::Println("----------------------------aplipay-multi-sellers------------------------------");
  utils::Println(DebugForm(seller && *seller ? **seller : model::MultiSeller{}));
  if (!seller) return std::unexpected(seller.error());
  if (!*seller) return utils::Fail(SellerNotConnected(order.SellerKey));

  alipay::BodyMap bm;
  bm.Set("subject", order.Name)
      .Set("scene", "bar_code")
      .Set("out_trade_no", out_trade_no)
      .Set("total_amount", *total)
      .Set("seller_id", (*seller)->AlipaySellerId)
      .Set("timeout_express", "10m");

  const auto client = deps_->Clients.MultiAlipayClient;
  if (!client) return utils::Fail(std::string(kNoMultiAlipayClient));
  if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
  // The token belongs to this call only; the shared client never holds it.
  alipay::CallOptions call = detail::AlipayCallOptions(ctx);
  call.app_auth_token = (*seller)->AlipayAuthToken;
  auto rsp = client->TradePrecreate(bm, call);
  if (!rsp) {
    if (auto biz = alipay::AsBizError(rsp.error())) {
      log::Errorf("%+v", rsp.error());
      return utils::Fail(biz->SubMsg);
    }
    log::Errorf("阿里支付信息%v,err:%v\n", bm.GoString(), rsp.error());
    return std::unexpected(rsp.error());
  }
  if (rsp->Msg == "Success") {
    utils::Println(DebugForm(*rsp));
    return rsp->QrCode;
  }
  return utils::Fail(rsp->SubMsg);
}

// Close, refund and refund query make no sub-merchant lookup, so they carry no
// app auth token: they act with the service provider's own authority.
utils::Result<bool> MutliAliPay::Close(const Context& ctx, comm::pay::OrderMsg& order) {
  return detail::AlipayClose(ctx, deps_->Clients.MultiAlipayClient, kNoMultiAlipayClient, order);
}

utils::Result<bool> MutliAliPay::ReFundPay(const Context& ctx, model::ReFund& refund) {
  return detail::AlipayRefund(ctx, deps_->Clients.MultiAlipayClient, kNoMultiAlipayClient, refund);
}

utils::Result<bool> MutliAliPay::ReFundPayAnswered(const Context& ctx, model::ReFund& refund, RefundAnswer& answer) {
  return detail::AlipayRefund(ctx, deps_->Clients.MultiAlipayClient, kNoMultiAlipayClient, refund, &answer);
}

utils::Result<std::string> MutliAliPay::ReFundQuery(const Context& ctx, model::ReFund& refund) {
  return detail::AlipayRefundQuery(ctx, deps_->Clients.MultiAlipayClient, kNoMultiAlipayClient, refund);
}

}  // namespace paysvc::bus
