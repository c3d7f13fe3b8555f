#include "bus/multi_wechat_pay.hpp"

#include "bus/debug_form.hpp"
#include "bus/multi_ali_pay.hpp"
#include "bus/single_ali_pay.hpp"
#include "bus/single_wechat_pay.hpp"
#include "log/logger.hpp"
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

std::optional<std::string> H5SceneType(std::string_view os) {
  if (os == "iphone") return "iOS";
  if (os == "andriod") return "Android";
  if (os == "wap") return "Wap";
  return std::nullopt;
}

std::unique_ptr<PayInf> NewMutliWechatPay(pay::DepsPtr deps) {
  return std::make_unique<MutliWechatPay>(std::move(deps));
}

bool NoSubMerchant(const std::string& seller_key) { return seller_key.empty() || seller_key == kDefaultSellerKey; }

namespace {

// A copy of the reference keeps the client alive for the whole call.
utils::Result<std::shared_ptr<const wechatpay::Client>> Usable(const Context& ctx, const pay::Deps& deps) {
  auto client = deps.Clients.MultiWechatpayClient;
  if (!client) return utils::Fail(std::string(kNoMultiWechatClient));
  if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
  return client;
}

// The members every partner order starts with, in the provider's order; no
// "sub_appid" when sub_appid is empty.
json::object PartnerOrder(const conf::MultiWechatPayParams& wx, std::string_view sub_appid, std::string_view sub_mchid,
                          const comm::pay::OrderMsg& order) {
  json::object body;
  body["sp_appid"] = wx.AppId;
  body["sp_mchid"] = wx.MchId;
  if (!sub_appid.empty()) body["sub_appid"] = sub_appid;
  body["sub_mchid"] = sub_mchid;
  body["description"] = order.Name;
  body["out_trade_no"] = OutTradeNo(order);
  body["time_expire"] = TimeExpire();
  body["notify_url"] = wx.NotifyUrl;
  // Fen, as the caller sent them.
  body["amount"] = json::object{{"total", order.Amount.value()}, {"currency", "CNY"}};
  return body;
}

}  // namespace

utils::Result<std::string> MutliWechatPay::Pay(const Context& ctx, comm::pay::OrderMsg& order) {
  if (NoSubMerchant(order.SellerKey)) {
    order.SellerKey = kDefaultSellerKey;
    return SingleWechatPay(deps_).Pay(ctx, order);
  }
  log::Info("====================二维码获取=====================");
  utils::Println("====================二维码获取1=====================");
  auto settings = MultiPaySettings(*deps_);
  if (!settings) return std::unexpected(settings.error());
  utils::Println("----------------------------wechat-pay-orderMsg------------------------------");
  utils::Println(DebugForm(order));
  utils::Println("----------------------------wechat-pay-sellerkey------------------------------");
  (void)utils::WriteAll(2, order.SellerKey + "\n");

  auto seller = FindMultiSeller(ctx, *deps_, order.SellerKey);
  utils::Println("----------------------------wechat-multi-sellers------------------------------");
  utils::Println(DebugForm(seller && *seller ? **seller : model::MultiSeller{}));
  if (!seller) return std::unexpected(seller.error());
  if (!*seller) return utils::Fail(SellerNotConnected(order.SellerKey));

  json::object body = PartnerOrder(settings->WechatPay, "", (*seller)->WechatSellerId, order);
  const auto h5 = H5SceneType(order.Os);
  if (h5) body["scene_info"] = detail::H5SceneInfo(order.Ip, *h5);

  auto client = Usable(ctx, *deps_);
  if (!client) return std::unexpected(client.error());
  const auto opts = detail::WechatCallOptions(ctx);
  auto answer = h5 ? (*client)->PartnerTransactionH5(std::move(body), opts)
                   : (*client)->PartnerTransactionNative(std::move(body), opts);
  if (!answer) return std::unexpected(answer.error());
  if (answer->Code != 0) return utils::Fail(answer->Error);
  return detail::AnswerText(*answer, h5 ? "h5_url" : "code_url");
}

