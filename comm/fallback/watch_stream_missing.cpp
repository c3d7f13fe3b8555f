// Linked only while comm/nats_stream.cpp (the durable watchers) is absent, so
// the loop builds on its own; a watcher then reports that it cannot start.
#include "comm/nats_bus.hpp"

namespace paysvc::comm {

utils::Result<void> NatsBus::WatchStream(std::stop_token, std::stop_token, const NatsStreamWather& conf) {
  return utils::Fail("stream watchers are not built into this library: " + conf.Stream);
}

}  // namespace paysvc::comm
