#include "bus/refund_payment.hpp"

#include "bus/multi_ali_pay.hpp"
#include "bus/pay_mod.hpp"
#include "bus/single_pay.hpp"
#include "utils/object_id.hpp"

namespace paysvc::bus {

utils::Result<bool> RefundInFull(const pay::DepsPtr& deps, std::string_view out_trade_no, std::string_view refund_id,
                                 std::string_view reason) {
  auto id = utils::ObjectId::FromHex(refund_id);
  if (!id) return utils::Fail("the refund id " + std::string(refund_id) + " is not 24 hex digits");
  auto found = pay::LedgerOf(*deps).Find(out_trade_no);
  if (!found) return std::unexpected(found.error());
  if (!*found || !(*found)->Amount || !(*found)->PayMode) {
    return utils::Fail("the ledger holds no payment " + std::string(out_trade_no) + " with its amount");
  }
  const model::Payment& p = **found;
  const int32_t mode = p.Mode.value_or(SINGLE);
  auto strategy = PayMod(deps, *p.PayMode, mode);
  if (!strategy) return utils::Fail("no payment strategy for the payment " + p.Id);
  model::ReFund req;
  req.Id = *id;
  req.TradeNo = p.Id;
  req.SellerKey = p.SellerKey;
  req.Reason = std::string(reason);
  req.Refund = static_cast<int32_t>(*p.Amount);
  req.Total = static_cast<int32_t>(*p.Amount);
  req.PayMode = *p.PayMode;
  // WeChat Pay's refund names one line of goods: the order, whole.
  auto order = utils::ObjectId::FromHex(p.OrderId);
  req.ProductId = order ? *order : *id;
  req.ProductName = req.Reason;
  req.ProductPrice = req.Refund;
  req.RefundAmount = req.Refund;
  req.RefundQuantity = 1;
  return detail::RecordedRefund(deps.get(), mode, *strategy, req);
}

}  // namespace paysvc::bus
