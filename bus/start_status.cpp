#include "bus/start_status.hpp"

#include <mongoc/mongoc.h>
#include <nats/nats.h>

namespace paysvc::bus {
namespace {

bool NatsUnreachable(const utils::Error& e) {
  switch (e.code) {
    case NATS_IO_ERROR:
    case NATS_CONNECTION_CLOSED:
    case NATS_NO_SERVER:
    case NATS_STALE_CONNECTION:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_TIMEOUT:
    case NATS_NO_RESPONDERS:
      // The client's statuses carry their own text unchanged; another error
      // with the same code (a store's, a server's answer) does not.
      return e.text == natsStatus_GetText(static_cast<natsStatus>(e.code));
    default:
      return false;
  }
}

}  // namespace

int NatsStartStatus(const utils::Error& e) { return NatsUnreachable(e) ? kStartUnreachable : kStartConfigFailed; }

int StoreStartStatus(const utils::Error& e) {
  if (NatsUnreachable(e)) return kStartUnreachable;
  // The ping's error: "ping: No suitable servers found ..." (a refused or
  // timed-out connection). A refused login can come the same way, with the
  // server's reason in the text: a restart does not mend that one.
  const bool no_server = e.code == MONGOC_ERROR_SERVER_SELECTION_FAILURE && e.text.starts_with("ping: ") &&
                         e.text.find("Authentication failed") == std::string::npos;
  return no_server ? kStartUnreachable : kStartConfigFailed;
}

}  // namespace paysvc::bus
