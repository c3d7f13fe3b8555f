#include "bus/single_wechat_pay.hpp"

#include "bus/debug_form.hpp"
#include "bus/multi_wechat_pay.hpp"
#include "bus/single_ali_pay.hpp"
#include "log/logger.hpp"
#include "utils/json.hpp"
#include "utils/money.hpp"
#include "utils/printer.hpp"
#include "pay/wechatpay/refusal.hpp"

namespace paysvc::bus {

namespace json = boost::json;
namespace wechatpay = pay::wechatpay;

utils::Result<conf::SinglePayParams> SinglePaySettings(const pay::Deps& deps) {
  const auto& cfg = deps.Conf;
  if (!cfg) return utils::Fail("the application configuration is not loaded");
  auto p = conf::GetSinglePayConfig(*cfg);
  if (!p) return utils::Fail("no single-merchant payment settings for the shop " + cfg->ShopName);
  return *p;
}

std::string WechatRefusalText(std::string_view body) { return wechatpay::RefusalText(body); }

std::unique_ptr<PayInf> NewSingleWechatPay(pay::DepsPtr deps) {
  return std::make_unique<SingleWechatPay>(std::move(deps));
}

namespace {

// The amount of a payment in yuan as whole fen.
utils::Result<int64_t> TotalFen(const comm::pay::OrderMsg& order) {
  const double amount = order.Amount.value();
  if (!utils::YuanTwoDecimals(amount)) return utils::Fail(std::string(kPriceParseError));
  return utils::YuanToFen(amount);
}

utils::Result<const pay::Provider*> Direct(const pay::Deps& deps) {
  return AccountOf(deps, WECHATPAY, SINGLE, kNoSingleWechatClient);
}

}  // namespace

namespace detail {

utils::Result<pay::Opening> WechatOpening(const pay::Provider& account, const comm::pay::OrderMsg& order,
                                          int64_t total) {
  if (auto ok = account.HasSettings(); !ok) return std::unexpected(ok.error());
  pay::Opening o;
  o.OutTradeNo = OutTradeNo(order);
  o.Description = order.Name;
  o.AmountFen = total;
  o.PayerIp = order.Ip;
  o.PayerOs = order.Os;
  return o;
}

}  // namespace detail

utils::Result<std::string> SingleWechatPay::Pay(const Context& ctx, comm::pay::OrderMsg& order) {
  utils::Println("====================single-wechat二维码获取=====================");
  auto account = Direct(*deps_);
  if (!account) return std::unexpected(account.error());
  if (auto ok = (*account)->HasSettings(); !ok) return std::unexpected(ok.error());
  auto total = TotalFen(order);
  if (!total) return std::unexpected(total.error());
  auto o = detail::WechatOpening(**account, order, *total);
  if (!o) return std::unexpected(o.error());
  o->Method = "native";
  auto opened = (*account)->Open(ctx, *o);
  if (!opened) {
    const utils::Error& e = opened.error();
    if (!e.refusal) {
      utils::Println(e.text);
      return std::unexpected(e);
    }
    utils::Println("wxRsp:", e.text);
    return utils::Fail(e.refusal->message);
  }
  log::Debugf("wxRsp: %s", opened->Trace);
  return std::string(opened->Result.as_string());
}

utils::Result<json::value> SingleWechatPay::PayWith(const Context& ctx, std::string_view method, comm::pay::OrderMsg& order,
                                                    const comm::pay::WechatPayer& payer) {
  auto account = Direct(*deps_);
  if (!account) return std::unexpected(account.error());
  if (auto ok = (*account)->HasSettings(); !ok) return std::unexpected(ok.error());
  auto total = TotalFen(order);
  if (!total) return std::unexpected(total.error());
  if (method == "jsapi" && payer.OpenId.empty()) return utils::Fail(std::string(kNoPayerOpenId));
  auto o = detail::WechatOpening(**account, order, *total);
  if (!o) return std::unexpected(o.error());
  o->Method = std::string(method);
  o->PayerOpenId = payer.OpenId;
  o->PayerAppId = payer.AppId;
  auto opened = (*account)->Open(ctx, *o);
  if (!opened) {
    if (opened.error().refusal) return utils::Fail(opened.error().refusal->message);
    return std::unexpected(opened.error());
  }
  return std::move(opened->Result);
}

utils::Result<bool> SingleWechatPay::ReFundPay(const Context& ctx, model::ReFund& refund) {
  RefundAnswer unused;
  return ReFundPayAnswered(ctx, refund, unused);
}

utils::Result<bool> SingleWechatPay::ReFundPayAnswered(const Context& ctx, model::ReFund& refund, RefundAnswer& out) {
  auto account = Direct(*deps_);
  if (!account) return std::unexpected(account.error());
  return detail::WechatRefund(ctx, **account, refund, nullptr, out);
}

utils::Result<std::string> SingleWechatPay::ReFundQuery(const Context& ctx, model::ReFund& refund) {
  auto account = Direct(*deps_);
  if (!account) return std::unexpected(account.error());
  return detail::WechatRefundStatus(ctx, **account, refund);
}

namespace detail {

utils::Result<bool> WechatRefund(const Context& ctx, const pay::Provider& account, const model::ReFund& refund,
                                 std::function<void(const boost::json::object&)> show, RefundAnswer& out) {
  pay::RefundRequest r = RefundRequestOf(refund);
  r.ShowBody = std::move(show);
  auto done = account.Refund(ctx, r);
  if (!done) {
    if (done.error().refusal) out.Report = RefundFailure(done.error());
    return std::unexpected(done.error());
  }
  out = *done;
  return true;
}

utils::Result<std::string> WechatRefundStatus(const Context& ctx, const pay::Provider& account,
                                              const model::ReFund& refund) {
  auto queried = account.RefundQuery(ctx, RefundRequestOf(refund));
  if (!queried) return std::unexpected(queried.error());
  if (!queried->Status) return utils::Fail("the WeChat Pay answer carries no status");
  return *queried->Status;
}

}  // namespace detail

}  // namespace paysvc::bus
