/*
 * Downloads one account's bill for a day and holds it against the ledger. The two fetch functions
 * turn a provider's answers into a file, a "not ready" or an error, and mark the errors worth
 * another try; FetchRetrying acts on that mark alone. Reconcile takes the outcome, feeds ledger
 * payments and bill rows to one Matcher, looks up what is left unresolved, and calls the repairer
 * only after the file has been read and checked. RepairThroughLedger is the repairer that moves
 * the ledger.
 */
#include "reconcile/reconcile.hpp"

#include <algorithm>
#include <thread>

#include "ledger/ledger.hpp"
#include "ledger/refunds.hpp"
#include "pay/alipay/client.hpp"
#include "pay/wechatpay/client.hpp"
#include "pay/wechatpay/refusal.hpp"
#include "reconcile/alipay_bill.hpp"
#include "reconcile/raw_files.hpp"
#include "reconcile/statements.hpp"
#include "reconcile/wechat_bill.hpp"
#include "utils/json.hpp"

namespace paysvc::reconcile {
namespace {

// Seconds. Shanghai keeps no daylight saving time, so a statement's day runs exactly this long
// from its midnight.
constexpr int64_t kDay = 86400;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A failed connection or transfer: the HTTP client's libcurl code.
bool TransportFailure(const utils::Error& e) { return e.domain == utils::Domain::kTransport; }

// The error as it is, marked kFetchTransient when the provider could serve it later.
std::unexpected<utils::Error> Transient(utils::Error e, bool transient) {
  if (transient) e.code = kFetchTransient;
  return std::unexpected(std::move(e));
}

}  // namespace

std::string_view StatementStateName(StatementState state) {
  switch (state) {
    case StatementState::kMatched: return "matched";
    case StatementState::kDifferences: return "differences";
    case StatementState::kFailed: return "failed";
    case StatementState::kNotReady: return "not_ready";
  }
  return "failed";
}

utils::Result<Fetched> FetchWechatBill(const pay::wechatpay::Client& client, std::string_view date,
                                       std::string_view sub_mchid, std::optional<std::chrono::milliseconds> timeout) {
  const pay::wechatpay::CallOptions opts{timeout};
  auto answer = client.TradeBill(date, sub_mchid, opts);
  if (!answer) return Transient(answer.error(), TransportFailure(answer.error()));
  if (answer->Code != 0) {
    const std::string code = pay::wechatpay::Refused(*answer).refusal->code;
    // NO_STATEMENT_EXIST before the bill is made, STATEMENT_CREATING while it is.
    if (answer->Code == 400 && (code == "NO_STATEMENT_EXIST" || code == "STATEMENT_CREATING")) {
      // Not ready is a value, not an error, so FetchRetrying returns it at once instead of
      // spending its attempts on a bill that is still to be made.
      return Fetched{true, answer->Error, {}, {}};
    }
    // SYSTEM_ERROR (500) and FREQUENCY_LIMITED (429) say: not now.
    const bool busy = answer->Code >= 500 || answer->Code == 429;
    return Transient(utils::Error{"wechatpay tradebill: HTTP " + std::to_string(answer->Code) + ": " + answer->Error,
                                  answer->Code, utils::Domain::kWechatPay},
                     busy);
  }
  // A field that is missing or not a string reads as empty, so the checks below cover both cases.
  auto text = [&](std::string_view key) {
    auto v = utils::GetString(answer->Response, key);
    return v && *v ? std::string(**v) : std::string();
  };
  const std::string url = text("download_url"), hash_type = text("hash_type"), hash = text("hash_value");
  // Refused before the download, because without a SHA1 to compare with, Reconcile could not vouch
  // for the file. These errors carry no transient mark, so the request is not repeated.
  if (url.empty() || hash.empty()) return utils::Fail("wechatpay tradebill: an answer without download_url or hash_value");
  if (hash_type != "SHA1") return utils::Fail("wechatpay tradebill: hash_type \"" + hash_type + "\" is not SHA1");
  auto file = client.DownloadBill(url, opts);
  // A download refused (its token run out, a server error) is asked again with a new URL.
  if (!file) return Transient(file.error(), TransportFailure(file.error()) || file.error().code >= 400);
  // The hash is compared as text later, so it is put in lower case here: "AB12" is held as "ab12".
  return Fetched{false, {}, std::move(*file), Lower(hash)};
}

utils::Result<Fetched> FetchAlipayBill(const pay::alipay::Client& client, std::string_view date,
                                       std::string_view app_auth_token, std::optional<std::chrono::milliseconds> timeout) {
  pay::alipay::BodyMap bm;
  bm.Set("bill_type", "trade").Set("bill_date", date);
  // The same options, with the sub-merchant's token and the timeout, serve both the query and the
  // download; the timeout bounds each call by itself, not the two together.
  pay::alipay::CallOptions opts;
  opts.app_auth_token = std::string(app_auth_token);
  opts.timeout = timeout;
  auto url = client.BillDownloadUrlQuery(bm, opts);
  if (!url) {
    auto biz = pay::alipay::AsBizError(url.error());
    if (biz && biz->SubCode == "isp.bill_not_exist") return Fetched{true, url.error().text, {}, {}};
    // 20000 "Service Currently Unavailable" (isp.unknow-error) and the
    // system errors say: not now.
    const bool busy = biz && (biz->Code == "20000" || biz->SubCode == "isp.unknow-error" ||
                              biz->SubCode.ends_with("SYSTEM_ERROR"));
    return Transient(url.error(), busy || TransportFailure(url.error()) ||
                                      url.error().Is(utils::Domain::kAlipay, pay::alipay::kErrHttpStatus));
  }
  // A download that failed is asked again with a new URL: the one given lives about 30 s.
  auto file = client.DownloadBill(url->BillDownloadUrl, opts);
  if (!file) return Transient(file.error(), true);
  // No hash comes with this bill, so Sha1 stays empty; Reconcile compares it for WeChat Pay only.
  return Fetched{false, {}, std::move(*file), {}};
}

utils::Result<Fetched> FetchRetrying(const Fetcher& fetch, const FetchRetry& retry,
                                     std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  // With the defaults the waits are 500, 1000 and 2000 ms between four attempts. If the deadline
  // is 2 s away and each call fails at once, the third attempt is the last: it comes at 1.5 s, and
  // the next wait would end at 3.5 s.
  auto wait = retry.FirstWait;
  for (int attempt = 1;; ++attempt) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    // The time left may be zero or negative, as the first call is made even when the deadline has
    // passed; fetch is then given 1 ms.
    auto fetched = fetch(std::max(left, milliseconds(1)));
    if (fetched || fetched.error().code != kFetchTransient || attempt >= retry.Attempts ||
        steady_clock::now() + wait >= deadline) {
      return fetched;
    }
    std::this_thread::sleep_for(wait);
    wait *= 2;
  }
}

