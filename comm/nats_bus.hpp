// The bus object: one NATS connection, its loop, the registered request/reply
// services and stream watchers, and the request operations.
//
//   auto bus = comm::NewNatsBus2(url, -1, 2, {}, {comm::MakeReplyer<Req, Resp>(...)}).value();
//   std::thread([&] { bus->Run(); });   // serves until the process ends
//   bus->RequestApi("subject", req, 5s, out);
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comm/bus_observer.hpp"
#include "comm/nats_handles.hpp"
#include "comm/nats_json.hpp"
#include "comm/executor.hpp"
#include "utils/component.hpp"
#include "utils/error.hpp"

namespace paysvc::comm {

using Duration = std::chrono::nanoseconds;

// A JetStream message handed to a stream watcher's callbacks; defined with the
// watchers in comm/nats_stream.hpp.
class StreamMsg;

using CreateEnity = std::function<std::unique_ptr<EntityValue>()>;
using WatcherCallback = std::function<void(StreamMsg& msg, EntityValue* value)>;
using WatcherCallback2 = std::function<void(StreamMsg& msg)>;

// One durable stream watcher registration.
struct NatsStreamWather {
  std::string Stream;
  std::string Topic;
  std::string Queue;
  int64_t AckWaitMinute = 0;
  double AckWaitMinuteFloat = 0;
  CreateEnity Entity;
  WatcherCallback Cb;
  WatcherCallback2 Cb2;
  bool Exported = false;
};

// The settings of every stream the bus creates, for watchers and pushes
// alike. A stream that exists already is used as it is, except that a push
// widens a shorter duplicate window (comm::StreamPublisher).
struct StreamOptions {
  int64_t Replicas = 1;  // copies a clustered JetStream keeps; 0 or less counts as 1
  // The window in which a second message with the same Nats-Msg-Id is
  // dropped; zero leaves the server's default.
  Duration Duplicates{0};
};

// Starts one more stream watcher while the loop runs.
using StartStreamWatcherHandle = std::function<utils::Result<void>(const NatsStreamWather& conf)>;

// A received message as handlers see it, borrowed for the call.
// The header a requester may tell its time-out in (nanoseconds, as text):
// the service then stops working for it once the requester has given up.
inline constexpr const char* kTimeoutHeader = "Timeout";

struct Msg {
  std::string_view Subject;
  std::string_view Reply;  // empty when the sender expects no reply
  std::string_view Data;
  // A request's: when its requester stops waiting (its kTimeoutHeader from
  // the request's arrival, else the bus's request cap); none: no deadline.
  std::optional<std::chrono::steady_clock::time_point> Deadline{};
  // Requested once the bus has stopped taking requests and its drain budget
  // has passed: work not started by then is not started.
  std::stop_token Stop{};
};

// Raw handler: the reply is the returned value as JSON; no value, no reply.
using ReplyerHandle = std::function<ReplyValue(const Msg& msg, EntityValue* value)>;
// Envelope handler: the reply is a NatsResponse.
using ReplyerHandle2 = std::function<utils::Result<ReplyValue>(const Msg& msg, EntityValue* value)>;

// One request/reply service. Requests of one subject are served concurrently,
// on the bus's executor, at most the bus's MaxInFlight at a time across its
// services.
struct NatsMsgReplyer {
  std::string Subject;
  CreateEnity Entity;  // absent: the body is not decoded, handlers get nullptr
  bool Exported = false;
  ReplyerHandle Cb;  // wins when both are set
  ReplyerHandle2 Cb2;
};

// The reply envelope.
struct NatsResponse {
  int64_t ErrorNo = 200;
  std::string ErrorDesc;
  std::string Result;
};
std::string ToJson(const NatsResponse& r);
utils::Result<NatsResponse> NatsResponseFromJson(std::string_view json);

using SubscribeCallback = std::function<ReplyValue(EntityValue* value, const Msg& msg)>;

struct SubOption {
  std::string Sub;
  CreateEnity Obj;
  SubscribeCallback Call;
};

// Ends a subscription; calling it again does nothing.
using CancelSubscribe = std::function<void()>;

// One publish option of the JetStream client, applied in list order.
using PubOpt = std::function<void(jsPubOptions& opts)>;

struct RequestOptions {
  Duration Timeout{0};
  std::vector<PubOpt> PubOpts;
  std::string DeployPack;
};

// Body of RequestPackApi.
struct ReqPackApi {
  RawJson Payload{"null"};
  std::string Subject;
  int64_t Timeout = 0;  // nanoseconds
};
std::string ToJson(const ReqPackApi& r);
utils::Result<void> ReadJson(const boost::json::value& jv, ReqPackApi& out);

// The body a stream-watcher task runs (WatchStream unless replaced).
using WatchStreamBody =
    std::function<utils::Result<void>(std::stop_token ctxTerm, std::stop_token ctxConn, const NatsStreamWather& conf)>;

// A plain subscription's handler, run on the bus's executor one message at a
// time, in the order they came.
using MsgHandler = std::function<void(const Msg& msg)>;

inline constexpr std::string_view kDefaultNatsUrl = "nats://127.0.0.1:4222";

class NatsBus;
class StreamPublisher;  // comm/nats_stream.hpp

// What a bus is given at its construction, before the client's threads start.
struct BusOptions {
  // Hears of requests, connection changes, watcher fetches and pushes; none: no one.
  std::shared_ptr<BusObserver> Observer;
  // Runs the handlers; none: the bus makes one of its own ("bus-work").
  std::shared_ptr<Executor> Work;
  // How many requests the services handle at once (0 counts as 1); further
  // ones wait, none is dropped.
  std::size_t MaxInFlight = kDefaultMaxInFlight;
};

utils::Result<std::unique_ptr<NatsBus>> NewNatsBus(std::string natsUri, int64_t MaxReconnect,
                                                   int64_t ReconnDelaySecond,
                                                   std::vector<NatsStreamWather> streamWacther,
                                                   BusOptions options = {});
utils::Result<std::unique_ptr<NatsBus>> NewNatsBus2(std::string natsUri, int64_t MaxReconnect,
                                                    int64_t ReconnDelaySecond,
                                                    std::vector<NatsStreamWather> streamWacther,
                                                    std::vector<NatsMsgReplyer> replyers, BusOptions options = {});

// As a component (utils::Component), the bus's intake: Start runs the loop on
// a thread of its own ("bus-loop"), so that the services take requests and
// the watchers start; StopIntake ends the services' subscriptions; Stop waits
// until every request taken is answered. The connection itself stays open
// for those still publishing on it, until Quit.
class NatsBus : public utils::Component {
 public:
  // Stops a running loop (Run then returns) and closes the connection. A
  // handler still running keeps the connection and its own registration until
  // it returns (its reply then fails); nothing is freed under it.
  ~NatsBus() override;
  NatsBus(const NatsBus&) = delete;
  NatsBus& operator=(const NatsBus&) = delete;

