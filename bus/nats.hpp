// The registry of everything the payment service answers on the bus, and the
// process-wide bus object built from it.
//
//   auto bus = bus::NewNatsBus(*conf::AppConfig);   // prints the eleven banners
//   std::thread([b = *bus] { b->Run(); });           // the loop subscribes them
#pragma once

#include <memory>
#include <vector>

#include "comm/nats_bus.hpp"
#include "conf/app_conf.hpp"
#include "ledger/ledger.hpp"
#include "utils/error.hpp"

namespace paysvc::bus {

// Set once by NewNatsBus during start-up, read afterwards (the notification
// endpoints push payment outcomes through it).
inline std::shared_ptr<comm::NatsBus> NatsCenter;

// The request/reply services in registry order, each constructor printing
// its banner: multi-merchant create-QR first, the payment detail last. The
// create-QR services record their payments in ledger (when given), which the
// payment detail reads.
std::vector<comm::NatsMsgReplyer> RegistryReplyers(std::shared_ptr<ledger::Ledger> ledger = nullptr);
// The one stream watcher (the payment-success stream).
std::vector<comm::NatsStreamWather> RegistryWatchers();

// Builds the registry, connects with the bus settings of conf and sets
// NatsCenter. On a connection failure the error comes back and NatsCenter
// stays as it was.
// ledger is opened later, once the store is there, before the loop runs.
utils::Result<std::shared_ptr<comm::NatsBus>> NewNatsBus(const conf::AppConf& conf,
                                                         std::shared_ptr<ledger::Ledger> ledger = nullptr);

}  // namespace paysvc::bus