utils::Result<bool> RepairThroughLedger(ledger::Ledger& ledger, ledger::RefundLedger& refunds, const Account& account,
                                        const Discrepancy& d) {
  // The refund is described wholly from the discrepancy and the account, since the refund ledger
  // may hold no record of it to read these facts from. OutRefundNo serves as the record's id.
  if (d.Kind == DiscrepancyKind::kRefundNotInLedger) {
    ledger::RefundFacts f;
    f.Id = d.OutRefundNo;
    f.RefundNo = d.RefundNo;
    f.AmountFen = d.StatementFen;
    f.OutTradeNo = d.OutTradeNo;
    f.TotalFen = d.PaymentFen;
    f.PayMode = account.PayMode;
    f.Mode = account.Mode;
    auto applied = refunds.Apply(f, ledger::RefundReport::kSuccess);
    if (!applied) return std::unexpected(applied.error());
    // A refusal becomes an error, so that it is not reported as a refund the ledger had already
    // moved.
    if (*applied == ledger::Applied::kRefused) return utils::Fail("the refund ledger refused the refund " + d.OutRefundNo);
    return *applied == ledger::Applied::kPushed;
  }
  ledger::Trade trade{d.Project, d.OrderId, account.PayMode, account.Mode, d.TradeNo, {}, {}, {}, {}, {}};
  auto applied = ledger.Apply(trade, ledger::Report::kPaid);
  if (!applied) return std::unexpected(applied.error());
  return *applied == ledger::Applied::kPushed;
}

