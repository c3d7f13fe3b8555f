// Durable JetStream watchers: one task per registration (NatsStreamWather of
// comm/nats_bus.hpp) consumes a stream through a durable pull consumer and
// hands each message to a callback.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "comm/nats_bus.hpp"
#include "comm/nats_handles.hpp"
#include "utils/error.hpp"

namespace paysvc::comm {

// A JetStream message handed to a watcher callback. Acknowledgement is the
// callback's duty; the watcher never acknowledges on its own.
class StreamMsg {
 public:
  explicit StreamMsg(NatsMsgPtr msg) : msg_(std::move(msg)) {}
  StreamMsg(const StreamMsg&) = delete;
  StreamMsg& operator=(const StreamMsg&) = delete;

  std::string_view Subject() const;
  std::string_view Data() const;

  utils::Result<void> Ack();
  utils::Result<void> Nak();
  utils::Result<void> Term();
  utils::Result<void> InProgress();

  // True once the message was acknowledged, refused or terminated.
  bool Settled() const { return settled_; }
  natsMsg* Raw() const { return msg_.get(); }

 private:
  utils::Result<void> Settle(natsStatus (*op)(natsMsg*, jsOptions*), bool final);

  NatsMsgPtr msg_;
  bool settled_ = false;
};

// The JetStream context of a connection with the client's default options
// (request wait 5 s).
utils::Result<JsCtxPtr> JetStreamOf(natsConnection* nc);

// Adds a stream of work-queue retention and file storage whose one subject is
// topic, with the replicas of options; nothing else is set.
utils::Result<void> AddWorkQueueStream(jsCtx* js, const std::string& streamName, const std::string& topic,
                                       const StreamOptions& options = {});
// Done once a stream of the name exists: any failed lookup counts as missing,
// a missing stream is added as AddWorkQueueStream does, and an add that fails
// because another client added the stream meanwhile counts as done.
utils::Result<void> EnsureWorkQueueStream(jsCtx* js, const std::string& streamName, const std::string& topic,
                                          const StreamOptions& options = {});
// The JetStream context once the stream exists, as EnsureWorkQueueStream makes it.
utils::Result<JsCtxPtr> CreateStreamOn(natsConnection* nc, const std::string& streamName, const std::string& topic,
                                       const StreamOptions& options = {});

// The error of a failed nats.c call with the client's own detail (such as
// the server's reason for refusing a message) when it has one for this
// status, else the status text.
utils::Error NatsDetailedError(natsStatus s);

// The consumer's ack wait: minutes × 60 s from the whole-minute setting, then
// from the fractional one (which wins when both are set); none leaves the
// server's default.
std::optional<std::chrono::nanoseconds> StreamAckWait(int64_t ackWaitMinute, double ackWaitMinuteFloat);

// What a running watcher needs from its bus: the two contexts, tested without
// waiting, the bus's quit and the settings of a stream it has to create.
struct WatchControl {
  std::function<bool()> Termed;
  std::function<bool()> ConnClosed;
  std::function<void()> Quit;
  StreamOptions Streams;
  BusObserver* Observer = nullptr;  // told of every fetch; may be none
};

// Runs one watcher until stop or connection loss; an error only when it
// cannot start.
utils::Result<void> WatchStreamOn(natsConnection* nc, const WatchControl& control, const NatsStreamWather& conf);

}  // namespace paysvc::comm
