/*
 * Runs the reconciliation of one date over the configured accounts. RunDate lists the accounts,
 * takes a lease in the store for each statement so that concurrent runs do not work on the same
 * one, then fetches, reconciles, saves and releases. Each outcome that was not skipped is pushed
 * as an event and told to the observer. An account's failure is kept in its own report and the
 * loop moves on; only a failure to list the accounts or a missing store ends the whole run.
 */
#include "reconcile/run.hpp"

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include "app/deps.hpp"
#include "codec/bson_handles.hpp"
#include "comm/nats_stream.hpp"
#include "db/model/records.hpp"
#include "db/mongo_db.hpp"
#include "db/mongoc_handles.hpp"
#include "log/logger.hpp"
#include "reconcile/statements.hpp"
#include "utils/json.hpp"

namespace paysvc::reconcile {
namespace {

constexpr uint32_t kDuplicateKey = 11000;
constexpr std::string_view kMultiSellers = "multi-sellers";

// BSON dates count milliseconds since the Unix epoch, so each time stored or compared here passes
// through this.
int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The state of a recorded statement; empty when none is recorded.
utils::Result<std::string> RecordedState(const db::MongoDB& store, const std::string& id) {
  auto coll = store.GetCollection(kStatementsCollection);
  codec::BsonPtr filter(BCON_NEW("_id", BCON_UTF8(id.c_str())));
  db::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), nullptr, nullptr));
  const bson_t* doc = nullptr;
  // The _id is unique, so one step of the cursor is enough. A record without a text state reads
  // like no record, and the statement is then run again.
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "state") && BSON_ITER_HOLDS_UTF8(&it)) return std::string(bson_iter_utf8(&it, nullptr));
    return std::string();
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(db::MongoError("mongoc_cursor_next", error));
  return std::string();
}

}  // namespace

// Lists an account only when its client is configured, which RunDate relies on when it
// dereferences the client to fetch. Single accounts come first, then Alipay's sub-merchants, then
// WeChat Pay's.
utils::Result<std::vector<Account>> Accounts(const pay::Deps& deps) {
  std::vector<Account> out;
  if (deps.Clients.SingleAlipayClient) out.push_back({0, 0, "", "", ""});
  if (deps.Clients.SingleWechatpayClient) out.push_back({1, 0, "", "", ""});
  // With no multi client the sub-merchants are not needed, so this returns without touching the
  // store.
  if (!deps.Clients.MultiAlipayClient && !deps.Clients.MultiWechatpayClient) return out;
  if (!deps.Mongo) return utils::Fail("no store to read the sub-merchants from");
  auto coll = deps.Mongo->GetCollection(kMultiSellers);
  codec::BsonPtr all = codec::NewBson();
  // Sorted by key, so that runs go through the sub-merchants in the same order.
  codec::BsonPtr opts(BCON_NEW("sort", "{", "key", BCON_INT32(1), "}"));
  db::CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), all.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  std::vector<model::MultiSeller> sellers;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    model::MultiSeller s;
    if (auto r = model::FromBson(doc, s); !r) return std::unexpected(r.error());
    sellers.push_back(std::move(s));
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(db::MongoError("mongoc_cursor_next", error));
  // A seller may appear in both loops, or in neither: it needs an Alipay token for the first and a
  // WeChat Pay seller id for the second.
  for (const auto& s : sellers) {
    if (deps.Clients.MultiAlipayClient && !s.AlipayAuthToken.empty()) out.push_back({0, 1, s.Key, "", s.AlipayAuthToken});
  }
  for (const auto& s : sellers) {
    if (deps.Clients.MultiWechatpayClient && !s.WechatSellerId.empty()) out.push_back({1, 1, s.Key, s.WechatSellerId, ""});
  }
  return out;
}

