/*
 * Turns one parsed command line into a printed table and an exit status. The parts are built in
 * the order they need each other: the settings give the bus its address, the store is made over
 * the bus, and these go with the provider clients into the Deps that RunDate works from. A failing
 * step ends the command through Fail, with its text on stderr, while the table goes to stdout.
 * ReconcileTable and ReconcileStatus read the same two lists of the run and do no I/O.
 */
#include "reconcile/command.hpp"

#include <unistd.h>

#include <cstdio>

#include "app/deps.hpp"
#include "app/stores.hpp"
#include "comm/nats_bus.hpp"
#include "db/mongo_db.hpp"
#include "pay/pay.hpp"
#include "utils/object_id.hpp"
#include "utils/printer.hpp"

namespace paysvc::reconcile {
namespace {

// Longer text is not cut: it pushes the rest of the line right, and the added space still keeps
// the columns apart.
std::string Pad(std::string s, size_t width) {
  // Account names and states are ASCII: bytes are columns.
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s + " ";
}

int Fail(const std::string& why) {
  (void)utils::WriteAll(2, "reconcile: " + why + "\n");
  return 2;
}

}  // namespace

std::string ReconcileTable(const std::vector<StatementReport>& reports, const std::vector<std::string>& skipped) {
  std::string out = Pad("account", 28) + Pad("date", 10) + Pad("state", 11) + Pad("statement", 18) +
                    Pad("ledger", 18) + Pad("matched", 7) + Pad("differences", 11) + "repairs\n";
  for (const auto& r : reports) {
    const auto& s = r.Result.Statement;
    size_t pushed = 0;
    // Counts the repairs marked Pushed, so the column can be lower than the size of Repairs.
    for (const auto& x : r.Repairs) pushed += x.Pushed ? 1 : 0;
    out += Pad(r.For.Name(), 28) + Pad(r.Date, 10) + Pad(std::string(StatementStateName(r.State)), 11) +
           Pad(std::to_string(s.Payments) + " / " + std::to_string(s.AmountFen), 18) +
           Pad(std::to_string(r.Result.LedgerPayments) + " / " + std::to_string(r.Result.LedgerAmountFen), 18) +
           Pad(std::to_string(r.Result.Matched), 7) + Pad(std::to_string(r.Result.Discrepancies.size()), 11) +
           std::to_string(pushed) + "\n";
    for (const auto& d : r.Result.Discrepancies) {
      out += "    " + std::string(DiscrepancyKindName(d.Kind)) + " " + d.OutTradeNo;
      if (!d.OutRefundNo.empty()) out += " refund " + d.OutRefundNo;
      // A kNotInStatement discrepancy has no statement row; its StatementFen is just the default
      // 0.
      if (d.Kind != DiscrepancyKind::kNotInStatement) out += " statement " + std::to_string(d.StatementFen);
      out += " ledger " + (d.LedgerFen >= 0 ? std::to_string(d.LedgerFen) : std::string("-"));
      if (!d.LedgerState.empty()) out += " (" + d.LedgerState + ")";
      if (d.Repair) out += " repaired";
      out += "\n";
    }
    if (!r.Error.empty()) out += "    " + r.Error + "\n";
  }
  for (const auto& id : skipped) out += Pad(id, 28) + "run by another instance now\n";
  return out;
}

int ReconcileStatus(const std::vector<StatementReport>& reports, const std::vector<std::string>& skipped) {
  if (reports.empty() || !skipped.empty()) return 2;
  // 2 outranks 1: differences are only noted, so that a failed or unready account further down the
  // list still decides the status.
  int status = 0;
  for (const auto& r : reports) {
    if (r.State == StatementState::kFailed || r.State == StatementState::kNotReady) return 2;
    if (r.State == StatementState::kDifferences) status = 1;
  }
  return status;
}

int ReconcileCommand(const conf::Options& options) {
  // Checked before anything is connected, so a mistyped date ends here; RunDate gets the text
  // itself.
  if (auto day = ShanghaiMidnight(options.reconcile); !day) return Fail(day.error().text);
  auto conf = conf::ConfigStep(options);
  if (!conf) return Fail(conf.error().text);
  const std::shared_ptr<const conf::AppConf> settings = *conf;
  const auto& nats = settings->Nats;
  auto bus = comm::NewNatsBus2(nats.Url, nats.MaxReconnect, nats.ReconnDelaySecond, {}, {});
  if (!bus) return Fail(bus.error().text);
  (*bus)->SetStreamOptions(comm::StreamOptions{nats.StreamReplicas});
  (*bus)->SetStreamDuplicates(std::chrono::hours(std::clamp<int64_t>(nats.DuplicateWindowHour, 0, 24 * 366)));
  auto mongo = app::NewConfigMongoDB(**bus, db::MongoClientOptions::FromSetting(settings->Mongo.ServerSelectionTimeoutMS));
  if (!mongo) return Fail(mongo.error().text);
  app::Deps parts;
  parts.Conf = settings;
  // A plain pointer: the local bus keeps ownership and, declared before deps, is destroyed after
  // it.
  parts.Bus = bus->get();
  parts.Mongo = *mongo;
  parts.Clients = pay::NewPay(*settings);
  const auto deps = std::make_shared<const app::Deps>(std::move(parts));
  char host[256] = {};
  (void)gethostname(host, sizeof host - 1);
  // Host, process id and a fresh ObjectId together tell this run from others, even from one that
  // had the same process id.
  auto run = RunDate(*deps, options.reconcile,
                     {std::string(host) + ":" + std::to_string(getpid()) + ":" + utils::ObjectId::New().Hex()});
  if (!run) return Fail(run.error().text);
  if (run->Reports.empty() && run->Skipped.empty()) return Fail("no provider account is enabled");
  (void)utils::WriteAll(1, ReconcileTable(run->Reports, run->Skipped));
  return ReconcileStatus(run->Reports, run->Skipped);
}

}  // namespace paysvc::reconcile
