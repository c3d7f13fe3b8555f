// The debug form of the records the strategies print to the console: the
// type's name and every field by name. A sub-merchant's app auth token is a
// credential and never part of it.
#pragma once

#include <boost/json.hpp>

#include <string>
#include <string_view>

#include "comm/pay/records.hpp"
#include "db/model/records.hpp"
#include "pay/alipay/client.hpp"
#include "pay/wechatpay/client.hpp"

namespace paysvc::bus {

// pay.OrderMsg{Id:"…", Name:"…", Amount:19.9, PayMod:0, ExpireTime:"…", Project:"…", Os:"…", Ip:"…", SellerKey:"…", SubId:"…"}
std::string DebugForm(const comm::pay::OrderMsg& order);
// model.MultiSeller{Id:"…", Key:"…", WechatSellerId:"…", AlipaySellerId:"…"}: no AlipayAuthToken.
std::string DebugForm(const model::MultiSeller& seller);
// alipay.TradePrecreateResponse{Code:"…", Msg:"…", SubCode:"…", SubMsg:"…", OutTradeNo:"…", QrCode:"…"}
std::string DebugForm(const pay::alipay::TradePrecreateResponse& rsp);
// wechatpay.Answer{Code:0, Error:"", Response:{…}, RequestId:"…"}
std::string DebugForm(const pay::wechatpay::Answer& answer);
// type_name{…the JSON members…}
std::string DebugForm(std::string_view type_name, const boost::json::object& body);

}  // namespace paysvc::bus
