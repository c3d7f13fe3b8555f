#include "bus/single_wechat_pay.hpp"

#include <ctime>

#include "bus/debug_form.hpp"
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

}  // namespace detail

namespace {

utils::Result<std::shared_ptr<const wechatpay::Client>> Usable(
    const Context& ctx, const std::shared_ptr<const wechatpay::Client>& client) {
  if (!client) return utils::Fail(std::string(kNoSingleWechatClient));
  if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
  return client;
}

}  // namespace

utils::Result<std::string> SingleWechatPay::Pay(const Context&, comm::pay::OrderMsg& order) {
  utils::Println("====================single-wechat二维码获取=====================");
  const std::string out_trade_no = OutTradeNo(order);
  auto settings = SinglePaySettings(*deps_);
  if (!settings) return std::unexpected(settings.error());
  const double amount = order.Amount.value();
  if (!utils::YuanTwoDecimals(amount)) return utils::Fail(std::string(kPriceParseError));
  auto total = utils::YuanToFen(amount);
  if (!total) return std::unexpected(total.error());

  json::object body;
  body["appid"] = settings->WechatPay.AppId;
  body["mchid"] = settings->WechatPay.MchId;
  body["description"] = order.Name;
  body["out_trade_no"] = out_trade_no;
  body["time_expire"] = TimeExpire();
  body["notify_url"] = settings->WechatPay.NotifyUrl;
  body["amount"] = json::object{{"total", *total}, {"currency", "CNY"}};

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
  auto settings = SinglePaySettings(*deps_);
  if (!settings) return std::unexpected(settings.error());
  json::object body = detail::WechatRefundBody(refund, settings->WechatPay.NotifyUrl);
  auto client = Usable(ctx, deps_->Clients.SingleWechatpayClient);
  if (!client) return std::unexpected(client.error());
  auto answer = (*client)->Refund(std::move(body), detail::WechatCallOptions(ctx));
  if (!answer) return std::unexpected(answer.error());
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
