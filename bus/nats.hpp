// The registry of everything the payment service answers on the bus, and the
// bus object built from it.
//
//   auto bus = bus::ConnectNatsBus(conf->Nats);  // start-up: first the connection,
//   bus::AddRegistry(**bus, deps);               // then one banner per service
//   std::thread([b = *bus] { b->Run(); });       // the loop subscribes them
#pragma once

#include <memory>
#include <vector>

#include "app/deps.hpp"
#include "comm/nats_bus.hpp"
#include "reconcile/observer.hpp"
#include "utils/error.hpp"

namespace paysvc::bus {

// One banner per service, in the services' order: printed before the bus
// connects, where operators have always seen them.
void PrintServiceBanners();

// The request/reply services in the order of their banners
// (PrintServiceBanners): multi-merchant create-QR first, then the refunds, the pay
// points, the orders and the payment detail, then the Alipay methods the
// payer's device completes (App, mobile web, PC web; single, then multi) and
// the WeChat Pay ones (JSAPI, App, H5). The payment services record their
// payments in the ledger. The reconciliation services tell reconciled (if any)
// of each statement they run.
std::vector<comm::NatsMsgReplyer> RegistryReplyers(const pay::DepsPtr& deps,
                                                   std::shared_ptr<reconcile::RunObserver> reconciled = nullptr);
// The one stream watcher (the payment-success stream).
std::vector<comm::NatsStreamWather> RegistryWatchers(const pay::DepsPtr& deps);

// Connects with the bus settings nats (the streams it publishes to get
// DuplicateWindow), with the given services; the loop subscribes them.
// options: the observer and the executor; MaxInFlight comes from Nats.MaxInFlight.
utils::Result<std::shared_ptr<comm::NatsBus>> ConnectNatsBus(const conf::NatsConf& nats,
                                                             std::vector<comm::NatsStreamWather> watchers = {},
                                                             std::vector<comm::NatsMsgReplyer> replyers = {},
                                                             comm::BusOptions options = {});

// Builds the registry on deps and connects with the bus settings of
// deps->Conf. The services read deps when requests come in.
utils::Result<std::shared_ptr<comm::NatsBus>> NewNatsBus(const pay::DepsPtr& deps,
                                                         std::shared_ptr<reconcile::RunObserver> reconciled = nullptr);

// The registry on deps, added to a bus connected before deps was made (start-up's
// order: the record needs the stores, which come over that bus) and whose loop
// has not run yet.
void AddRegistry(comm::NatsBus& bus, const pay::DepsPtr& deps,
                 std::shared_ptr<reconcile::RunObserver> reconciled = nullptr);

// The duplicate window of the settings: Nats.DuplicateWindowSecond when
// positive, else Nats.DuplicateWindowHour; at most a year.
comm::Duration DuplicateWindow(const conf::NatsConf& nats);

}  // namespace paysvc::bus
