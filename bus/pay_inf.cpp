#include "bus/pay_inf.hpp"

namespace paysvc::bus {

utils::Result<const pay::Provider*> AccountOf(const pay::Deps& deps, int32_t pay_mode, int32_t mode,
                                              std::string_view absent) {
  const pay::Provider* p = deps.Clients.Find(pay_mode, mode);
  if (p == nullptr) return utils::Fail(std::string(absent));
  return p;
}

pay::RefundRequest RefundRequestOf(const model::ReFund& r) {
  pay::RefundRequest out;
  out.Id = r.Id.value().Hex();
  out.OutTradeNo = r.TradeNo;
  out.Reason = r.Reason;
  out.AmountFen = r.Refund;
  out.TotalFen = r.Total;
  if (r.ProductId) out.Goods.Id = r.ProductId->Hex();
  out.Goods.Name = r.ProductName;
  out.Goods.UnitPrice = r.ProductPrice;
  out.Goods.RefundAmount = r.RefundAmount;
  out.Goods.Quantity = r.RefundQuantity;
  return out;
}

ledger::RefundReport RefundFailure(const utils::Error& e) {
  if (e.refusal && e.refusal->kind != utils::Refusal::Kind::kUnavailable) return ledger::RefundReport::kRefused;
  return ledger::RefundReport::kUnknown;
}

}  // namespace paysvc::bus