// Steps run in a fixed order: ledger payments, bill rows, the hash check, the raw file, lookups,
// Finish, then repairs. A failure in reading, checking or looking up returns before any repair, so
// a partly read bill moves nothing.
StatementReport Reconcile(const Account& account, std::string_view date, const utils::Result<Fetched>& fetched,
                          const db::MongoDB& store, const Repairer& repair) {
  StatementReport rep;
  rep.For = account;
  rep.Date = std::string(date);
  // The result is cleared, so a failed report carries no counts or discrepancies from a partial
  // match.
  auto failed = [&](std::string why) {
    rep.State = StatementState::kFailed;
    rep.Error = std::move(why);
    rep.Result = {};
    return rep;
  };
  auto start = ShanghaiMidnight(date);
  if (!start) return failed(start.error().text);
  if (!fetched) return failed(fetched.error().text);
  if (fetched->NotReady) {
    rep.State = StatementState::kNotReady;
    rep.Error = fetched->Why;
    return rep;
  }
  // One matcher takes both sides: first the payments the ledger dates within the day, then the
  // rows as the reader hands them over.
  Matcher matcher(*start, *start + kDay);
  auto day = PaidWithin(store, account, *start, *start + kDay, [&matcher](const LedgerPayment& p) { matcher.AddLedger(p); });
  if (!day) return failed(day.error().text);
  auto sink = [&matcher](const StatementRow& row) -> utils::Result<void> {
    matcher.Add(row);
    return utils::Ok();
  };
  if (account.PayMode == 1) {
    // The first two bytes of a gzip file are 1f 8b; a file without them is read as plain text.
    const bool gzip = fetched->File.starts_with("\x1f\x8b");
    auto summary = ReadWechatBill(fetched->File, gzip, sink);
    if (!summary) return failed(summary.error().text);
    // The download is not signed: only the hash the signed answer gave vouches for it.
    if (summary->Sha1Hex != fetched->Sha1) {
      return failed("wechat pay bill: the file's SHA1 " + summary->Sha1Hex + " is not the hash_value " + fetched->Sha1 +
                    ": the file is refused");
    }
  } else {
    auto summary = ReadAlipayBill(fetched->File, sink);
    if (!summary) return failed(summary.error().text);
  }
  // Kept once read whole (and vouched for); a file that cannot be kept costs the record nothing else.
  if (auto kept = KeepRawFile(store, StatementId(account, date), fetched->File); !kept) {
    rep.Error = "the statement file was not kept: " + kept.error().text;
  }
  // Rows that the day's ledger payments did not settle are looked up by id, whatever day the
  // ledger has for them. This needs all rows added, and must come before Finish, which makes the
  // discrepancies.
  if (auto ids = matcher.Unresolved(); !ids.empty()) {
    auto found = FindPayments(store, ids);
    if (!found) return failed(found.error().text);
    matcher.Resolve(*found);
  }
  if (auto ids = matcher.UnresolvedRefunds(); !ids.empty()) {
    auto found = FindRefunds(store, ids);
    if (!found) return failed(found.error().text);
    matcher.ResolveRefunds(*found);
  }
  rep.Result = matcher.Finish();
  // Payments first: a refund settled on a payment not yet paid would make it
  // refunded before its success event.
  for (const bool refunds : {false, true}) {
    // Two passes over the same list: for refund R1, payment P1, refund R2 the repairs run P1, R1,
    // R2. Discrepancies not marked for repair are passed over in both.
    for (const auto& d : rep.Result.Discrepancies) {
      if (!d.Repair || (d.Kind == DiscrepancyKind::kRefundNotInLedger) != refunds) continue;
      Repair r{d.OutTradeNo, refunds ? d.OutRefundNo : std::string(), false, {}};
      if (auto pushed = repair(account, d)) {
        r.Pushed = *pushed;
      } else {
        // A failed repair is noted and the loop goes on, so one payment's trouble does not hold
        // back the others.
        r.Error = pushed.error().text;
      }
      rep.Repairs.push_back(std::move(r));
    }
  }
  // The state tells what the comparison found, not what the repairs mended: a day whose only
  // discrepancy was repaired is still "differences".
  rep.State = rep.Result.Discrepancies.empty() ? StatementState::kMatched : StatementState::kDifferences;
  return rep;
}

}  // namespace paysvc::reconcile
