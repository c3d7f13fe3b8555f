// WeChat Pay (API v3) as a service provider: partner Native or H5 orders in a
// sub-merchant's name. Requests of no sub-merchant (seller key empty or
// "tavix") are the single-merchant strategy's business.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bus/pay_inf.hpp"
#include "bus/single_wechat_pay.hpp"
#include "conf/app_conf.hpp"

namespace paysvc::bus {

inline constexpr std::string_view kNoMultiWechatClient = "the multi-merchant WeChat Pay client is not available";

// The multi-merchant record of the configured shop.
utils::Result<conf::MultiPayParam> MultiPaySettings(const pay::Deps& deps);

using pay::wechatpay::H5SceneType;

// A payment request without a sub-merchant (no seller key, or "tavix"): the
// single-merchant account serves it, in yuan.
bool NoSubMerchant(const std::string& seller_key);

class MutliWechatPay final : public PayInf {
 public:
  explicit MutliWechatPay(pay::DepsPtr deps) : deps_(std::move(deps)) {}
  utils::Result<std::string> Pay(const Context& ctx, comm::pay::OrderMsg& order) override;
  utils::Result<bool> ReFundPay(const Context& ctx, model::ReFund& refund) override;
  utils::Result<bool> ReFundPayAnswered(const Context& ctx, model::ReFund& refund, RefundAnswer& answer) override;
  utils::Result<std::string> ReFundQuery(const Context& ctx, model::ReFund& refund) override;
  // A partner order made the given way in the sub-merchant's name (amount in
  // fen, as Pay takes it), or the single-merchant one for a request of no
  // sub-merchant; the result as SingleWechatPay::PayWith gives it.
  utils::Result<boost::json::value> PayWith(const Context& ctx, std::string_view method, comm::pay::OrderMsg& order,
                                            const comm::pay::WechatPayer& payer);

 private:
  pay::DepsPtr deps_;
};

std::unique_ptr<PayInf> NewMutliWechatPay(pay::DepsPtr deps);

}  // namespace paysvc::bus
