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

#include "comm/nats_handles.hpp"
#include "comm/nats_json.hpp"
#include "comm/rendezvous.hpp"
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

struct NatsTopicWather {
  std::string Topic;
  WatcherCallback Cb;
};

// Starts one more stream watcher while the loop runs.
using StartStreamWatcherHandle = std::function<utils::Result<void>(const NatsStreamWather& conf)>;

// Raw handler: the reply is the returned value as JSON; no value, no reply.
using ReplyerHandle = std::function<ReplyValue(natsMsg* msg, EntityValue* value)>;
// Envelope handler: the reply is a NatsResponse.
using ReplyerHandle2 = std::function<utils::Result<ReplyValue>(natsMsg* msg, EntityValue* value)>;

// One request/reply service.
struct NatsMsgReplyer {
  std::string Subject;
  CreateEnity Entity;  // absent: the body is not decoded, handlers get nullptr
  bool Exported = false;
  Duration Timeout{0};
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

using SubscribeCallback = std::function<ReplyValue(EntityValue* value, natsMsg* msg)>;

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

// A plain subscription's handler; the message is borrowed for the call.
using MsgHandler = std::function<void(natsMsg* msg)>;

inline constexpr std::string_view kDefaultNatsUrl = "nats://127.0.0.1:4222";

class NatsBus;

utils::Result<std::unique_ptr<NatsBus>> NewNatsBus(std::string natsUri, int64_t MaxReconnect,
                                                   int64_t ReconnDelaySecond,
                                                   std::vector<NatsStreamWather> streamWacther);
utils::Result<std::unique_ptr<NatsBus>> NewNatsBus2(std::string natsUri, int64_t MaxReconnect,
                                                    int64_t ReconnDelaySecond,
                                                    std::vector<NatsStreamWather> streamWacther,
                                                    std::vector<NatsMsgReplyer> replyers);

class NatsBus {
 public:
  // Stops a running loop (Run then returns), closes the connection and waits
  // until no handler of this bus runs any more.
  ~NatsBus();
  NatsBus(const NatsBus&) = delete;
  NatsBus& operator=(const NatsBus&) = delete;

  // The bus loop: starts watchers and services, then takes connection events
  // until the process ends. Returns only when the bus is destroyed.
  void Run(std::function<void()> cb = nullptr);

  void AddStreamWacher(std::vector<NatsStreamWather> list);
  void AddReplyers(std::vector<NatsMsgReplyer> list);
  // Copies of the registration lists.
  std::vector<NatsStreamWather> StreamWatchers() const;
  std::vector<NatsMsgReplyer> Replyers() const;
  // The start handle; empty until Run has set it.
  StartStreamWatcherHandle RuntimeStartStreamWatcher() const;

  // Drains the connection and closes it at once.
  void Quit();
  natsConnection* GetNatsConn() const { return nc.get(); }

  // The duplicate window of the streams this bus creates; zero leaves the
  // server's default. Set before Run.
  void SetStreamDuplicates(Duration window) { stream_duplicates_ = window; }
  Duration StreamDuplicates() const { return stream_duplicates_; }

  // One durable watcher's loop (comm/nats_stream.cpp).
  utils::Result<void> WatchStream(std::stop_token ctxTerm, std::stop_token ctxConn, const NatsStreamWather& conf);
  // Replaces the body the loop runs for each watcher; for observing the loop.
  void SetWatchStreamBody(WatchStreamBody body);

  utils::Result<natsSubscription*> Subscribe(std::string_view topic, MsgHandler handler);
  utils::Result<CancelSubscribe> SubscribeOnce(SubOption option);
  utils::Result<CancelSubscribe> QueueSubscribe(SubOption option);

  utils::Result<void> Publish(std::string_view topic, std::string_view data);
  template <class T>
  utils::Result<void> PublishObj(std::string_view topic, const T& obj) {
    auto json = EncodeJson(obj);
    return Publish(topic, json ? std::string_view(*json) : std::string_view());
  }

  // The raw exchange: the reply body, or the client's error.
  utils::Result<std::string> RequestBytes(std::string_view subject, std::string_view body, Duration timeout);

  // Sends data as JSON (kNoData: an empty body) and decodes the reply into out.
  template <class Data, class Out>
  utils::Result<void> Request(std::string_view subject, const Data& data, Duration timeout, Out& out) {
    std::string body;
    if constexpr (!std::is_same_v<Data, NoData>) {
      auto json = EncodeJson(data);
      if (!json) return std::unexpected(json.error());
      body = std::move(*json);
    }
    auto reply = RequestBytes(subject, body, timeout);
    if (!reply) return std::unexpected(reply.error());
    return DecodeInto(*reply, out);
  }

  // An envelope exchange, one at a time per bus; out receives "Result".
  template <class Data, class Out>
  utils::Result<void> RequestApi(std::string_view subject, const Data& data, Duration timeout, Out& out) {
    JsonSink sink = [&out](std::string_view json) { return DecodeInto(json, out); };
    return RequestApiBody(subject, BodyOrEmpty(data), timeout, &sink);
  }
  template <class Data>
  utils::Result<void> RequestApi(std::string_view subject, const Data& data, Duration timeout) {
    return RequestApiBody(subject, BodyOrEmpty(data), timeout, nullptr);
  }

