// One account's day reconciled: its statement fetched from the provider,
// read, held against the ledger (reconcile/match.hpp), the payments the
// ledger missed repaired as their notification would have moved them, and
// the outcome kept in "statements" (reconcile/statements.hpp).
//
//   auto fetched = reconcile::FetchWechatBill(*client, "2027-01-02", "");
//   auto report = reconcile::Reconcile(account, "2027-01-02", fetched, *store, repair);
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reconcile/ledger_side.hpp"
#include "reconcile/match.hpp"
#include "utils/error.hpp"

namespace paysvc::pay::alipay {
class Client;
}
namespace paysvc::pay::wechatpay {
class Client;
}
namespace paysvc::ledger {
class Ledger;
class RefundLedger;
}

namespace paysvc::reconcile {

enum class StatementState { kMatched, kDifferences, kFailed, kNotReady };
std::string_view StatementStateName(StatementState state);  // "matched", "differences", "failed", "not_ready"

// A day's statement file as the provider gave it, or its word that the day
// is not billed yet (the scheduler asks again later).
struct Fetched {
  bool NotReady = false;
  std::string Why;   // the provider's words for it
  std::string File;  // the bytes downloaded
  std::string Sha1;  // WeChat Pay: hash_value, which the uncompressed file must match
};

// The code of a fetch's error when the provider could not serve it now
// (busy, a system error, a rate limit, a failed connection or download):
// asking again later may succeed.
inline constexpr int kFetchTransient = 503;

// WeChat Pay: the tradebill request (sub_mchid for a sub-merchant) and the
// signed download of its download_url. Refusals other than "not ready" are
// errors. timeout bounds each call (the transport's otherwise).
utils::Result<Fetched> FetchWechatBill(const pay::wechatpay::Client& client, std::string_view date,
                                       std::string_view sub_mchid,
                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);
// Alipay: the downloadurl query (the sub-merchant's app_auth_token) and the
// fetch of bill_download_url at once, while it lives.
utils::Result<Fetched> FetchAlipayBill(const pay::alipay::Client& client, std::string_view date,
                                       std::string_view app_auth_token,
                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// How often a fetch whose error is kFetchTransient is made again.
struct FetchRetry {
  int Attempts = 4;                          // in all, the first one included
  std::chrono::milliseconds FirstWait{500};  // before the second; doubled before each later one
};

// Calls fetch (given the time left before deadline, as the calls' timeout)
// until it succeeds, fails otherwise than transiently, has made its
// attempts, or the wait before the next would end past deadline; the last
// outcome.
using Fetcher = std::function<utils::Result<Fetched>(std::chrono::milliseconds left)>;
utils::Result<Fetched> FetchRetrying(const Fetcher& fetch, const FetchRetry& retry,
                                     std::chrono::steady_clock::time_point deadline);

struct Repair {
  std::string OutTradeNo;
  std::string OutRefundNo;  // a refund's repair
  bool Pushed = false;  // the success event went out now (false: the ledger had moved already)
  std::string Error;    // the repair failed; the next run tries again
};

struct StatementReport {
  Account For;
  std::string Date;
  StatementState State = StatementState::kFailed;
  MatchResult Result;
  std::vector<Repair> Repairs;
  // failed: why; not ready: the provider's words; otherwise what went wrong beside the
  // matching (the raw file not kept).
  std::string Error;
};

// Moves a trade the provider says is paid, or a refund it says it made;
// true when an event was pushed.
using Repairer = std::function<utils::Result<bool>(const Account&, const Discrepancy&)>;

// The one place a repair meets the ledger, as a notification would:
// paid_not_in_ledger is a paid report for the trade (one success event,
// Nats-Msg-Id "<out_trade_no>:paid"); refund_not_in_ledger a success report
// for the refund through the refund ledger (recorded from the statement when
// it has no record; one refund event, Nats-Msg-Id "<refund id>:success", the
// payment's refunded sum settled). A late notification adds nothing.
utils::Result<bool> RepairThroughLedger(ledger::Ledger& ledger, ledger::RefundLedger& refunds, const Account& account,
                                        const Discrepancy& d);

// Reads the fetched file and holds it against the ledger in store; repairs
// only a file read whole and, for WeChat Pay, whose SHA1 is hash_value.
StatementReport Reconcile(const Account& account, std::string_view date, const utils::Result<Fetched>& fetched,
                          const db::MongoDB& store, const Repairer& repair);

}  // namespace paysvc::reconcile
