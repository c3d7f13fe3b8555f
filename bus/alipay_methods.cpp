#include "bus/alipay_methods.hpp"

#include "bus/console_format.hpp"
#include "bus/multi_ali_pay.hpp"
#include "bus/payment_rules.hpp"
#include "bus/single_ali_pay.hpp"
#include "bus/single_pay.hpp"

namespace paysvc::bus {

namespace alipay = pay::alipay;

namespace {

utils::Result<double> TotalYuan(const comm::pay::OrderMsg& order, int mode) {
  if (!order.Amount) return utils::Fail("the order has no amount");
  return AlipayTotalYuan(*order.Amount, mode);
}

}  // namespace

utils::Result<std::string> AlipayMethodPay(const Context& ctx, const pay::Deps& deps, const AlipayMethod& method,
                                           int mode, comm::pay::OrderMsg& order) {
  if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
  auto total = TotalYuan(order, mode);
  if (!total) return std::unexpected(total.error());
  const bool single = mode == SINGLE;
  const auto client = single ? deps.Clients.SingleAlipayClient : deps.Clients.MultiAlipayClient;
  if (!client) return utils::Fail(std::string(single ? kNoSingleAlipayClient : kNoMultiAlipayClient));
  if (method.Browser && client->ReturnUrl().empty()) {
    return utils::Fail(std::string(single ? "the single" : "the multi") +
                       "-merchant Alipay account has no ReturnUrl: a web payment needs the page the payer returns to");
  }

  alipay::BodyMap bm;
  bm.Set("subject", order.Name)
      .Set("out_trade_no", OutTradeNo(order))
      .Set("total_amount", *total)
      .Set("product_code", method.ProductCode)
      .Set("timeout_express", "10m");
  alipay::CallOptions call;
  if (!single) {
    if (order.SellerKey.empty()) order.SellerKey = kDefaultSellerKey;
    auto seller = FindMultiSeller(ctx, deps, order.SellerKey);
    if (!seller) return std::unexpected(seller.error());
    if (!*seller) return utils::Fail(SellerNotConnected(order.SellerKey));
    bm.Set("seller_id", (*seller)->AlipaySellerId);
    // The token belongs to this request only; the shared client never holds it.
    call.app_auth_token = (*seller)->AlipayAuthToken;
  }
  return method.Browser ? client->PageExecute(method.Method, bm, call) : client->SdkExecute(method.Method, bm, call);
}

comm::NatsMsgReplyer AlipayMethodReplyer(const AlipayMethod& method, int mode, pay::DepsPtr deps) {
  std::string subject(mode == SINGLE ? method.SingleSubject : method.MultiSubject);
  ConsoleFormat(subject);
  return comm::MakeReplyer<comm::pay::OrderMsg, std::string>(
      std::move(subject), detail::OrderMsgDecoder(),
      [method, mode, deps = std::move(deps)](const comm::Msg&,
                                             comm::pay::OrderMsg& req) -> utils::Result<std::string> {
        if (auto ok = CheckPaymentRequest(Context::Background(), deps.get(), req, ALIPAY, mode); !ok) {
          return std::unexpected(ok.error());
        }
        auto signed_request = AlipayMethodPay(Context::Background(), *deps, method, mode, req);
        if (signed_request) RecordCreated(*deps, detail::CreatedPayment(req, ALIPAY, mode));
        return signed_request;
      });
}

std::vector<comm::NatsMsgReplyer> AlipayMethodReplyers(const pay::DepsPtr& deps) {
  std::vector<comm::NatsMsgReplyer> out;
  for (int mode : {SINGLE, MULTI}) {
    for (const auto& m : kAlipayMethods) out.push_back(AlipayMethodReplyer(m, mode, deps));
  }
  return out;
}

}  // namespace paysvc::bus
