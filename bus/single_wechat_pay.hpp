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

// The WeChat Pay orders besides the Native QR code, each opened on the
// payer's device with what the payment gives back.
enum class WechatWay {
  kJsapi,  // inside WeChat, a page or a mini-program: the parameters of its payment call
  kApp,    // a mobile app: the parameters of the app SDK
  kH5,     // a phone browser: the h5_url
};

inline constexpr std::string_view kNoPayerOpenId = "a JSAPI payment needs the payer's openId";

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
  utils::Result<bool> ReFundPayAnswered(const Context& ctx, model::ReFund& refund, RefundAnswer& answer) override;
  utils::Result<std::string> ReFundQuery(const Context& ctx, model::ReFund& refund) override;
  // An order made the given way (amount in yuan, as Pay takes it); the
  // result is what the device opens it with: the front end's parameters
  // object, or the h5_url as a JSON string.
  utils::Result<boost::json::value> PayWith(const Context& ctx, WechatWay way, comm::pay::OrderMsg& order,
                                            const comm::pay::WechatPayer& payer);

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
// The refund ledger's reading of a refund answer: its status, or a refusal
// (a 4xx answer); a server error tells nothing.
RefundAnswer WechatRefundAnswer(const pay::wechatpay::Answer& answer);
// "scene_info" of an H5 order: the payer's address and the kind of page.
boost::json::object H5SceneInfo(std::string_view payer_ip, std::string_view type);
// What the device opens an order made the given way with, from the
// provider's answer; app_id and partner_id name the app and the merchant the
// order was made for.
utils::Result<boost::json::value> WechatDeviceResult(const pay::wechatpay::Client& client, WechatWay way,
                                                     const pay::wechatpay::Answer& answer, std::string_view app_id,
                                                     std::string_view partner_id);
// A text member of a verified answer; a missing one is the provider's fault
// and must not pass for an empty success.
utils::Result<std::string> AnswerText(const pay::wechatpay::Answer& answer, std::string_view key);
}  // namespace detail

}  // namespace paysvc::bus
