// The payment-success stream the service watches itself (application lumora).
#pragma once

#include "app/deps.hpp"
#include "comm/nats_bus.hpp"
#include "comm/nats_watcher.hpp"

namespace paysvc::bus {

// The watcher's callback: prints the name of the default database of the
// store holder in deps and nothing else (no store write, no event). A failure
// is logged at info level as "系统异常" with its text. The registration of
// SuccPayStream acknowledges each message once this has run.
void SuccPayCallback(const pay::Deps& deps, comm::StreamMsg& msg, comm::EntityValue* value);

}  // namespace paysvc::bus
