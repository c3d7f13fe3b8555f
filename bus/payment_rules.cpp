/*
 * Decides whether a payment request may go ahead, and returns an error text for the first rule it
 * breaks. CheckPaymentRequest runs the steps in order: project, order id, amount, then the
 * sub-merchant's credentials where one is involved. The amount helpers also convert, since the
 * unit of the incoming number depends on provider and mode. The code keeps no state of its own,
 * and the seller look-up comes last, so a malformed request never costs one.
 */
#include "bus/payment_rules.hpp"

#include <cmath>

#include "bus/multi_ali_pay.hpp"
#include "bus/multi_wechat_pay.hpp"
#include "bus/single_ali_pay.hpp"
#include "utils/json.hpp"
#include "utils/money.hpp"

namespace paysvc::bus {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale; a byte of a multi-byte UTF-8
// character matches none of them.
bool ProjectChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
}

// Takes a double so that an amount refused before its conversion to an integer can still be
// printed.
utils::Error WechatOutOfRange(double fen) {
  return utils::Error{"amount.total " + utils::FormatJsonNumber(fen) + " is outside WeChat Pay's range of 1 to " +
                      std::to_string(kWechatMaxFen) + " fen"};
}

// The sub-merchant the account of (provider, MULTI) would pay for must hold
// that provider's credentials: without them the order would be made in the
// platform's own name, and the platform would take the sub-merchant's money.
utils::Result<void> CheckSubMerchant(const Context& ctx, const pay::Deps& deps, const std::string& seller_key,
                                     int provider) {
  auto seller = FindMultiSeller(ctx, deps, seller_key);
  // Two different failures: the look-up itself went wrong, or it worked and found no such seller.
  if (!seller) return std::unexpected(seller.error());
  if (!*seller) return utils::Fail(SellerNotConnected(seller_key));
  if (provider == ALIPAY && ((*seller)->AlipaySellerId.empty() || (*seller)->AlipayAuthToken.empty())) {
    return utils::Fail("the sub-merchant " + seller_key +
                       " has no Alipay seller id and app auth token: no Alipay payment can be made for it");
  }
  if (provider == WECHATPAY && (*seller)->WechatSellerId.empty()) {
    return utils::Fail("the sub-merchant " + seller_key +
                       " has no WeChat Pay sub-merchant id: no WeChat Pay payment can be made for it");
  }
  return utils::Ok();
}

}  // namespace

// The underscore is looked for in the whole name first, so "a_b!" gets the first message and "a!b"
// the second.
utils::Result<void> CheckPaymentProject(std::string_view project) {
  // The wording the Alipay device methods have always used for these two.
  if (project.empty() || project.find('_') != std::string_view::npos) {
    return utils::Fail("project \"" + std::string(project) +
                       "\" cannot name a payment: it must be set and hold no underscore");
  }
  for (char ch : project) {
    if (!ProjectChar(ch)) {
      return utils::Fail("project \"" + std::string(project) +
                         "\" cannot name a payment: it may hold letters, digits and '-' only");
    }
  }
  return utils::Ok();
}

utils::Result<double> AlipayTotalYuan(double amount, int mode) {
  utils::Result<double> total = mode == SINGLE ? utils::YuanTwoDecimals(amount) : MultiAlipayYuan(amount);
  // SINGLE replaces the helper's error with the fixed price text; MULTI passes its own on.
  if (!total) return utils::Fail(mode == SINGLE ? std::string(kPriceParseError) : total.error().text);
  // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
  // refused too.
  if (!(*total >= kAlipayMinYuan && *total <= kAlipayMaxYuan)) {
    return utils::Fail("total_amount " + utils::FormatJsonNumber(*total) + " is outside Alipay's range of 0.01 to " +
                       "100000000 yuan");
  }
  return total;
}

utils::Result<int64_t> WechatTotalFen(double amount, bool sub_merchant) {
  if (sub_merchant) {
    // Comes before the whole-number test, which infinity would pass and NaN would fail with a
    // misleading message.
    if (!std::isfinite(amount)) return utils::Fail("amount is not a finite number");
    // Sent as it is: the ledger would keep the cut value and the provider
    // refuses a fraction, so it is refused here, before either.
    if (std::trunc(amount) != amount) {
      return utils::Fail("amount " + utils::FormatJsonNumber(amount) +
                         " is not a whole number of fen: WeChat Pay takes whole fen");
    }
    // Tested while still a double: casting a value that int64_t cannot hold is undefined
    // behaviour.
    if (!(amount >= static_cast<double>(kWechatMinFen) && amount <= static_cast<double>(kWechatMaxFen))) {
      return std::unexpected(WechatOutOfRange(amount));
    }
    return static_cast<int64_t>(amount);
  }
  // Only success or failure matters here; the fen are computed from the original amount below.
  if (!utils::YuanTwoDecimals(amount)) return utils::Fail(std::string(kPriceParseError));
  auto fen = utils::YuanToFen(amount);
  if (!fen) return std::unexpected(fen.error());
  if (*fen < kWechatMinFen || *fen > kWechatMaxFen) return std::unexpected(WechatOutOfRange(static_cast<double>(*fen)));
  return fen;
}

utils::Result<void> CheckPaymentRequest(const Context& ctx, const pay::Deps* deps, const comm::pay::OrderMsg& order,
                                        int provider, int mode) {
  // Returns before the project and id are looked at; the dereferences of Amount below rely on it.
  if (!order.Amount) return utils::Ok();
  if (auto ok = CheckPaymentProject(order.Project); !ok) return ok;
  // A missing or empty "_id" reads as the all-zero id; a malformed one never
  // reaches a handler.
  if (order.Id.IsZero()) return utils::Fail("the order has no _id: it must be 24 hexadecimal digits");

  // Settles both the unit and the look-up: an Amount of 150 means 150 fen with a sub-merchant, but
  // 150 yuan, or 15000 fen, without one.
  const bool wechat_sub_merchant = provider == WECHATPAY && mode == MULTI && !NoSubMerchant(order.SellerKey);
  if (provider == ALIPAY) {
    if (auto total = AlipayTotalYuan(*order.Amount, mode); !total) return std::unexpected(total.error());
  } else {
    if (auto total = WechatTotalFen(*order.Amount, wechat_sub_merchant); !total) return std::unexpected(total.error());
  }

  if (deps == nullptr) return utils::Ok();
  if (provider == ALIPAY && mode == MULTI) {
    return CheckSubMerchant(ctx, *deps, order.SellerKey.empty() ? std::string(kDefaultSellerKey) : order.SellerKey,
                            ALIPAY);
  }
  if (wechat_sub_merchant) return CheckSubMerchant(ctx, *deps, order.SellerKey, WECHATPAY);
  return utils::Ok();
}

}  // namespace paysvc::bus
