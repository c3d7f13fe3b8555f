// Everything start-up builds that the bus services and the HTTP service use,
// in one record passed down from main instead of process-wide references.
//
//   auto bus = bus::ConnectNatsBus(conf->Nats);  // first the bus, then the stores, the clients
//   auto deps = std::make_shared<const app::Deps>(std::move(parts));
//   bus::AddRegistry(**bus, deps);               // handlers keep a const view of deps
//
// main builds it whole in start-up order before any service is given it;
// afterwards it is only read.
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
  std::shared_ptr<const conf::AppConf> Conf;
  // Owned by main: the bus holds the services that hold this record.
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
  // Ledger.RefundDuplicates is on.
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

// Its old names, until the code that uses them is rewritten.
namespace paysvc::pay {
using app::Deps;
using app::DepsPtr;
using app::LedgerOf;
using app::RefundLedgerOf;
}  // namespace paysvc::pay
