// The outcome of each account's day in the collection "statements", one
// record per account and date (_id "<account>/<date>", e.g.
// "wechatpay/multi/shop-7/2027-01-02"): both sides' counts and fen totals,
// the fees, the discrepancies with both sides' values, the repairs and the
// state. Running a date again replaces its record.
#pragma once

#include <string>
#include <string_view>

#include "reconcile/reconcile.hpp"
#include "utils/error.hpp"

namespace paysvc::reconcile {

inline constexpr std::string_view kStatementsCollection = "statements";

std::string StatementId(const Account& account, std::string_view date);

// Replaces the record of the report's account and date.
utils::Result<void> SaveStatement(const db::MongoDB& store, const StatementReport& report);

// The records of a date as a JSON array, by account; "updateTime" in RFC 3339.
utils::Result<std::string> StatementsJson(const db::MongoDB& store, std::string_view date);

}  // namespace paysvc::reconcile