  // The bus loop: starts watchers and services, then takes connection events
  // until the process ends. Returns only when the bus is destroyed. Each
  // service is subscribed once; the client keeps its subscription across
  // reconnects, and services added later are subscribed at the next one.
  void Run(std::function<void()> cb = nullptr);
  utils::Result<void> Start() override;
  bool Stop(std::chrono::steady_clock::time_point deadline) override { return WaitIdle(deadline); }

  // How many requests the services handle at once (0 counts as 1); further
  // ones wait, none is dropped. BusOptions::MaxInFlight until set.
  void SetMaxInFlight(std::size_t n);
  // The deadline of a request whose requester tells no time-out, from its
  // arrival; zero (the default): none.
  void SetRequestCap(Duration cap);

  // BusOptions::Observer; nullptr when none.
  BusObserver* Observer() const;
  // Whether the bus loop runs (Run has started and not yet returned).
  bool Running() const;
  // Whether the connection is up now (not reconnecting, not closed).
  bool Connected() const;
  // Whether the connection is closed: given up by the client, or by Quit.
  bool Closed() const;
  // Called once, on the loop's thread, when the client has given the
  // connection up for good (its reconnect attempts used up), with the
  // client's last error; not when Quit or the destructor closes it. Nothing
  // reconnects a closed connection: what follows is the owner's decision.
  // Set before Run.
  void SetClosedHandler(std::function<void(const utils::Error& reason)> handler);

  void AddStreamWacher(std::vector<NatsStreamWather> list);
  void AddReplyers(std::vector<NatsMsgReplyer> list);
  // Copies of the registration lists.
  std::vector<NatsStreamWather> StreamWatchers() const;
  std::vector<NatsMsgReplyer> Replyers() const;
  // The start handle; empty until Run has set it.
  StartStreamWatcherHandle RuntimeStartStreamWatcher() const;

  // Set before Run, like the registrations; read by every stream creation.
  void SetStreamOptions(StreamOptions options) { stream_options_ = options; }
  const StreamOptions& GetStreamOptions() const { return stream_options_; }

