// What the bus tells an observer about its work: request outcomes, the
// connection's state, watcher fetches and stream pushes. Every method does
// nothing by default, so a bus without an observer behaves as before.
//
// Methods run on the bus's own threads (workers, the client's event thread,
// watcher tasks) and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace paysvc::comm {

enum class RequestOutcome {
  kAnswered200,  // an envelope with ErrorNo 200, or a raw handler's reply
  kAnswered400,  // an envelope with ErrorNo 400
  kTerm,         // the body did not decode: "+TERM"
  kNoReply,      // no reply (a handler gave none, failed, or the reply could not be sent)
};

enum class FetchOutcome {
  kMessage,  // one message handed to the callback
  kEmpty,    // the fetch waited and nothing came (also any fetch error)
};

class BusObserver {
 public:
  virtual ~BusObserver() = default;
  // One request of a service's subject, from taking it to answering it.
  virtual void Request(std::string_view /*subject*/, RequestOutcome, std::chrono::nanoseconds /*elapsed*/) {}
  // The connection went down (false) or came back (true).
  virtual void Connection(bool /*connected*/) {}
  // One fetch of a durable watcher of `stream`; `delivered` is the message's
  // delivery count (1 the first time; 0 when unknown or no message).
  virtual void WatcherFetch(std::string_view /*stream*/, FetchOutcome, uint64_t /*delivered*/) {}
  // One push of an event to `stream` with JetStream's confirmation or without.
  virtual void StreamPush(std::string_view /*stream*/, bool /*ok*/) {}
};

}  // namespace paysvc::comm