  // An envelope exchange through a pack relay ("<pack>.pack.public.api").
  template <class Payload, class Out>
  utils::Result<void> RequestPackApi(std::string_view subject, const Payload& payload, Out& out,
                                     const RequestOptions* options = nullptr) {
    auto json = EncodeJson(payload);
    if (!json) return std::unexpected(json.error());
    JsonSink sink = [&out](std::string_view j) { return DecodeInto(j, out); };
    return RequestPackApiBody(subject, RawJson{std::move(*json)}, &sink, options);
  }
  template <class Payload>
  utils::Result<void> RequestPackApi(std::string_view subject, const Payload& payload,
                                     const RequestOptions* options = nullptr) {
    auto json = EncodeJson(payload);
    if (!json) return std::unexpected(json.error());
    return RequestPackApiBody(subject, RawJson{std::move(*json)}, nullptr, options);
  }

  utils::Result<void> RequestApiBody(std::string_view subject, std::string_view body, Duration timeout,
                                     const JsonSink* out);
  utils::Result<void> RequestPackApiBody(std::string_view subject, RawJson payload, const JsonSink* out,
                                         const RequestOptions* options);

 private:
  friend utils::Result<std::unique_ptr<NatsBus>> NewNatsBus(std::string, int64_t, int64_t,
                                                            std::vector<NatsStreamWather>);
  struct SubEntry;
  struct WatcherTask;

  NatsBus();

  template <class Data>
  static std::string BodyOrEmpty(const Data& data) {
    if constexpr (std::is_same_v<Data, NoData>) {
      return {};
    } else {
      auto json = EncodeJson(data);
      return json ? std::move(*json) : std::string();
    }
  }

  static void OnDisconnected(natsConnection* c, void* closure);
  static void OnReconnected(natsConnection* c, void* closure);
  static void OnClosed(natsConnection* c, void* closure);
  static void OnMsg(natsConnection* c, natsSubscription* sub, natsMsg* msg, void* closure);
  static void OnSubComplete(void* closure);

  // Subscribes with handler; the entry stays with the bus until it is destroyed.
  utils::Result<std::shared_ptr<SubEntry>> AddSubscription(std::string_view subject, const std::string* queue,
                                                           std::function<void(natsSubscription*, natsMsg*)> handler);
  static CancelSubscribe CancelFor(const std::shared_ptr<SubEntry>& e);
  utils::Result<CancelSubscribe> SubscribeWith(SubOption option, bool once);
  void SubscribeReplyer(const NatsMsgReplyer& r);
  void ServeRequest(const NatsMsgReplyer& r, natsMsg* msg);
  void StartSubscribe();
  void StartWatcher(const NatsStreamWather& conf, std::stop_token ctxTerm, std::stop_token ctxConn);
  void JoinWatchers(bool only_finished);
  std::stop_token CurrentConn() const;

  std::mutex mu;
  NatsConnectionPtr nc;
  Rendezvous<int> reconnChan;
  std::vector<NatsStreamWather> streamWacther;
  std::vector<NatsTopicWather> topicWatcher;
  std::vector<NatsMsgReplyer> replyers;
  StartStreamWatcherHandle runtimeStartStreamWatcher;

  std::string url_;  // as given, for the connection lines
  Duration stream_duplicates_{0};
  mutable std::mutex lists_mu_;  // registration lists and the start handle
  WatchStreamBody watch_body_;

  mutable std::mutex ctx_mu_;
  std::stop_source ctxTerm_;
  std::stop_source ctxConn_;

  std::mutex subs_mu_;
  std::vector<std::shared_ptr<SubEntry>> subs_;

  std::mutex watchers_mu_;
  std::vector<std::unique_ptr<WatcherTask>> watchers_;
  bool watchers_closed_ = false;

  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool running_ = false;
  bool closed_ = false;
};

// A typed envelope service: the body is decoded into a fresh Req, cb's value
// (or error) becomes the NatsResponse.
template <class Req, class Resp>
NatsMsgReplyer MakeReplyer(std::string subject, Decoder<Req> decode,
                           std::function<utils::Result<Resp>(natsMsg* msg, Req& req)> cb) {
  NatsMsgReplyer r;
  r.Subject = std::move(subject);
  r.Entity = [decode = std::move(decode)]() -> std::unique_ptr<EntityValue> {
    return std::make_unique<TypedEntity<Req>>(decode);
  };
  r.Cb2 = [cb = std::move(cb)](natsMsg* msg, EntityValue* v) -> utils::Result<ReplyValue> {
    auto res = cb(msg, EntityAs<Req>(v));
    if (!res) return std::unexpected(res.error());
    return ReplyValue::Of(*res);
  };
  return r;
}

template <class Req, class Resp>
NatsMsgReplyer MakeReplyer(std::string subject, std::function<utils::Result<Resp>(natsMsg* msg, Req& req)> cb) {
  return MakeReplyer<Req, Resp>(std::move(subject), JsonDecoder<Req>(), std::move(cb));
}

}  // namespace paysvc::comm