// True when the lease is ours until the given time, false when another owner holds it. If A holds
// it until 12:00, B is turned away at 11:59 and gets it at 12:00, since the test is $lte.
utils::Result<bool> TakeLease(const db::MongoDB& store, const std::string& id, const std::string& owner,
                              std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point until) {
  auto coll = store.GetCollection(kLeasesCollection);
  // Free when it ran out, or ours already; a record held by another is not
  // matched, so the upsert meets its _id and fails.
  codec::BsonPtr filter(BCON_NEW("_id", BCON_UTF8(id.c_str()), "$or", "[", "{", "until", "{", "$lte",
                                 BCON_DATE_TIME(Millis(now)), "}", "}", "{", "owner", BCON_UTF8(owner.c_str()), "}",
                                 "]"));
  codec::BsonPtr update(BCON_NEW("$set", "{", "owner", BCON_UTF8(owner.c_str()), "until", BCON_DATE_TIME(Millis(until)),
                                 "}"));
  codec::BsonPtr opts(BCON_NEW("upsert", BCON_BOOL(true)));
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_update_one(coll.get(), filter.get(), update.get(), opts.get(), &reply, &error);
  // The driver fills reply on failure too, so it is copied into an owning handle and destroyed
  // here, before any return.
  codec::BsonPtr owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) {
    // Another owner's live lease, or a first insert that lost a race, shows up as this duplicate
    // _id. It means "not taken", not a failure of the store.
    if (error.code == kDuplicateKey) return false;
    return std::unexpected(db::MongoError("mongoc_collection_update_one", error));
  }
  int64_t n = 0;
  bson_iter_t it;
  // An existing record taken over counts as matched, a new one as upserted. modifiedCount would
  // not do: taking our own lease again with the same end changes nothing.
  for (const char* key : {"matchedCount", "upsertedCount"}) {
    if (bson_iter_init_find(&it, owned.get(), key) && BSON_ITER_HOLDS_NUMBER(&it)) n += bson_iter_as_int64(&it);
  }
  return n > 0;
}

void ReleaseLease(const db::MongoDB& store, const std::string& id, const std::string& owner) {
  auto coll = store.GetCollection(kLeasesCollection);
  // The owner is part of the filter, so a lease that ran out and was taken by another is left
  // alone.
  codec::BsonPtr filter(BCON_NEW("_id", BCON_UTF8(id.c_str()), "owner", BCON_UTF8(owner.c_str())));
  // The record stays, with its end set to now; the next TakeLease finds it run out and takes it
  // over.
  codec::BsonPtr update(
      BCON_NEW("$set", "{", "until", BCON_DATE_TIME(Millis(std::chrono::system_clock::now())), "}"));
  // A lease left behind only runs out later.
  (void)mongoc_collection_update_one(coll.get(), filter.get(), update.get(), nullptr, nullptr, nullptr);
}

// The event's JSON. Only repairs that pushed an event are counted: one pushed, one already moved
// and one failed give "repairs" 1. A failed statement has its state and zero sums, as its result
// was cleared.
std::string StatementEvent(const StatementReport& r) {
  int64_t repaired = 0;
  for (const auto& x : r.Repairs) repaired += x.Pushed ? 1 : 0;
  utils::JsonWriter w;
  w.BeginObject();
  w.Field("account", r.For.Name()).Field("date", r.Date).Field("state", StatementStateName(r.State));
  w.Field("payments", r.Result.Statement.Payments).Field("refunds", r.Result.Statement.Refunds);
  w.Field("amount", r.Result.Statement.AmountFen).Field("refundAmount", r.Result.Statement.RefundFen);
  w.Field("fee", r.Result.Statement.FeeFen);
  w.Field("ledgerPayments", r.Result.LedgerPayments).Field("ledgerAmount", r.Result.LedgerAmountFen);
  w.Field("matched", r.Result.Matched).Field("discrepancies", static_cast<int64_t>(r.Result.Discrepancies.size()));
  w.Field("repairs", repaired);
  w.EndObject();
  return w.Take();
}

