// WeChat Pay's answers about a trade as reports to the payment ledger: the
// trade state (or a refund's status) mapped to a report, with the facts the
// ledger checks it by (amount.total, appid/sp_appid, mchid/sp_mchid and a
// partner order's sub_mchid).
#pragma once

#include <boost/json.hpp>

#include <string_view>

#include "ledger/report/report.hpp"
#include "utils/error.hpp"

namespace paysvc::pay::wechatpay {

// SUCCESS is paid, and so is REFUND (a trade is refunded only once it was
// paid; what was refunded is the refund's own business); CLOSED, REVOKED and
// PAYERROR end it unpaid; NOTPAY, USERPAYING and an unknown or missing state
// move nothing.
ledger::Report TradeStateReport(std::string_view trade_state);

// A decrypted notification resource or an order query's answer: a
// transaction, or a refund (refund_status in place of trade_state, SUCCESS
// undoing the payment). An error for a member of the wrong type.
utils::Result<ledger::Reported> TransactionReport(const boost::json::object& o);

// A refund's report: the decrypted resource of a refund notification or a
// refund query's answer (out_refund_no, refund_status or status, refund_id,
// out_trade_no, amount.refund and amount.total). None for a resource that is
// no refund (a transaction); an error for a member of the wrong type.
struct RefundReported {
  ledger::RefundReport Outcome = ledger::RefundReport::kUnknown;
  ledger::RefundFacts Facts;  // PayMode and Mode left to the caller
};
utils::Result<std::optional<RefundReported>> RefundReport(const boost::json::object& o);

}  // namespace paysvc::pay::wechatpay
