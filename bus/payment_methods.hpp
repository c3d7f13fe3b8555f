// The payment methods the bus serves, one row each: the subject, the
// account that serves it (provider and merchant mode), the account's method,
// the unit the request states its amount in and the shape of what the payer's
// device gets back. A new method is a row here and its line in the registry
// (bus/nats.cpp); a method the accounts do not know yet is taught to the
// provider's account in pay/.
#pragma once

#include <cstdint>
#include <string_view>

#include "comm/nats_bus.hpp"
#include "app/deps.hpp"
#include "pay/mode.hpp"

namespace paysvc::bus {

enum class AmountUnit {
  kYuan,  // the single-merchant accounts'
  kFen,   // a sub-merchant's (a WeChat Pay request of no sub-merchant is the direct account's, in yuan)
};

enum class ResultShape {
  kText,    // a JSON string: a QR-code content, a URL or an order string
  kDevice,  // the JSON the payer's device opens the payment with (or an H5 URL)
};

// The provider a request's payMode names.
inline constexpr int32_t kPayModeOfRequest = -1;

struct PaymentMethod {
  std::string_view Subject;
  int32_t Provider;         // pay::ALIPAY, pay::WECHATPAY or kPayModeOfRequest
  int32_t Mode;             // pay::SINGLE or pay::MULTI
  std::string_view Method;  // the account's: "qr" (its QR payment), "alipay.trade.app.pay", "jsapi", ...
  AmountUnit Unit;
  ResultShape Shape;
};

using enum AmountUnit;
using enum ResultShape;
using pay::ALIPAY;
using pay::MULTI;
using pay::SINGLE;
using pay::WECHATPAY;

// clang-format off
inline constexpr PaymentMethod kMultiQr          {"comm.pay.multiPay.createqr",    kPayModeOfRequest, MULTI,  "qr",                    kFen,  kText};
inline constexpr PaymentMethod kSingleQr         {"pay.single.crateQr",            kPayModeOfRequest, SINGLE, "qr",                    kYuan, kText};
inline constexpr PaymentMethod kAlipayApp        {"pay.single.alipayApp",          ALIPAY,    SINGLE, "alipay.trade.app.pay",  kYuan, kText};
inline constexpr PaymentMethod kAlipayWap        {"pay.single.alipayWap",          ALIPAY,    SINGLE, "alipay.trade.wap.pay",  kYuan, kText};
inline constexpr PaymentMethod kAlipayPage       {"pay.single.alipayPage",         ALIPAY,    SINGLE, "alipay.trade.page.pay", kYuan, kText};
inline constexpr PaymentMethod kMultiAlipayApp   {"comm.pay.multiPay.alipayApp",   ALIPAY,    MULTI,  "alipay.trade.app.pay",  kFen,  kText};
inline constexpr PaymentMethod kMultiAlipayWap   {"comm.pay.multiPay.alipayWap",   ALIPAY,    MULTI,  "alipay.trade.wap.pay",  kFen,  kText};
inline constexpr PaymentMethod kMultiAlipayPage  {"comm.pay.multiPay.alipayPage",  ALIPAY,    MULTI,  "alipay.trade.page.pay", kFen,  kText};
inline constexpr PaymentMethod kWechatJsapi      {"pay.single.wechatJsapi",        WECHATPAY, SINGLE, "jsapi",                 kYuan, kDevice};
inline constexpr PaymentMethod kMultiWechatJsapi {"comm.pay.multiPay.wechatJsapi", WECHATPAY, MULTI,  "jsapi",                 kFen,  kDevice};
inline constexpr PaymentMethod kWechatApp        {"pay.single.wechatApp",          WECHATPAY, SINGLE, "app",                   kYuan, kDevice};
inline constexpr PaymentMethod kMultiWechatApp   {"comm.pay.multiPay.wechatApp",   WECHATPAY, MULTI,  "app",                   kFen,  kDevice};
inline constexpr PaymentMethod kWechatH5         {"pay.single.wechatH5",           WECHATPAY, SINGLE, "h5",                    kYuan, kDevice};
// clang-format on

// The bus service of a row (prints its banner): a QR payment by the request's
// provider, or the row's provider's method; each payment made is recorded in
// the ledger of deps.
comm::NatsMsgReplyer MethodReplyer(const PaymentMethod& method, const pay::DepsPtr& deps);

}  // namespace paysvc::bus
