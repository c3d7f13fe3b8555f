// Everything start-up builds that the bus services and the HTTP service use,
// in one record passed down from main instead of process-wide references.
//
//   auto deps = std::make_shared<pay::Deps>();
//   deps->Conf = conf;                        // then the bus, the stores, the clients
//   auto bus = bus::NewNatsBus(deps);         // handlers keep a const view of deps
//
// main fills it in start-up order before any other thread runs; afterwards it
// is only read. The bus services are built before the stores exist (the stores
// come from the configuration service over that bus), so they read it when a
// request comes in, never while being built.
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

namespace paysvc::pay {

struct Deps {
  std::shared_ptr<const conf::AppConf> Conf;
  // Owned by main: the bus holds the services that hold this record.
  comm::NatsBus* Bus = nullptr;
  std::shared_ptr<db::MongoDB> Mongo;
  std::shared_ptr<db::RedisClient> Redis;
  Registry Clients;
  // The ledger's: clears acknowledged outbox entries off the answer path
  // (none: each is cleared before the answer), and hears of its moves.
  std::shared_ptr<ledger::OutboxClearer> Outbox;
  ledger::LedgerObserver* LedgerEvents = nullptr;
  ledger::RefundObserver* RefundEvents = nullptr;
  // Refunds a second payment of an order (bus::DuplicateRefunder), when
  // Ledger.RefundDuplicates is on.
  std::shared_ptr<ledger::SecondPayments> SecondPaid;
};

// How services hold it: a read-only view that keeps the record alive.
using DepsPtr = std::shared_ptr<const Deps>;

// The payment ledger on the record's store and bus, with its Sync settings.
inline ledger::Ledger LedgerOf(const Deps& d) {
  const bool refund = d.Conf == nullptr || d.Conf->Ledger.RefundDuplicates;
  return ledger::Ledger(d.Conf ? d.Conf->Sync : conf::SyncConf{}, d.Mongo, d.Bus, d.Outbox.get(), d.LedgerEvents,
                        refund ? d.SecondPaid.get() : nullptr);
}

// The refund ledger on the same store and bus, over the payment ledger.
inline ledger::RefundLedger RefundLedgerOf(const Deps& d) {
  return ledger::RefundLedger(d.Conf ? d.Conf->Sync : conf::SyncConf{}, d.Mongo, d.Bus, LedgerOf(d), d.RefundEvents);
}

}  // namespace paysvc::pay
