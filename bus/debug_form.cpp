#include "bus/debug_form.hpp"

#include "utils/json.hpp"
#include "utils/printer.hpp"
#include "utils/time.hpp"

namespace paysvc::bus {
namespace {

std::string Quoted(std::string_view s) { return utils::Sprintf("%q", s); }

template <class T>
std::string OrNil(const std::optional<T>& v) {
  return v ? utils::Sprintf("%v", *v) : std::string("<nil>");
}

std::string Json(const boost::json::object& o) {
  utils::JsonWriter w(false);
  w.Value(boost::json::value(o));
  return w.Take();
}

}  // namespace

std::string DebugForm(const comm::pay::OrderMsg& o) {
  return "pay.OrderMsg{Id:" + Quoted(o.Id.Hex()) + ", Name:" + Quoted(o.Name) + ", Amount:" + OrNil(o.Amount) +
         ", PayMod:" + OrNil(o.PayMod) + ", ExpireTime:" + Quoted(utils::FormatRfc3339(o.ExpireTime)) +
         ", Project:" + Quoted(o.Project) + ", Os:" + Quoted(o.Os) + ", Ip:" + Quoted(o.Ip) +
         ", SellerKey:" + Quoted(o.SellerKey) + ", SubId:" + Quoted(o.SubId) + "}";
}

std::string DebugForm(const model::MultiSeller& s) {
  return "model.MultiSeller{Id:" + Quoted(s.Id) + ", Key:" + Quoted(s.Key) +
         ", WechatSellerId:" + Quoted(s.WechatSellerId) + ", AlipaySellerId:" + Quoted(s.AlipaySellerId) + "}";
}

std::string DebugForm(const pay::alipay::TradePrecreateResponse& r) {
  return "alipay.TradePrecreateResponse{Code:" + Quoted(r.Code) + ", Msg:" + Quoted(r.Msg) +
         ", SubCode:" + Quoted(r.SubCode) + ", SubMsg:" + Quoted(r.SubMsg) + ", OutTradeNo:" + Quoted(r.OutTradeNo) +
         ", QrCode:" + Quoted(r.QrCode) + "}";
}

std::string DebugForm(const pay::wechatpay::Answer& a) {
  return "wechatpay.Answer{Code:" + std::to_string(a.Code) + ", Error:" + Quoted(a.Error) +
         ", Response:" + Json(a.Response) + ", RequestId:" + Quoted(a.RequestId) + "}";
}

std::string DebugForm(std::string_view type_name, const boost::json::object& body) {
  std::string json = Json(body);
  // The members between the braces of the JSON object.
  return std::string(type_name) + "{" + json.substr(1, json.size() - 2) + "}";
}

}  // namespace paysvc::bus
