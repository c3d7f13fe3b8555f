// The status a failed start-up ends with, which is what the unit's restart
// rule goes by:
//   2  a configuration that cannot work (a bad file, a malformed address, a
//      refused login): a restart cannot mend it, so the unit does not restart.
//   3  a server the service needs did not answer (NATS, the configuration
//      service, the store): it may come up later, so the unit restarts.
#pragma once

#include "utils/error.hpp"

namespace paysvc::bus {

inline constexpr int kStartConfigFailed = 2;
inline constexpr int kStartUnreachable = 3;

// The status for a failed NATS connection or bus request: unreachable only
// for the client's own "no server", "no responders", time-out and
// connection statuses, not for a refusal that came back from a server.
int NatsStartStatus(const utils::Error& e);
// The same for the store's set-up, which asks the configuration service on
// the bus and then pings MongoDB: unreachable also when no MongoDB server
// could be selected.
int StoreStartStatus(const utils::Error& e);

}  // namespace paysvc::bus