utils::Result<DateRun> RunDate(const pay::Deps& deps, std::string_view date, const RunOptions& options,
                               RunObserver* observer) {
  auto accounts = Accounts(deps);
  if (!accounts) return std::unexpected(accounts.error());
  // Accounts succeeds without a store when only single clients are configured, so the store is
  // checked here before its first use below.
  if (!deps.Mongo) return utils::Fail("no store to hold the statements against");
  auto ledger = pay::LedgerOf(deps);
  auto refunds = pay::RefundLedgerOf(deps);
  // Both ledgers are captured by reference and must outlive the repairer; all three live until the
  // end of this function.
  Repairer repair = [&ledger, &refunds](const Account& a, const Discrepancy& d) {
    return RepairThroughLedger(ledger, refunds, a, d);
  };
  DateRun out;
  for (const auto& a : *accounts) {
    const std::string id = StatementId(a, date);
    const auto now = std::chrono::system_clock::now();
    auto leased = TakeLease(*deps.Mongo, id, options.Owner, now, now + options.LeaseFor);
    // The state is read after the lease is taken. A run saves its statement before it releases, so
    // whoever gets the lease next sees that outcome. "failed" and "not_ready" do not count as done
    // and are run again.
    if (leased && *leased && options.SkipDone) {
      auto state = RecordedState(*deps.Mongo, id);
      if (!state) {
        // Turned into a lease error, so the account ends as a failed report below instead of being
        // run on an unknown state.
        leased = std::unexpected(state.error());
      } else if (*state == "matched" || *state == "differences") {
        ReleaseLease(*deps.Mongo, id, options.Owner);
        out.Skipped.push_back(id);
        continue;
      }
    }
    if (leased && !*leased) {
      out.Skipped.push_back(id);
      continue;
    }
    StatementReport report;
    // Without the lease nothing is fetched, repaired or saved. The report keeps its default state,
    // failed, and still goes out as an event and to the observer.
    if (!leased) {
      report.For = a;
      report.Date = std::string(date);
      report.Error = leased.error().text;
    } else {
      const Fetcher fetch = [&](std::chrono::milliseconds left) {
        return a.PayMode == 1
            ? FetchWechatBill(*(a.Mode == 1 ? deps.Clients.MultiWechatpayClient : deps.Clients.SingleWechatpayClient),
                              date, a.SubMchId, left)
            : FetchAlipayBill(*(a.Mode == 1 ? deps.Clients.MultiAlipayClient : deps.Clients.SingleAlipayClient), date,
                              a.AppAuthToken, left);
      };
      // Retries get half the lease, and nothing here renews it: with a lease of 10 minutes no new
      // wait may end later than 5 minutes in, which leaves the rest for reading, matching and
      // repairs. The steady clock keeps this free of changes to the system time.
      const auto deadline = std::chrono::steady_clock::now() + options.LeaseFor / 2;
      utils::Result<Fetched> fetched = FetchRetrying(fetch, options.Retry, deadline);
      report = Reconcile(a, date, fetched, *deps.Mongo, repair);
      // An error from the reconciliation itself is kept in preference to the one from saving.
      if (auto saved = SaveStatement(*deps.Mongo, report); !saved && report.Error.empty()) {
        report.Error = saved.error().text;
      }
      // Released only after the save, on which the SkipDone check of the next holder depends.
      ReleaseLease(*deps.Mongo, id, options.Owner);
    }
    if (deps.Bus != nullptr) {
      // Each run is told: a date run again on demand is a new outcome, even when it reads the same.
      auto pushed = comm::PushMessage(*deps.Bus, kReconcileEvents, utils::RawJson{StatementEvent(report)});
      // A lost event is logged and no more: the statement's report stands, and the loop goes on to
      // the next account.
      if (!pushed) log::Errorf("reconcile %s: the statement's event was not pushed: %s", id, pushed.error().text);
    }
    Tell(observer, report);
    out.Reports.push_back(std::move(report));
  }
  return out;
}

}  // namespace paysvc::reconcile
