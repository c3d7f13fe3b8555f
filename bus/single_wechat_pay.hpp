// WeChat Pay (API v3) as an ordinary merchant: a payment is a Native order
// whose code URL the caller turns into a QR code.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "bus/pay_inf.hpp"
#include "conf/app_conf.hpp"
#include <functional>

#include "pay/wechatpay/account.hpp"
#include "pay/wechatpay/client.hpp"

namespace paysvc::bus {

inline constexpr std::string_view kNoSingleWechatClient = "the single-merchant WeChat Pay client is not available";

using pay::wechatpay::kNoPayerOpenId;

using pay::wechatpay::TimeExpire;

// The single-merchant record of the configured shop.
utils::Result<conf::SinglePayParams> SinglePaySettings(const pay::Deps& deps);

// The error text of a refused payment: the "message" of a body that is a
// JSON object of texts only, else the whole body.
std::string WechatRefusalText(std::string_view body);

class SingleWechatPay final : public PayInf {
 public:
  explicit SingleWechatPay(pay::DepsPtr deps) : deps_(std::move(deps)) {}
  utils::Result<std::string> Pay(const Context& ctx, comm::pay::OrderMsg& order) override;
  utils::Result<bool> ReFundPay(const Context& ctx, model::ReFund& refund) override;
  utils::Result<bool> ReFundPayAnswered(const Context& ctx, model::ReFund& refund, RefundAnswer& answer) override;
  utils::Result<std::string> ReFundQuery(const Context& ctx, model::ReFund& refund) override;
  // An order made by the account's method ("jsapi", "app", "h5"; amount in
  // yuan, as Pay takes it); the result is what the device opens it with: the
  // front end's parameters object, or the h5_url as a JSON string.
  utils::Result<boost::json::value> PayWith(const Context& ctx, std::string_view method, comm::pay::OrderMsg& order,
                                            const comm::pay::WechatPayer& payer);

 private:
  pay::DepsPtr deps_;
};

std::unique_ptr<PayInf> NewSingleWechatPay(pay::DepsPtr deps);

namespace detail {
// The opening of order by account (its settings checked), amount in fen;
// Method and the payer's ids left to the caller.
utils::Result<pay::Opening> WechatOpening(const pay::Provider& account, const comm::pay::OrderMsg& order,
                                          int64_t total);
// A refund through account, telling the refund ledger what came of it; show
// hears of the body before it is sent.
utils::Result<bool> WechatRefund(const Context& ctx, const pay::Provider& account, const model::ReFund& refund,
                                 std::function<void(const boost::json::object&)> show, RefundAnswer& out);
// The provider's status text of a refund.
utils::Result<std::string> WechatRefundStatus(const Context& ctx, const pay::Provider& account,
                                              const model::ReFund& refund);
}  // namespace detail

}  // namespace paysvc::bus
