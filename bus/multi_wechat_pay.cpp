#include "bus/multi_wechat_pay.hpp"

#include "bus/debug_form.hpp"
#include "bus/multi_ali_pay.hpp"
#include "bus/single_ali_pay.hpp"
#include "bus/single_wechat_pay.hpp"
#include "log/logger.hpp"
#include "bus/payment_rules.hpp"
#include "utils/printer.hpp"

namespace paysvc::bus {

namespace json = boost::json;
namespace wechatpay = pay::wechatpay;

utils::Result<conf::MultiPayParam> MultiPaySettings(const pay::Deps& deps) {
  const auto& cfg = deps.Conf;
  if (!cfg) return utils::Fail("the application configuration is not loaded");
  auto p = conf::GetMultiPayConfig(*cfg);
  if (!p) return utils::Fail("no multi-merchant payment settings for the shop " + cfg->ShopName);
  return *p;
}

std::unique_ptr<PayInf> NewMutliWechatPay(pay::DepsPtr deps) {
  return std::make_unique<MutliWechatPay>(std::move(deps));
}

bool NoSubMerchant(const std::string& seller_key) { return seller_key.empty() || seller_key == kDefaultSellerKey; }

namespace {

utils::Result<const pay::Provider*> Partner(const pay::Deps& deps) {
  return AccountOf(deps, WECHATPAY, MULTI, kNoMultiWechatClient);
}

}  // namespace

utils::Result<std::string> MutliWechatPay::Pay(const Context& ctx, comm::pay::OrderMsg& order) {
  if (NoSubMerchant(order.SellerKey)) {
    order.SellerKey = kDefaultSellerKey;
    return SingleWechatPay(deps_).Pay(ctx, order);
  }
  log::Info("====================二维码获取=====================");
  utils::Println("====================二维码获取1=====================");
  auto account = Partner(*deps_);
  if (!account) return std::unexpected(account.error());
  if (auto ok = (*account)->HasSettings(); !ok) return std::unexpected(ok.error());
  utils::Println("----------------------------wechat-pay-orderMsg------------------------------");
  utils::Println(DebugForm(order));
  utils::Println("----------------------------wechat-pay-sellerkey------------------------------");
  (void)utils::WriteAll(2, order.SellerKey + "\n");

  auto seller = FindMultiSeller(ctx, *deps_, order.SellerKey);
  utils::Println("----------------------------wechat-multi-sellers------------------------------");
  utils::Println(DebugForm(seller && *seller ? **seller : model::MultiSeller{}));
  if (!seller) return std::unexpected(seller.error());
  if (!*seller) return utils::Fail(SellerNotConnected(order.SellerKey));

  auto total = WechatTotalFen(order.Amount.value(), true);
  if (!total) return std::unexpected(total.error());
  const pay::SubMerchant sub = SubMerchantOf(**seller);
  auto o = detail::WechatOpening(**account, order, *total);
  if (!o) return std::unexpected(o.error());
  o->Method = "native";
  o->Seller = &sub;
  auto opened = (*account)->Open(ctx, *o);
  if (!opened) return std::unexpected(opened.error());
  return std::string(opened->Result.as_string());
}

utils::Result<json::value> MutliWechatPay::PayWith(const Context& ctx, std::string_view method, comm::pay::OrderMsg& order,
                                                   const comm::pay::WechatPayer& payer) {
  if (NoSubMerchant(order.SellerKey)) {
    order.SellerKey = kDefaultSellerKey;
    return SingleWechatPay(deps_).PayWith(ctx, method, order, payer);
  }
  auto account = Partner(*deps_);
  if (!account) return std::unexpected(account.error());
  if (auto ok = (*account)->HasSettings(); !ok) return std::unexpected(ok.error());
  if (method == "jsapi" && payer.OpenId.empty()) return utils::Fail(std::string(kNoPayerOpenId));
  auto sub = FindSubMerchant(ctx, *deps_, order.SellerKey);
  if (!sub) return std::unexpected(sub.error());

  auto total = WechatTotalFen(order.Amount.value(), true);
  if (!total) return std::unexpected(total.error());
  auto o = detail::WechatOpening(**account, order, *total);
  if (!o) return std::unexpected(o.error());
  o->Method = std::string(method);
  o->PayerOpenId = payer.OpenId;
  o->PayerAppId = payer.AppId;
  o->Seller = &*sub;
  auto opened = (*account)->Open(ctx, *o);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->Result);
}

utils::Result<bool> MutliWechatPay::ReFundPay(const Context& ctx, model::ReFund& refund) {
  RefundAnswer unused;
  return ReFundPayAnswered(ctx, refund, unused);
}

utils::Result<bool> MutliWechatPay::ReFundPayAnswered(const Context& ctx, model::ReFund& refund, RefundAnswer& out) {
  utils::Println("----------------------------wechat-pay-refundPay------------------------------");
  if (NoSubMerchant(refund.SellerKey)) {
    utils::Println("----------------------------comming-sing-wechtpay-refundPay------------------------------");
    refund.SellerKey = kDefaultSellerKey;
    return SingleWechatPay(deps_).ReFundPayAnswered(ctx, refund, out);
  }
  utils::Println("----------------------------comming-multi-wechtpay-refundPay------------------------------");
  (void)utils::WriteAll(2, refund.SellerKey + "\n");
  auto seller = FindMultiSeller(ctx, *deps_, refund.SellerKey);
  utils::Println("----------------------------wechat-multi-seller------------------------------");
  utils::Println(DebugForm(seller && *seller ? **seller : model::MultiSeller{}));
  if (!seller) return std::unexpected(seller.error());
  if (!*seller) return utils::Fail(SellerNotConnected(refund.SellerKey));

  auto account = Partner(*deps_);
  if (!account) return std::unexpected(account.error());
  return detail::WechatRefund(
      ctx, **account, refund,
      [](const json::object& body) {
        utils::Println(std::string(41, '-'));
        utils::Printf("bm--------------------------%s\n", DebugForm("wechatpay.BodyMap", body));
      },
      out);
}

utils::Result<std::string> MutliWechatPay::ReFundQuery(const Context& ctx, model::ReFund& refund) {
  auto account = Partner(*deps_);
  if (!account) return std::unexpected(account.error());
  return detail::WechatRefundStatus(ctx, **account, refund);
}

}  // namespace paysvc::bus