  // Stops the services taking requests, lets the requests already taken
  // finish and answer (waiting at most about a second), then drains and
  // closes the connection. Safe to call again and from several threads.
  void Quit();
  // Quit's steps for an owner that stops the process in order: StopIntake
  // ends the services' subscriptions (the requests already taken are still
  // served); WaitIdle waits until every request taken is answered, false at
  // the deadline.
  void StopIntake() override;
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) const;
  // What SIGINT and SIGTERM do to a bus that watches them: the loop's
  // termination context ends, so that the watchers stop and Quit follows.
  void Terminate();
  // Whether Run takes SIGINT and SIGTERM as Terminate (the default). Set
  // before Run.
  void SetTermOnSignals(bool on) { term_on_signals_ = on; }
  // Called by Quit once the services' requests are answered and before the
  // connection closes, with Quit's deadline: for others still publishing on
  // this bus (the HTTP handlers) to finish first.
  void SetQuitWait(std::function<void(std::chrono::steady_clock::time_point deadline)> wait);
  natsConnection* GetNatsConn() const;
  // The JetStream publisher of this connection, made on first use (comm/nats_stream.cpp).
  StreamPublisher& Publisher();

  // The duplicate window of the streams this bus creates, and the least its
  // pushes leave on a stream that exists; zero leaves the server's default.
  // Set before Run.
  void SetStreamDuplicates(Duration window) { stream_options_.Duplicates = window; }
  Duration StreamDuplicates() const { return stream_options_.Duplicates; }

  // One durable watcher's loop (comm/nats_stream.cpp).
  utils::Result<void> WatchStream(std::stop_token ctxTerm, std::stop_token ctxConn, const NatsStreamWather& conf);
  // Replaces the body the loop runs for each watcher; for observing the loop.
  void SetWatchStreamBody(WatchStreamBody body);

  utils::Result<CancelSubscribe> Subscribe(std::string_view topic, MsgHandler handler);
  utils::Result<CancelSubscribe> SubscribeOnce(SubOption option);
  utils::Result<CancelSubscribe> QueueSubscribe(SubOption option);

  utils::Result<void> Publish(std::string_view topic, std::string_view data);
  // A value that cannot be encoded is not published: the error comes back.
  template <class T>
  utils::Result<void> PublishObj(std::string_view topic, const T& obj) {
    auto json = EncodeJson(obj);
    if (!json) return EncodeFailed(topic, json.error());
    return Publish(topic, *json);
  }

  // The raw exchange: the reply body, or the client's error. told: the
  // time-out the request tells in kTimeoutHeader (none: no header).
  utils::Result<std::string> RequestBytes(std::string_view subject, std::string_view body, Duration timeout,
                                          std::optional<Duration> told = std::nullopt);

  // Sends data as JSON (kNoData: an empty body) and decodes the reply into out.
  template <class Data, class Out>
  utils::Result<void> Request(std::string_view subject, const Data& data, Duration timeout, Out& out) {
    std::string body;
    if constexpr (!std::is_same_v<Data, NoData>) {
      auto json = EncodeJson(data);
      if (!json) return EncodeFailed(subject, json.error());
      body = std::move(*json);
    }
    auto reply = RequestBytes(subject, body, timeout);
    if (!reply) return std::unexpected(reply.error());
    return DecodeInto(*reply, out);
  }

  // An envelope exchange, one at a time per bus; out receives "Result".
  template <class Data, class Out>
  utils::Result<void> RequestApi(std::string_view subject, const Data& data, Duration timeout, Out& out) {
    auto body = BodyOf(subject, data);
    if (!body) return std::unexpected(body.error());
    JsonSink sink = [&out](std::string_view json) { return DecodeInto(json, out); };
    return RequestApiBody(subject, *body, timeout, &sink);
  }
  template <class Data>
  utils::Result<void> RequestApi(std::string_view subject, const Data& data, Duration timeout) {
    auto body = BodyOf(subject, data);
    if (!body) return std::unexpected(body.error());
    return RequestApiBody(subject, *body, timeout, nullptr);
  }

  // An envelope exchange through a pack relay ("<pack>.pack.public.api").
  template <class Payload, class Out>
  utils::Result<void> RequestPackApi(std::string_view subject, const Payload& payload, Out& out,
                                     const RequestOptions* options = nullptr) {
    auto json = EncodeJson(payload);
    if (!json) return EncodeFailed(subject, json.error());
    JsonSink sink = [&out](std::string_view j) { return DecodeInto(j, out); };
    return RequestPackApiBody(subject, RawJson{std::move(*json)}, &sink, options);
  }
  template <class Payload>
  utils::Result<void> RequestPackApi(std::string_view subject, const Payload& payload,
                                     const RequestOptions* options = nullptr) {
    auto json = EncodeJson(payload);
    if (!json) return EncodeFailed(subject, json.error());
    return RequestPackApiBody(subject, RawJson{std::move(*json)}, nullptr, options);
  }

  utils::Result<void> RequestApiBody(std::string_view subject, std::string_view body, Duration timeout,
                                     const JsonSink* out);
  utils::Result<void> RequestPackApiBody(std::string_view subject, RawJson payload, const JsonSink* out,
                                         const RequestOptions* options);

