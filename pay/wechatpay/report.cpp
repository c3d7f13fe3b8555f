#include "pay/wechatpay/report.hpp"

#include "utils/json.hpp"

namespace paysvc::pay::wechatpay {

ledger::Report TradeStateReport(std::string_view trade_state) {
  if (trade_state == "SUCCESS" || trade_state == "REFUND") return ledger::Report::kPaid;
  if (trade_state == "CLOSED" || trade_state == "REVOKED" || trade_state == "PAYERROR") return ledger::Report::kNotPaid;
  return ledger::Report::kUnpaid;
}

utils::Result<ledger::Reported> TransactionReport(const boost::json::object& o) {
  ledger::Reported r;
  auto text = [&](std::string_view key) -> utils::Result<std::string> {
    auto v = utils::GetString(o, key);
    if (!v) return std::unexpected(v.error());
    return v->value_or("");
  };
  auto out_trade_no = text("out_trade_no");
  if (!out_trade_no) return std::unexpected(out_trade_no.error());
  auto trade_state = utils::GetString(o, "trade_state");
  if (!trade_state) return std::unexpected(trade_state.error());
  auto refund_status = utils::GetString(o, "refund_status");
  if (!refund_status) return std::unexpected(refund_status.error());
  auto transaction_id = text("transaction_id");
  if (!transaction_id) return std::unexpected(transaction_id.error());
  r.Facts.OutTradeNo = *out_trade_no;
  r.Facts.TradeNo = *transaction_id;
  if (!*trade_state && *refund_status) {
    // Only a refund that went through undoes the payment; one that ended
    // ABNORMAL or CLOSED left the money with the merchant.
    r.Outcome = **refund_status == "SUCCESS" ? ledger::Report::kRefunded : ledger::Report::kUnpaid;
  } else {
    r.Outcome = TradeStateReport(trade_state->value_or(""));
  }
  // The direct form names the merchant's app and id, the partner form the
  // service provider's and the sub-merchant.
  for (const char* key : {"appid", "sp_appid"}) {
    auto v = text(key);
    if (!v) return std::unexpected(v.error());
    if (!v->empty()) r.Facts.AppId = *v;
  }
  for (const char* key : {"mchid", "sp_mchid"}) {
    auto v = text(key);
    if (!v) return std::unexpected(v.error());
    if (!v->empty()) r.Facts.MchId = *v;
  }
  auto sub = text("sub_mchid");
  if (!sub) return std::unexpected(sub.error());
  r.Facts.SubMerchant = *sub;
  if (const boost::json::value* amount = utils::FindKey(o, "amount"); amount != nullptr && amount->is_object()) {
    auto total = utils::GetInt64(amount->get_object(), "total");
    // An amount that does not read matches no record.
    r.Facts.AmountFen = total ? *total : std::optional<int64_t>(-1);
    // A refund of part of the payment leaves it paid.
    auto refund = utils::GetInt64(amount->get_object(), "refund");
    if (r.Outcome == ledger::Report::kRefunded && total && *total && refund && *refund && **refund < **total) {
      r.Outcome = ledger::Report::kUnpaid;
    }
  }
  return r;
}

utils::Result<std::optional<RefundReported>> RefundReport(const boost::json::object& o) {
  auto out_refund_no = utils::GetString(o, "out_refund_no");
  if (!out_refund_no) return std::unexpected(out_refund_no.error());
  auto trade_state = utils::GetString(o, "trade_state");
  if (!trade_state) return std::unexpected(trade_state.error());
  if (!*out_refund_no || *trade_state) return std::optional<RefundReported>();
  RefundReported r;
  r.Facts.Id = **out_refund_no;
  for (const char* key : {"refund_status", "status"}) {
    auto v = utils::GetString(o, key);
    if (!v) return std::unexpected(v.error());
    if (*v) {
      r.Outcome = ledger::WechatRefundStatus(**v);
      break;
    }
  }
  auto refund_id = utils::GetString(o, "refund_id");
  if (!refund_id) return std::unexpected(refund_id.error());
  r.Facts.RefundNo = refund_id->value_or("");
  auto out_trade_no = utils::GetString(o, "out_trade_no");
  if (!out_trade_no) return std::unexpected(out_trade_no.error());
  r.Facts.OutTradeNo = out_trade_no->value_or("");
  if (const boost::json::value* amount = utils::FindKey(o, "amount"); amount != nullptr && amount->is_object()) {
    auto refund = utils::GetInt64(amount->get_object(), "refund");
    r.Facts.AmountFen = refund ? *refund : std::optional<int64_t>(-1);
    auto total = utils::GetInt64(amount->get_object(), "total");
    if (total) r.Facts.TotalFen = *total;
  }
  return std::optional<RefundReported>(std::move(r));
}

}  // namespace paysvc::pay::wechatpay
