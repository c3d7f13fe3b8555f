// Alipay's answers about a trade as reports to the payment ledger: the
// trade status text mapped to a report, with the facts the ledger checks
// the report by (the amount, the app id and, for a sub-merchant, its
// seller_id).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/report/report.hpp"
#include "pay/alipay/client.hpp"

namespace paysvc::pay::alipay {

// TRADE_SUCCESS and TRADE_FINISHED are paid, TRADE_CLOSED closed; anything
// else (WAIT_BUYER_PAY, an unknown or missing status) moves nothing.
ledger::Report TradeStatusReport(std::string_view trade_status);

// "12.50" as 1250 fen; -1 for a text that is no amount of yuan with at most
// two decimals (it matches no record); none for an empty one.
std::optional<int64_t> YuanTextFen(std::string_view yuan);

// An asynchronous notification's parameters (verified). With multi, the
// notification is for a sub-merchant's trade and seller_id names it.
ledger::Reported NotificationReport(const std::map<std::string, std::string>& params, bool multi);

// An alipay.trade.query answer.
ledger::Reported QueryReport(const TradeQueryResponse& rsp);

}  // namespace paysvc::pay::alipay