 private:
  friend utils::Result<std::unique_ptr<NatsBus>> NewNatsBus(std::string, int64_t, int64_t,
                                                            std::vector<NatsStreamWather>, BusOptions);
  // The connection and what a handler needs; shared by the bus and every
  // handler in flight, so that it outlives a bus destroyed under them.
  struct Core;
  // One subscription; the client's closure owns it until the client reports
  // the subscription complete.
  struct SubEntry;
  struct WatcherTask;

  NatsBus();

  template <class Data>
  static utils::Result<std::string> BodyOf(std::string_view subject, const Data& data) {
    if constexpr (std::is_same_v<Data, NoData>) {
      return std::string();
    } else {
      auto json = EncodeJson(data);
      if (!json) return EncodeFailed(subject, json.error());
      return std::move(*json);
    }
  }
  // Logs a value that could not be encoded for subject; the error to return.
  static std::unexpected<utils::Error> EncodeFailed(std::string_view subject, const utils::Error& e);

  static void OnDisconnected(natsConnection* c, void* closure);
  static void OnReconnected(natsConnection* c, void* closure);
  static void OnClosed(natsConnection* c, void* closure);
  static void OnMsg(natsConnection* c, natsSubscription* sub, natsMsg* msg, void* closure);
  static void OnSubComplete(void* closure);
  static void ServeRequest(Core& core, const NatsMsgReplyer& r, natsMsg* msg,
                           std::chrono::steady_clock::time_point arrived);
  static void ReportRequest(Core& core, std::string_view subject, RequestOutcome outcome,
                            std::chrono::steady_clock::time_point started);

  // Subscribes handler, which runs in lane; the client's delivery thread
  // only hands the messages over.
  utils::Result<std::shared_ptr<SubEntry>> AddSubscription(std::string_view subject, const std::string* queue,
                                                           Executor::Lane lane,
                                                           std::function<void(natsSubscription*, NatsMsgPtr, std::chrono::steady_clock::time_point)> handler);
  static CancelSubscribe CancelFor(const std::shared_ptr<SubEntry>& e);
  utils::Result<CancelSubscribe> SubscribeWith(SubOption option, bool once);
  bool SubscribeReplyer(const NatsMsgReplyer& r);
  std::vector<std::shared_ptr<SubEntry>> Services() const;
  void StartSubscribe();
  void StartWatcher(const NatsStreamWather& conf, std::stop_token ctxTerm, std::stop_token ctxConn);
  void JoinWatchers(bool only_finished);
  void Drain();

  std::mutex mu;
  std::shared_ptr<Core> core_;  // the connection nc and the hand-over reconnChan
  std::vector<NatsStreamWather> streamWacther;
  std::vector<NatsMsgReplyer> replyers;
  StartStreamWatcherHandle runtimeStartStreamWatcher;

  std::string url_;  // as given, for the connection lines
  StreamOptions stream_options_;
  mutable std::mutex lists_mu_;  // registration lists and the start handle
  WatchStreamBody watch_body_;
  std::function<void(std::chrono::steady_clock::time_point)> quit_wait_;
  std::vector<bool> replyer_subscribed_;  // by index into replyers; the loop's alone

  mutable std::mutex ctx_mu_;
  std::stop_source ctxTerm_;
  std::stop_source ctxConn_;

  std::mutex watchers_mu_;
  std::vector<std::unique_ptr<WatcherTask>> watchers_;
  bool watchers_closed_ = false;

  std::once_flag quit_once_;
  bool term_on_signals_ = true;

  mutable std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool running_ = false;
  std::thread loop_;  // Start's

  std::once_flag publisher_once_;
  std::shared_ptr<StreamPublisher> publisher_;  // holds a reference on the connection
};

// A typed envelope service: the body is decoded into a fresh Req, cb's value
// (or error) becomes the NatsResponse.
template <class Req, class Resp>
NatsMsgReplyer MakeReplyer(std::string subject, Decoder<Req> decode,
                           std::function<utils::Result<Resp>(const Msg& msg, Req& req)> cb) {
  NatsMsgReplyer r;
  r.Subject = std::move(subject);
  r.Entity = [decode = std::move(decode)]() -> std::unique_ptr<EntityValue> {
    return std::make_unique<TypedEntity<Req>>(decode);
  };
  r.Cb2 = [cb = std::move(cb)](const Msg& msg, EntityValue* v) -> utils::Result<ReplyValue> {
    auto res = cb(msg, EntityAs<Req>(v));
    if (!res) return std::unexpected(res.error());
    return ReplyValue::Of(*res);
  };
  return r;
}

template <class Req, class Resp>
NatsMsgReplyer MakeReplyer(std::string subject, std::function<utils::Result<Resp>(const Msg& msg, Req& req)> cb) {
  return MakeReplyer<Req, Resp>(std::move(subject), JsonDecoder<Req>(), std::move(cb));
}

}  // namespace paysvc::comm
