// The ledger's side of a day: what the matching needs of the records in
// "payments", read from the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reconcile/match.hpp"
#include "utils/error.hpp"

namespace paysvc::db {
class MongoDB;
}

namespace paysvc::reconcile {

// A merchant account whose statements are fetched: the provider and the
// account that made the payments (PayMode and Mode as the ledger records
// them), and for a sub-merchant its key in "multi-sellers" and its
// identity at the provider.
struct Account {
  int32_t PayMode = 0;  // 0 Alipay, 1 WeChat Pay
  int32_t Mode = 0;     // 0 single-merchant, 1 multi-merchant
  std::string SellerKey;     // multi-merchant: the sub-merchant
  std::string SubMchId;      // WeChat Pay sub-merchant id
  std::string AppAuthToken;  // Alipay sub-merchant's token (a credential: never shown)

  // "alipay/single", "wechatpay/multi/shop-7": how records, events and lines name it.
  std::string Name() const;
};

// The account's payments paid within [day_start, day_end), one at a time.
utils::Result<void> PaidWithin(const db::MongoDB& store, const Account& account, int64_t day_start, int64_t day_end,
                               const std::function<void(const LedgerPayment&)>& each);
// The records of these merchant trade numbers, as far as there are any.
utils::Result<std::vector<LedgerPayment>> FindPayments(const db::MongoDB& store, const std::vector<std::string>& ids);
// The refund records of these refund numbers, as far as there are any.
utils::Result<std::vector<LedgerRefund>> FindRefunds(const db::MongoDB& store, const std::vector<std::string>& ids);

}  // namespace paysvc::reconcile
