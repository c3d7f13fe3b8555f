// Everything start-up builds that the bus services, the HTTP service and the
// reconciliation use, in one record passed down from main instead of
// process-wide references.
//
//   auto bus = comm::NewNatsBus2(...);                   // first: the connection
//   auto deps = std::make_shared<const app::Deps>(app::Deps{conf, bus.get(), mongo, redis, clients, ...});
//   bus->AddReplyers(bus::RegistryReplyers(deps));     // then the services on it
//
// main builds it whole, after the bus connection and the stores and before
// any service, task or thread is given it; it is never written afterwards.
#pragma once

#include <memory>

#include "conf/app_conf.hpp"
#include "db/mongo_db.hpp"
#include "ledger/ledger.hpp"
#include "ledger/refunds.hpp"
#include "pay/pay.hpp"

namespace paysvc::comm {
class NatsBus;
}

namespace paysvc::app {

struct Deps {
  std::shared_ptr<const conf::AppConf> Conf;  // never null
  // Main's, connected before this record is made and closed after everything
  // that holds it has stopped: the bus holds the services that hold this
  // record, so it is not owned here.
  comm::NatsBus* Bus = nullptr;
  std::shared_ptr<db::MongoDB> Mongo;
  std::shared_ptr<db::RedisClient> Redis;
  pay::Pay Clients;
  // The ledger's: clears acknowledged outbox entries off the answer path
  // (none: each is cleared before the answer), and hears of its moves.
  std::shared_ptr<ledger::OutboxClearer> Outbox;
  ledger::LedgerObserver* LedgerEvents = nullptr;
  ledger::RefundObserver* RefundEvents = nullptr;
  // Refunds a second payment of an order (bus::DuplicateRefunder), when
  // Ledger.RefundDuplicates is on. It is built on a record of the same parts
  // without it, so that neither record points back at the other.
  std::shared_ptr<ledger::SecondPayments> SecondPaid;
};

// How services hold it: a read-only view that keeps the record alive.
using DepsPtr = std::shared_ptr<const Deps>;

// The payment ledger on the record's store and bus, with its Sync settings.
inline ledger::Ledger LedgerOf(const Deps& d) {
  return ledger::Ledger(d.Conf->Sync, d.Mongo, d.Bus, d.Outbox.get(), d.LedgerEvents,
                        d.Conf->Ledger.RefundDuplicates ? d.SecondPaid.get() : nullptr);
}

// The refund ledger on the same store and bus, over the payment ledger.
inline ledger::RefundLedger RefundLedgerOf(const Deps& d) {
  return ledger::RefundLedger(d.Conf->Sync, d.Mongo, d.Bus, LedgerOf(d), d.RefundEvents);
}

}  // namespace paysvc::app

// The bus, HTTP and reconciliation code still names the record by its old
// namespace; these go once that code is rewritten over the provider registry.
namespace paysvc::pay {
using app::Deps;
using app::DepsPtr;
using app::LedgerOf;
using app::RefundLedgerOf;
}  // namespace paysvc::pay
