#include "bus/multi_ali_pay.hpp"

#include "bus/debug_form.hpp"
#include "bus/point.hpp"
#include "bus/single_ali_pay.hpp"
#include "db/repo/repo.hpp"
#include "log/logger.hpp"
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

pay::SubMerchant SubMerchantOf(const model::MultiSeller& s) {
  return pay::SubMerchant{s.Key, s.AlipaySellerId, s.AlipayAuthToken, s.WechatSellerId};
}

utils::Result<pay::SubMerchant> FindSubMerchant(const Context& ctx, const pay::Deps& deps, const std::string& seller_key) {
  auto seller = FindMultiSeller(ctx, deps, seller_key);
  if (!seller) return std::unexpected(seller.error());
  if (!*seller) return utils::Fail(SellerNotConnected(seller_key));
  return SubMerchantOf(**seller);
}

std::string TradeSellerKey(const pay::Deps& deps, const std::string& key, const std::string& out_trade_no) {
  if (!key.empty()) return key;
  if (deps.Mongo && !out_trade_no.empty()) {
    auto found = pay::LedgerOf(deps).Find(out_trade_no);
    if (found && *found && !(*found)->SellerKey.empty()) return (*found)->SellerKey;
  }
  return std::string(kDefaultSellerKey);
}

utils::Result<std::string> MutliAliPay::Pay(const Context& ctx, comm::pay::OrderMsg& order) {
  utils::Println("====================二维码获取=====================");
  const std::string out_trade_no = OutTradeNo(order);
  const double amount = order.Amount.value();
  auto total = MultiAlipayYuan(amount);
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

  auto account = AccountOf(*deps_, ALIPAY, MULTI, kNoMultiAlipayClient);
  if (!account) return std::unexpected(account.error());
  const pay::SubMerchant sub = SubMerchantOf(**seller);
  pay::Opening o;
  o.Method = "alipay.trade.precreate";
  o.OutTradeNo = out_trade_no;
  o.Description = order.Name;
  o.AmountFen = *utils::TruncateFen(amount);
  o.Seller = &sub;
  auto opened = (*account)->Open(ctx, o);
  if (!opened) return std::unexpected(opened.error());
  utils::Println(opened->Trace);
  return std::string(opened->Result.as_string());
}

// Refund and refund query act on the sub-merchant's trade, so they
// carry its authorization as the payment did.
namespace {

// The sub-merchant a request about a trade names, else the one the ledger's
// payment of the trade was made for, else the platform's own.
utils::Result<pay::SubMerchant> SellerOfRequest(const Context& ctx, const pay::Deps& deps, const std::string& key,
                                                const std::string& out_trade_no) {
  return FindSubMerchant(ctx, deps, TradeSellerKey(deps, key, out_trade_no));
}

}  // namespace

utils::Result<bool> MutliAliPay::ReFundPay(const Context& ctx, model::ReFund& refund) {
  RefundAnswer unused;
  return ReFundPayAnswered(ctx, refund, unused);
}

utils::Result<bool> MutliAliPay::ReFundPayAnswered(const Context& ctx, model::ReFund& refund, RefundAnswer& answer) {
  auto account = AccountOf(*deps_, ALIPAY, MULTI, kNoMultiAlipayClient);
  if (!account) return std::unexpected(account.error());
  (void)RefundRequestOf(refund);  // a request without an id throws before the look-up
  if (!(*account)->Built()) return detail::AlipayRefund(ctx, **account, refund, nullptr, &answer);
  auto seller = SellerOfRequest(ctx, *deps_, refund.SellerKey, refund.TradeNo);
  if (!seller) return std::unexpected(seller.error());
  return detail::AlipayRefund(ctx, **account, refund, &*seller, &answer);
}

utils::Result<std::string> MutliAliPay::ReFundQuery(const Context& ctx, model::ReFund& refund) {
  auto account = AccountOf(*deps_, ALIPAY, MULTI, kNoMultiAlipayClient);
  if (!account) return std::unexpected(account.error());
  (void)RefundRequestOf(refund);
  if (!(*account)->Built()) return detail::AlipayRefundQuery(ctx, **account, refund, nullptr);
  auto seller = SellerOfRequest(ctx, *deps_, refund.SellerKey, refund.TradeNo);
  if (!seller) return std::unexpected(seller.error());
  return detail::AlipayRefundQuery(ctx, **account, refund, &*seller);
}

}  // namespace paysvc::bus
