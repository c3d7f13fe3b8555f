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

utils::Result<std::string> AlipayMethodPay(const Context& ctx, const pay::Deps& deps, const PaymentMethod& method,
                                           int mode, comm::pay::OrderMsg& order) {
  if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
  auto total = TotalYuan(order, mode);
  if (!total) return std::unexpected(total.error());
  const bool single = mode == SINGLE;
  utils::Result<int64_t> fen = utils::YuanToFen(*order.Amount);
  if (!single) {
    auto cut = utils::TruncateFen(*order.Amount);
    fen = cut ? utils::Result<int64_t>(*cut) : std::unexpected(cut.error());
  }
  if (!fen) return std::unexpected(fen.error());
  auto account = AccountOf(deps, ALIPAY, mode, single ? kNoSingleAlipayClient : kNoMultiAlipayClient);
  if (!account) return std::unexpected(account.error());

  pay::Opening o;
  o.Method = std::string(method.Method);
  o.OutTradeNo = OutTradeNo(order);
  o.Description = order.Name;
  o.AmountFen = *fen;
  std::optional<pay::SubMerchant> seller;
  if (!single && (*account)->Built()) {
    if (order.SellerKey.empty()) order.SellerKey = kDefaultSellerKey;
    auto found = FindSubMerchant(ctx, deps, order.SellerKey);
    if (!found) return std::unexpected(found.error());
    seller = std::move(*found);
    o.Seller = &*seller;
  }
  auto opened = (*account)->Open(ctx, o);
  if (!opened) return std::unexpected(opened.error());
  return std::string(opened->Result.as_string());
}

comm::NatsMsgReplyer AlipayMethodReplyer(const PaymentMethod& method, pay::DepsPtr deps) {
  const int mode = method.Mode;
  std::string subject(method.Subject);
  return comm::MakeReplyer<comm::pay::OrderMsg, std::string>(
      std::move(subject), detail::OrderMsgDecoder(),
      [method, mode, deps = std::move(deps)](const comm::Msg& m,
                                             comm::pay::OrderMsg& req) -> utils::Result<std::string> {
        const Context ctx = RequestContext(m);
        if (auto ok = CheckPaymentRequest(ctx, deps.get(), req, ALIPAY, mode); !ok) {
          return std::unexpected(ok.error());
        }
        // Refused before anything is written, with its own reason.
        if (!req.Amount) return AlipayMethodPay(ctx, *deps, method, mode, req);
        // The signed order goes to the payer, who takes it to Alipay: the
        // record comes first here too.
        return detail::CreateRecorded<std::string>(
            deps.get(), [&] { return detail::IntendedPayment(*deps, req, ALIPAY, mode, ""); },
            [&] { return AlipayMethodPay(ctx, *deps, method, mode, req); });
      });
}

}  // namespace paysvc::bus
