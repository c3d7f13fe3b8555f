// Stream push and pull over JetStream, addressed by one text
// "stream#topic[#queue]", and the pack relay that does the same on behalf of
// a service over the bus.
//
//   comm::PushMessage(bus, comm::pay::NewAppPaySuccSubject(app), event);
//   comm::PullMessage(bus, "app#a.paysucc", [](comm::StreamMsg& m, comm::EntityValue* v) { ... m.Ack(); });
#pragma once

#include <nats/nats.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "comm/nats_bus.hpp"
#include "comm/nats_json.hpp"
#include "comm/nats_watcher.hpp"
#include "utils/error.hpp"

namespace paysvc::comm {

inline constexpr std::string_view kStreamAddressError = "streamAndTopic should like stream#topic";

// A checked stream address. Queue is the third part when there is one (even
// empty), else the topic with "." turned into "-" and "-queue" appended.
struct StreamAddress {
  std::string Stream;
  std::string Topic;
  std::string Queue;
};

utils::Result<StreamAddress> ParseStreamAddress(std::string_view streamAndTopic);
std::string QueueOfTopic(std::string_view topic);

// Forwarded stream payloads travel as JSON strings holding base64 (standard
// alphabet, padded), the form the platform's services give raw bytes.
std::string EncodeBase64(std::string_view bytes);
utils::Result<std::string> DecodeBase64(std::string_view text);

// JetStream publish options (PubOpt of comm/nats_bus.hpp).
PubOpt PubMsgId(std::string id);
PubOpt PubExpectStream(std::string stream);
PubOpt PubExpectLastMsgId(std::string id);
PubOpt PubExpectLastSeq(uint64_t seq);
PubOpt PubExpectLastSubjectSeq(uint64_t seq);
PubOpt PubMaxWait(int64_t milliseconds);

// The options applied in order; their texts live in the PubOpt objects.
jsPubOptions ToJsPubOptions(const std::vector<PubOpt>& opts);

// The request of PushPackMessage. Payload is the event as JSON text; the
// options travel as one object per option with the fields it sets, e.g.
// [{"MsgId":"x"},{"ExpectLastSeq":5}], and no options as null.
struct ReqStreamApi {
  std::string Subject;
  RawJson Payload{"null"};
  std::vector<PubOpt> PubOpts;
};

// The request of PullPackMessage and the input of CreateRemotePackMessageWatcher.
struct ReqPullPackMessageApi {
  std::string Subject;
  std::string Pack;
  double AckWaitMinute = 0;
  std::string SubjectCallBack;
};

// The answer to a forwarded message.
struct RespPackMessage {
  bool CanAck = false;
};

std::string ToJson(const ReqStreamApi& v);
std::string ToJson(const ReqPullPackMessageApi& v);
std::string ToJson(const RespPackMessage& v);
utils::Result<void> ReadJson(const boost::json::value& jv, ReqStreamApi& out);
utils::Result<void> ReadJson(const boost::json::value& jv, ReqPullPackMessageApi& out);
utils::Result<void> ReadJson(const boost::json::value& jv, RespPackMessage& out);

// Takes the forwarded stream payload; its answer says whether the stream
// message may be acknowledged.
using PackMessageCallback = std::function<utils::Result<RespPackMessage>(const std::string& payload)>;

// The JetStream context of the bus connection (request wait 5 s).
utils::Result<JsCtxPtr> JetStream(NatsBus& bus);
// The JetStream context once the stream exists (created when missing).
utils::Result<JsCtxPtr> CreateStream(NatsBus& bus, const std::string& streamName, const std::string& topic);

// Whether JetStream answers an account information request within wait.
utils::Result<void> JetStreamAnswers(NatsBus& bus, std::chrono::milliseconds wait);

// Publishes on one connection and waits for JetStream's acknowledgement of
// each message. It keeps one JetStream context for the connection's life and
// the names of the streams known to exist, so that a push is one publish and
// its acknowledgement; a stream is looked up (and created when missing) only
// the first time, or again when a publish finds it gone. A stream it creates
// gets the duplicate window when positive: a second message with the same
// Nats-Msg-Id within it is dropped, and its push still counts as done. A
// stream it finds with a shorter window (made by an earlier release or by
// hand) it widens with a stream update; when the server refuses, it still
// publishes there, logs the refusal and reports it in DuplicateWindows. Safe
// for concurrent use.
class StreamPublisher {
 public:
  // options: the settings of the streams it creates.
  explicit StreamPublisher(natsConnection* nc, StreamOptions options = {}) : nc_(nc), options_(options) {}
  StreamPublisher(const StreamPublisher&) = delete;
  StreamPublisher& operator=(const StreamPublisher&) = delete;

