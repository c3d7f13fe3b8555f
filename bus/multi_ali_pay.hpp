// Alipay as a service provider: a payment is a pre-created trade in the name
// of a sub-merchant found in "multi-sellers" by the request's seller key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bus/pay_inf.hpp"

namespace paysvc::bus {

using pay::kDefaultSellerKey;
inline constexpr std::string_view kMultiSellersCollection = "multi-sellers";
inline constexpr std::string_view kNoMultiAlipayClient = "the multi-merchant Alipay client is not available";

// "当前商户 <key> 支付模块没接入": the seller key names no sub-merchant.
std::string SellerNotConnected(std::string_view seller_key);

// A sub-merchant's amount: fen cut toward zero to whole fen, then yuan with
// two decimals (199.9 -> 1.99).
utils::Result<double> MultiAlipayYuan(double amount_fen);

// The sub-merchant whose "key" equals seller_key; none when no document matches.
utils::Result<std::optional<model::MultiSeller>> FindMultiSeller(const Context& ctx, const pay::Deps& deps,
                                                                 const std::string& seller_key);

// The sub-merchant of seller_key as the provider accounts take it;
// SellerNotConnected when no document matches.
pay::SubMerchant SubMerchantOf(const model::MultiSeller& s);
utils::Result<pay::SubMerchant> FindSubMerchant(const Context& ctx, const pay::Deps& deps, const std::string& seller_key);

// The sub-merchant key of a request about a trade: its own, else the one the
// ledger's payment of out_trade_no was made for, else "tavix".
std::string TradeSellerKey(const pay::Deps& deps, const std::string& key, const std::string& out_trade_no);

class MutliAliPay final : public PayInf {
 public:
  explicit MutliAliPay(pay::DepsPtr deps) : deps_(std::move(deps)) {}
  utils::Result<std::string> Pay(const Context& ctx, comm::pay::OrderMsg& order) override;
  utils::Result<bool> ReFundPay(const Context& ctx, model::ReFund& refund) override;
  utils::Result<bool> ReFundPayAnswered(const Context& ctx, model::ReFund& refund, RefundAnswer& answer) override;
  utils::Result<std::string> ReFundQuery(const Context& ctx, model::ReFund& refund) override;

 private:
  pay::DepsPtr deps_;
};

std::unique_ptr<PayInf> NewMutliAliPay(pay::DepsPtr deps);

}  // namespace paysvc::bus
