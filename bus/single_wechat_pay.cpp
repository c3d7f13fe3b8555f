#include "bus/single_wechat_pay.hpp"

#include <ctime>

#include "bus/debug_form.hpp"
#include "bus/multi_wechat_pay.hpp"
#include "bus/single_ali_pay.hpp"
#include "log/logger.hpp"
#include "utils/json.hpp"
#include "utils/money.hpp"
#include "utils/printer.hpp"
#include "utils/time.hpp"

namespace paysvc::bus {

namespace json = boost::json;
namespace wechatpay = pay::wechatpay;

std::string TimeExpire(std::chrono::system_clock::time_point now) {
  const auto at = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::minutes(10);
  const std::time_t secs = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return utils::FormatRfc3339(utils::Time::FromUnix(secs, 0, static_cast<int32_t>(tm.tm_gmtoff)));
}

utils::Result<conf::SinglePayParams> SinglePaySettings(const pay::Deps& deps) {
  const auto& cfg = deps.Conf;
  if (!cfg) return utils::Fail("the application configuration is not loaded");
  auto p = conf::GetSinglePayConfig(*cfg);
  if (!p) return utils::Fail("no single-merchant payment settings for the shop " + cfg->ShopName);
  return *p;
}

std::string WechatRefusalText(std::string_view body) {
  auto doc = utils::ParseJson(body);
  if (doc && doc->is_object()) {
    bool all_text = true;
    for (const auto& m : doc->as_object()) all_text = all_text && m.value().is_string();
    if (all_text) {
      if (const auto* msg = doc->as_object().if_contains("message"); msg && !msg->as_string().empty()) {
        return std::string(msg->as_string());
      }
    }
  }
  return std::string(body);
}

std::unique_ptr<PayInf> NewSingleWechatPay(pay::DepsPtr deps) {
  return std::make_unique<SingleWechatPay>(std::move(deps));
}

namespace detail {

wechatpay::CallOptions WechatCallOptions(const Context& ctx) {
  wechatpay::CallOptions o;
  o.Timeout = ctx.Remaining();
  return o;
}

namespace {
json::value OrNull(const std::optional<int32_t>& v) { return v ? json::value(*v) : json::value(nullptr); }
}  // namespace

json::object WechatRefundBody(const model::ReFund& r, std::string_view notify_url) {
  json::object goods;
  goods["merchant_goods_id"] = r.ProductId.value().Hex();
  goods["goods_name"] = r.ProductName;
  goods["unit_price"] = OrNull(r.ProductPrice);
  goods["refund_amount"] = OrNull(r.RefundAmount);
  goods["refund_quantity"] = OrNull(r.RefundQuantity);

  json::object amount;
  amount["total"] = OrNull(r.Total);
  amount["currency"] = "CNY";
  amount["refund"] = OrNull(r.Refund);

  json::object body;
  body["out_trade_no"] = r.TradeNo;
  body["out_refund_no"] = r.Id.value().Hex();
  body["reason"] = r.Reason;
  body["notify_url"] = notify_url;
  body["amount"] = std::move(amount);
  body["goods_detail"] = json::array{std::move(goods)};
  return body;
}

utils::Result<std::string> AnswerText(const wechatpay::Answer& answer, std::string_view key) {
  const auto* v = answer.Response.if_contains(key);
  if (v == nullptr || !v->is_string()) return utils::Fail("the WeChat Pay answer carries no " + std::string(key));
  return std::string(v->as_string());
}

RefundAnswer WechatRefundAnswer(const wechatpay::Answer& answer) {
  RefundAnswer a;
  if (answer.Code >= 400 && answer.Code < 500) {
    a.Report = ledger::RefundReport::kRefused;
  } else if (answer.Code == 0) {
    if (const auto* v = answer.Response.if_contains("status"); v != nullptr && v->is_string()) {
      a.Report = ledger::WechatRefundStatus(v->as_string());
    }
    if (const auto* v = answer.Response.if_contains("refund_id"); v != nullptr && v->is_string()) {
      a.RefundNo = std::string(v->as_string());
    }
  }
  return a;
}

json::object H5SceneInfo(std::string_view payer_ip, std::string_view type) {
  return json::object{{"payer_client_ip", payer_ip}, {"h5_info", json::object{{"type", type}}}};
}

utils::Result<json::value> WechatDeviceResult(const wechatpay::Client& client, WechatWay way,
                                              const wechatpay::Answer& answer, std::string_view app_id,
                                              std::string_view partner_id) {
  if (way == WechatWay::kH5) {
    auto url = AnswerText(answer, "h5_url");
    if (!url) return std::unexpected(url.error());
    return json::value(*url);
  }
  auto prepay_id = AnswerText(answer, "prepay_id");
  if (!prepay_id) return std::unexpected(prepay_id.error());
  auto params = way == WechatWay::kJsapi ? client.JsapiPayParams(app_id, *prepay_id)
                                         : client.AppPayParams(app_id, partner_id, *prepay_id);
  if (!params) return std::unexpected(params.error());
  return json::value(std::move(*params));
}

}  // namespace detail

namespace {

utils::Result<std::shared_ptr<const wechatpay::Client>> Usable(
    const Context& ctx, const std::shared_ptr<const wechatpay::Client>& client) {
  if (!client) return utils::Fail(std::string(kNoSingleWechatClient));
  if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
  return client;
}

// The amount of a payment in yuan as whole fen.
utils::Result<int64_t> TotalFen(const comm::pay::OrderMsg& order) {
  const double amount = order.Amount.value();
  if (!utils::YuanTwoDecimals(amount)) return utils::Fail(std::string(kPriceParseError));
  return utils::YuanToFen(amount);
}

// The members every order of the account starts with, in the provider's order.
json::object DirectOrder(const conf::SingleWechatPayParams& wx, std::string_view app_id,
                         const comm::pay::OrderMsg& order, int64_t total) {
  json::object body;
  body["appid"] = app_id;
  body["mchid"] = wx.MchId;
  body["description"] = order.Name;
  body["out_trade_no"] = OutTradeNo(order);
  body["time_expire"] = TimeExpire();
  body["notify_url"] = wx.NotifyUrl;
  body["amount"] = json::object{{"total", total}, {"currency", "CNY"}};
  return body;
}

}  // namespace

utils::Result<std::string> SingleWechatPay::Pay(const Context&, comm::pay::OrderMsg& order) {
  utils::Println("====================single-wechat二维码获取=====================");
  auto settings = SinglePaySettings(*deps_);
  if (!settings) return std::unexpected(settings.error());
  auto total = TotalFen(order);
  if (!total) return std::unexpected(total.error());
  json::object body = DirectOrder(settings->WechatPay, settings->WechatPay.AppId, order, *total);

  // The order is made under a context of its own, without the caller's deadline.
  auto client = Usable(Context::Background(), deps_->Clients.SingleWechatpayClient);
  if (!client) return std::unexpected(client.error());
  auto answer = (*client)->TransactionNative(std::move(body));
  if (!answer) {
    utils::Println(answer.error().text);
    return std::unexpected(answer.error());
  }
  if (answer->Code != 0) {
    utils::Println("wxRsp:", answer->Error);
    return utils::Fail(WechatRefusalText(answer->Error));
  }
  log::Debugf("wxRsp: %s", DebugForm(*answer));
  return detail::AnswerText(*answer, "code_url");
}

utils::Result<json::value> SingleWechatPay::PayWith(const Context& ctx, WechatWay way, comm::pay::OrderMsg& order,
                                                    const comm::pay::WechatPayer& payer) {
  auto settings = SinglePaySettings(*deps_);
  if (!settings) return std::unexpected(settings.error());
  auto total = TotalFen(order);
  if (!total) return std::unexpected(total.error());
  if (way == WechatWay::kJsapi && payer.OpenId.empty()) return utils::Fail(std::string(kNoPayerOpenId));

  // A mini-program or a mobile app has an app id of its own.
  const std::string app_id = payer.AppId.empty() ? settings->WechatPay.AppId : payer.AppId;
  json::object body = DirectOrder(settings->WechatPay, app_id, order, *total);
  if (way == WechatWay::kJsapi) body["payer"] = json::object{{"openid", payer.OpenId}};
  if (way == WechatWay::kH5) body["scene_info"] = detail::H5SceneInfo(order.Ip, H5SceneType(order.Os).value_or("Wap"));

  auto client = Usable(ctx, deps_->Clients.SingleWechatpayClient);
  if (!client) return std::unexpected(client.error());
  const auto opts = detail::WechatCallOptions(ctx);
  auto answer = way == WechatWay::kJsapi ? (*client)->TransactionJsapi(std::move(body), opts)
                : way == WechatWay::kApp ? (*client)->TransactionApp(std::move(body), opts)
                                         : (*client)->TransactionH5(std::move(body), opts);
  if (!answer) return std::unexpected(answer.error());
  if (answer->Code != 0) return utils::Fail(WechatRefusalText(answer->Error));
  return detail::WechatDeviceResult(**client, way, *answer, app_id, (*client)->MchId());
}

utils::Result<bool> SingleWechatPay::Close(const Context& ctx, comm::pay::OrderMsg& order) {
  const std::string out_trade_no = OutTradeNo(order);
  auto client = Usable(ctx, deps_->Clients.SingleWechatpayClient);
  if (!client) return std::unexpected(client.error());
  auto answer = (*client)->TransactionCloseOrder(out_trade_no, detail::WechatCallOptions(ctx));
  if (!answer) return std::unexpected(answer.error());
  if (answer->Code == 0) return true;
  return utils::Fail(answer->Error);
}

utils::Result<bool> SingleWechatPay::ReFundPay(const Context& ctx, model::ReFund& refund) {
  RefundAnswer unused;
  return ReFundPayAnswered(ctx, refund, unused);
}

utils::Result<bool> SingleWechatPay::ReFundPayAnswered(const Context& ctx, model::ReFund& refund, RefundAnswer& out) {
  auto settings = SinglePaySettings(*deps_);
  if (!settings) return std::unexpected(settings.error());
  json::object body = detail::WechatRefundBody(refund, settings->WechatPay.NotifyUrl);
  auto client = Usable(ctx, deps_->Clients.SingleWechatpayClient);
  if (!client) return std::unexpected(client.error());
  auto answer = (*client)->Refund(std::move(body), detail::WechatCallOptions(ctx));
  if (!answer) return std::unexpected(answer.error());
  out = detail::WechatRefundAnswer(*answer);
  if (answer->Code == 0) return true;
  return utils::Fail(answer->Error);
}

utils::Result<std::string> SingleWechatPay::ReFundQuery(const Context& ctx, model::ReFund& refund) {
  const std::string out_refund_no = refund.Id.value().Hex();
  auto client = Usable(ctx, deps_->Clients.SingleWechatpayClient);
  if (!client) return std::unexpected(client.error());
  auto answer = (*client)->RefundQuery(out_refund_no, {}, detail::WechatCallOptions(ctx));
  if (!answer) return std::unexpected(answer.error());
  if (answer->Code != 0) return utils::Fail(answer->Error);
  return detail::AnswerText(*answer, "status");
}

}  // namespace paysvc::bus