  utils::Result<void> Push(std::string_view streamAndTopic, std::string_view json, const std::vector<PubOpt>& opts);

  // An error naming the streams it publishes to whose duplicate window is
  // still shorter than its own; each call first tries to widen them again,
  // so a stream mended by hand clears it. No request when there are none.
  utils::Result<void> DuplicateWindows();

 private:
  utils::Result<jsCtx*> Context();
  utils::Result<void> EnsureStream(jsCtx* js, const StreamAddress& a);
  void Forget(const std::string& stream);
  // Widens the stream's duplicate window to options_.Duplicates when shorter;
  // records or clears the stream in narrow_.
  utils::Result<void> OwnWindow(jsCtx* js, const std::string& stream);

  natsConnection* nc_;
  const StreamOptions options_;
  std::mutex mu_;
  JsCtxPtr js_;
  std::set<std::string> streams_;
  std::map<std::string, std::string> narrow_;  // stream -> why its window is short
};

// A push on a connection of its own (a fresh publisher: the stream is looked up).
utils::Result<void> PushMessageOn(natsConnection* nc, std::string_view streamAndTopic, std::string_view json,
                                  const std::vector<PubOpt>& opts, const StreamOptions& streams = {});

// The event (any value with a JSON form, RawJson for JSON text) on the
// address's stream. An error when the server did not confirm it.
template <class T>
utils::Result<void> PushMessage(NatsBus& bus, std::string_view streamAndTopic, const T& data,
                                const std::vector<PubOpt>& opts = {}) {
  auto address = ParseStreamAddress(streamAndTopic);
  if (!address) return std::unexpected(address.error());
  auto json = EncodeJson(data);
  utils::Result<void> pushed =
      json ? bus.Publisher().Push(streamAndTopic, *json, opts) : std::unexpected(json.error());
  if (BusObserver* o = bus.Observer()) o->StreamPush(address->Stream, pushed.has_value());
  return pushed;
}

// Registers a durable watcher for the address; the payload reaches callback
// as a generic JSON value (TypedEntity<boost::json::value>). Served from the
// next start of the bus loop.
utils::Result<void> PullMessage(NatsBus& bus, std::string_view streamAndTopic, WatcherCallback callback);

// Asks the pack relay to push the event: a request on
// "<pack>.pack.public.message" (pack "comm", 5 s unless options say otherwise).
utils::Result<void> PushPackMessageJson(NatsBus& bus, std::string_view streamAndTopic, RawJson payload,
                                        const RequestOptions* options);
template <class T>
utils::Result<void> PushPackMessage(NatsBus& bus, std::string_view streamAndTopic, const T& payload,
                                    const RequestOptions* options = nullptr) {
  // A malformed address is reported before an unencodable payload.
  if (auto a = ParseStreamAddress(streamAndTopic); !a) return std::unexpected(a.error());
  auto json = EncodeJson(payload);
  if (!json) return std::unexpected(json.error());
  return PushPackMessageJson(bus, streamAndTopic, RawJson{std::move(*json)}, options);
}

// Registers a reply service "<pack>#<address>" that hands forwarded stream
// messages to callback, and asks the relay on "<pack>.pack.pull.message" to
// forward them.
utils::Result<void> PullPackMessage(NatsBus& bus, std::string_view pack, std::string_view streamAndTopic,
                                    double ackWaitMinute, PackMessageCallback callback);

// The relay side: on bus (holding the stream, its loop running) starts a
// watcher for req.Subject that forwards each message to req.SubjectCallBack
// on localBus and acknowledges it when the answer says CanAck. localBus must
// outlive bus's watchers.
utils::Result<void> CreateRemotePackMessageWatcher(NatsBus& bus, const ReqPullPackMessageApi& req, NatsBus& localBus);

}  // namespace paysvc::comm
