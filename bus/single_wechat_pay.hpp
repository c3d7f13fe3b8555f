// WeChat Pay (API v3) as an ordinary merchant: a payment is a Native order
// whose code URL the caller turns into a QR code.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "bus/pay_inf.hpp"
#include "conf/app_conf.hpp"
#include "pay/wechatpay/client.hpp"

namespace paysvc::bus {

inline constexpr std::string_view kNoSingleWechatClient = "the single-merchant WeChat Pay client is not available";

// "time_expire": ten minutes after now, whole seconds, RFC 3339 with the
// local offset at that moment ("Z" when it is zero).
std::string TimeExpire(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The single-merchant record of the configured shop.
utils::Result<conf::SinglePayParams> SinglePaySettings(const pay::Deps& deps);

// The error text of a refused payment: the "message" of a body that is a
// JSON object of texts only, else the whole body.
std::string WechatRefusalText(std::string_view body);

class SingleWechatPay final : public PayInf {
 public:
  explicit SingleWechatPay(pay::DepsPtr deps) : deps_(std::move(deps)) {}
  utils::Result<bool> Close(const Context& ctx, comm::pay::OrderMsg& order) override;
  utils::Result<std::string> Pay(const Context& ctx, comm::pay::OrderMsg& order) override;
  utils::Result<bool> ReFundPay(const Context& ctx, model::ReFund& refund) override;
  utils::Result<std::string> ReFundQuery(const Context& ctx, model::ReFund& refund) override;

 private:
  pay::DepsPtr deps_;
};

std::unique_ptr<PayInf> NewSingleWechatPay(pay::DepsPtr deps);

namespace detail {
// The call's options from the context: its remaining time as the time-out.
pay::wechatpay::CallOptions WechatCallOptions(const Context& ctx);
// The refund body shared with the multi-merchant strategy, members in the
// provider's documented order; numbers the request lacks are null.
boost::json::object WechatRefundBody(const model::ReFund& refund, std::string_view notify_url);
// A text member of a verified answer; a missing one is the provider's fault
// and must not pass for an empty success.
utils::Result<std::string> AnswerText(const pay::wechatpay::Answer& answer, std::string_view key);
}  // namespace detail

}  // namespace paysvc::bus