utils::Result<json::value> MutliWechatPay::PayWith(const Context& ctx, WechatWay way, comm::pay::OrderMsg& order,
                                                   const comm::pay::WechatPayer& payer) {
  if (NoSubMerchant(order.SellerKey)) {
    order.SellerKey = kDefaultSellerKey;
    return SingleWechatPay(deps_).PayWith(ctx, way, order, payer);
  }
  auto settings = MultiPaySettings(*deps_);
  if (!settings) return std::unexpected(settings.error());
  if (way == WechatWay::kJsapi && payer.OpenId.empty()) return utils::Fail(std::string(kNoPayerOpenId));
  auto seller = FindMultiSeller(ctx, *deps_, order.SellerKey);
  if (!seller) return std::unexpected(seller.error());
  if (!*seller) return utils::Fail(SellerNotConnected(order.SellerKey));

  const auto& wx = settings->WechatPay;
  const std::string& sub_mchid = (*seller)->WechatSellerId;
  // payer.AppId: the sub-merchant's own mini-program or app; its openids are under that id.
  json::object body = PartnerOrder(wx, payer.AppId, sub_mchid, order);
  if (way == WechatWay::kJsapi) {
    body["payer"] = json::object{{payer.AppId.empty() ? "sp_openid" : "sub_openid", payer.OpenId}};
  }
  if (way == WechatWay::kH5) body["scene_info"] = detail::H5SceneInfo(order.Ip, H5SceneType(order.Os).value_or("Wap"));

  auto client = Usable(ctx, *deps_);
  if (!client) return std::unexpected(client.error());
  const auto opts = detail::WechatCallOptions(ctx);
  auto answer = way == WechatWay::kJsapi ? (*client)->PartnerTransactionJsapi(std::move(body), opts)
                : way == WechatWay::kApp ? (*client)->PartnerTransactionApp(std::move(body), opts)
                                         : (*client)->PartnerTransactionH5(std::move(body), opts);
  if (!answer) return std::unexpected(answer.error());
  if (answer->Code != 0) return utils::Fail(answer->Error);
  return detail::WechatDeviceResult(**client, way, *answer, payer.AppId.empty() ? wx.AppId : payer.AppId, sub_mchid);
}

utils::Result<bool> MutliWechatPay::Close(const Context& ctx, comm::pay::OrderMsg& order) {
  const std::string out_trade_no = OutTradeNo(order);
  auto settings = MultiPaySettings(*deps_);
  if (!settings) return std::unexpected(settings.error());
  json::object body{{"sp_mchid", settings->WechatPay.MchId}, {"sub_mchid", order.SubId}};
  auto client = Usable(ctx, *deps_);
  if (!client) return std::unexpected(client.error());
  auto answer = (*client)->PartnerCloseOrder(out_trade_no, std::move(body), detail::WechatCallOptions(ctx));
  if (!answer) return std::unexpected(answer.error());
  if (answer->Code == 0) return true;
  return utils::Fail(answer->Error);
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

  auto settings = MultiPaySettings(*deps_);
  if (!settings) return std::unexpected(settings.error());
  json::object body{{"sub_mchid", settings->WechatPay.SubMchId}};
  for (auto& m : detail::WechatRefundBody(refund, settings->WechatPay.NotifyUrl)) body[m.key()] = m.value();

  utils::Println(std::string(41, '-'));
  utils::Printf("bm--------------------------%s\n", DebugForm("wechatpay.BodyMap", body));
  auto client = Usable(ctx, *deps_);
  if (!client) return std::unexpected(client.error());
  auto answer = (*client)->Refund(std::move(body), detail::WechatCallOptions(ctx));
  if (!answer) return std::unexpected(answer.error());
  out = detail::WechatRefundAnswer(*answer);
  if (answer->Code == 0) return true;
  return utils::Fail(answer->Error);
}

utils::Result<std::string> MutliWechatPay::ReFundQuery(const Context& ctx, model::ReFund& refund) {
  const std::string out_refund_no = refund.Id.value().Hex();
  auto settings = MultiPaySettings(*deps_);
  if (!settings) return std::unexpected(settings.error());
  auto client = Usable(ctx, *deps_);
  if (!client) return std::unexpected(client.error());
  auto answer = (*client)->RefundQuery(out_refund_no, {{"sub_mchid", settings->WechatPay.SubMchId}},
                                       detail::WechatCallOptions(ctx));
  if (!answer) return std::unexpected(answer.error());
  if (answer->Code != 0) return utils::Fail(answer->Error);
  return detail::AnswerText(*answer, "status");
}

}  // namespace paysvc::bus
