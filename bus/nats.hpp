// The registry of everything the payment service answers on the bus, and the
// bus object built from it.
//
//   auto bus = bus::NewNatsBus(deps);            // prints one banner per service
//   std::thread([b = *bus] { b->Run(); });       // the loop subscribes them
#pragma once

#include <memory>
#include <vector>

#include "comm/nats_bus.hpp"
#include "pay/deps.hpp"
#include "reconcile/observer.hpp"
#include "utils/error.hpp"

namespace paysvc::bus {

// The request/reply services in registry order, each constructor printing
// its banner: multi-merchant create-QR first, then the refunds, the pay
// points, the orders and the payment detail, then the Alipay methods the
// payer's device completes (App, mobile web, PC web; single, then multi) and
// the WeChat Pay ones (JSAPI, App, H5). The payment services record their
// payments in the ledger. The reconciliation services tell reconciled (if any)
// of each statement they run.
std::vector<comm::NatsMsgReplyer> RegistryReplyers(const pay::DepsPtr& deps,
                                                   std::shared_ptr<reconcile::RunObserver> reconciled = nullptr);
// The one stream watcher (the payment-success stream).
std::vector<comm::NatsStreamWather> RegistryWatchers(const pay::DepsPtr& deps);

// Builds the registry on deps and connects with the bus settings of
// deps->Conf (the streams it publishes to get DuplicateWindow). The services read deps when requests come in, so the stores
// and the provider clients may be added to it after this returns (and before
// the loop runs).
// options: the observer and the executor; MaxInFlight comes from Nats.MaxInFlight.
utils::Result<std::shared_ptr<comm::NatsBus>> NewNatsBus(const pay::DepsPtr& deps,
                                                         std::shared_ptr<reconcile::RunObserver> reconciled = nullptr,
                                                         comm::BusOptions options = {});

// The duplicate window of the settings: Nats.DuplicateWindowSecond when
// positive, else Nats.DuplicateWindowHour; at most a year.
comm::Duration DuplicateWindow(const conf::NatsConf& nats);

}  // namespace paysvc::bus
