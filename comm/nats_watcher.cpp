#include "comm/nats_watcher.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "utils/printer.hpp"

namespace paysvc::comm {
namespace {

// Takes the one message of a fetch out of the list so that it outlives it.
std::unique_ptr<StreamMsg> FetchOne(natsSubscription* sub) {
  NatsMsgList list;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = natsSubscription_Fetch(list.get(), sub, 1, 5000, &jerr);
  if (s != NATS_OK || list.Count() < 1) return nullptr;
  NatsMsgPtr m = list.Take(0);
  if (!m) return nullptr;
  return std::make_unique<StreamMsg>(std::move(m));
}

// A stop or connection loss with a message still current: give it back at once.
void NakCurrent(std::unique_ptr<StreamMsg>& curr) {
  if (!curr) return;
  auto r = curr->Nak();
  if (r) {
    utils::Println("terminate currMsg ");
  } else {
    utils::Println("terminate currMsg ", r.error().text);
  }
  curr.reset();
}

}  // namespace

utils::Error NatsDetailedError(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (last == s && text != nullptr && *text != '\0') {
    std::string_view t(text);
    // nats.c prefixes its text with the source location "(file.c:123): ".
    if (t.starts_with('(')) {
      auto end = t.find("): ");
      if (end != std::string_view::npos) t.remove_prefix(end + 3);
    }
    return utils::Error{std::string(t), static_cast<int>(s), utils::Domain::kNats, nullptr};
  }
  return utils::Error{natsStatus_GetText(s), static_cast<int>(s), utils::Domain::kNats, nullptr};
}

std::string_view StreamMsg::Subject() const { return MsgSubject(msg_.get()); }

std::string_view StreamMsg::Data() const { return MsgData(msg_.get()); }

// nats.c sends a second acknowledgement of a settled message without a word;
// the refusal is tracked here so that callers see it.
utils::Result<void> StreamMsg::Settle(natsStatus (*op)(natsMsg*, jsOptions*), bool final) {
  if (settled_) return utils::Fail("nats: message was already acknowledged");
  natsStatus s = op(msg_.get(), nullptr);
  if (s != NATS_OK) return std::unexpected(NatsDetailedError(s));
  if (final) settled_ = true;
  return {};
}

utils::Result<void> StreamMsg::Ack() { return Settle(&natsMsg_Ack, true); }
utils::Result<void> StreamMsg::Nak() { return Settle(&natsMsg_Nak, true); }
utils::Result<void> StreamMsg::Term() { return Settle(&natsMsg_Term, true); }
utils::Result<void> StreamMsg::InProgress() { return Settle(&natsMsg_InProgress, false); }

std::optional<std::chrono::nanoseconds> StreamAckWait(int64_t ackWaitMinute, double ackWaitMinuteFloat) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::optional<std::chrono::nanoseconds> wait;
  if (ackWaitMinute > 0) {
    constexpr int64_t kMinute = 60'000'000'000;
    wait = std::chrono::nanoseconds(ackWaitMinute > kMax / kMinute ? kMax : ackWaitMinute * kMinute);
  }
  if (ackWaitMinuteFloat > 0) {
    // Truncated to whole nanoseconds; a value beyond the range saturates
    // instead of overflowing the conversion.
    double ns = ackWaitMinuteFloat * 60e9;
    wait = std::chrono::nanoseconds(ns >= 9.2e18 ? kMax : static_cast<int64_t>(ns));
  }
  return wait;
}

utils::Result<JsCtxPtr> JetStreamOf(natsConnection* nc) {
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, nc, nullptr);
  if (s != NATS_OK) return std::unexpected(NatsDetailedError(s));
  return JsCtxPtr(js);
}

utils::Result<void> AddWorkQueueStream(jsCtx* js, const std::string& streamName, const std::string& topic,
                                       const StreamOptions& options) {
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Replicas = std::max<int64_t>(options.Replicas, 1);
  const char* subjects[] = {topic.c_str()};
  cfg.Name = streamName.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Retention = js_WorkQueuePolicy;
  cfg.Storage = js_FileStorage;
  if (options.Duplicates.count() > 0) cfg.Duplicates = options.Duplicates.count();
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
  JsStreamInfoPtr added(si);
  if (s != NATS_OK) return std::unexpected(NatsDetailedError(s));
  return utils::Ok();
}

utils::Result<void> EnsureWorkQueueStream(jsCtx* js, const std::string& streamName, const std::string& topic,
                                          const StreamOptions& options) {
  auto exists = [&] {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const bool found = js_GetStreamInfo(&si, js, streamName.c_str(), nullptr, &jerr) == NATS_OK;
    JsStreamInfoPtr owned(si);
    return found;
  };
  if (exists()) return utils::Ok();
  auto added = AddWorkQueueStream(js, streamName, topic, options);
  // A server busy with adds racing for one stream answers some of them with no
  // responders: a refusal of the moment, so ask again, a few times, briefly.
  for (auto pause = std::chrono::milliseconds(20);
       !added && added.error().code == NATS_NO_RESPONDERS && pause <= std::chrono::milliseconds(160); pause *= 2) {
    std::this_thread::sleep_for(pause);
    if (exists()) return utils::Ok();
    added = AddWorkQueueStream(js, streamName, topic, options);
  }
  // Instances that see the stream missing at once all add it, and the server
  // may refuse the adds that lose (as overlapping the winner's subjects); an
  // add whose answer came too late may have made it as well. Either way the
  // stream is there to publish on.
  if (!added && exists()) return utils::Ok();
  return added;
}

utils::Result<JsCtxPtr> CreateStreamOn(natsConnection* nc, const std::string& streamName, const std::string& topic,
                                       const StreamOptions& options) {
  auto js = JetStreamOf(nc);
  if (!js) return js;
  if (auto added = EnsureWorkQueueStream(js->get(), streamName, topic, options); !added) {
    utils::Println("bus CreateStream err=>", added.error().text);
    return std::unexpected(added.error());
  }
  return js;
}

utils::Result<void> WatchStreamOn(natsConnection* nc, const WatchControl& control, const NatsStreamWather& conf) {
  utils::Println("Watching Stream ", conf.Stream, conf.Topic, conf.Queue);
  auto js = CreateStreamOn(nc, conf.Stream, conf.Topic, control.Streams);
  if (!js) {
    utils::Println("WatchStream  error=>", js.error().text);
    return std::unexpected(js.error());
  }

  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = conf.Stream.c_str();
  so.Config.AckPolicy = js_AckExplicit;
  if (auto wait = StreamAckWait(conf.AckWaitMinute, conf.AckWaitMinuteFloat)) so.Config.AckWait = wait->count();

  natsSubscription* raw = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_PullSubscribe(&raw, js->get(), conf.Topic.c_str(), conf.Queue.c_str(), nullptr, &so, &jerr);
  NatsSubscriptionPtr sub(raw);
  if (s != NATS_OK) {
    auto err = NatsDetailedError(s);
    utils::Println("WatchStream QueueSubscribeSync err ", conf.Stream, conf.Topic, err.text);
    return std::unexpected(err);
  }
  utils::Println("Watching Stream succ=>", conf.Stream, conf.Topic, conf.Queue);

  std::unique_ptr<StreamMsg> curr;
  for (;;) {
    if (control.Termed()) {
      utils::Println("Watching Stream Termed", conf.Stream, conf.Topic);
      NakCurrent(curr);
      control.Quit();
      return {};
    }
    if (control.ConnClosed()) {
      utils::Println("Watching Stream Conn closed", conf.Stream, conf.Topic);
      NakCurrent(curr);
      return {};
    }
    curr.reset();
    curr = FetchOne(sub.get());
    if (!curr) {
      if (control.Observer) control.Observer->WatcherFetch(conf.Stream, FetchOutcome::kEmpty, 0);
      continue;
    }

    jsMsgMetaData* rawMeta = nullptr;
    uint64_t delivered = 0;
    if (natsMsg_GetMetaData(&rawMeta, curr->Raw()) == NATS_OK) {
      JsMsgMetaDataPtr meta(rawMeta);
      delivered = meta->NumDelivered;
      utils::Println("meta for ", meta->Stream != nullptr ? meta->Stream : "", "#", conf.Topic, "#",
                     meta->Consumer != nullptr ? meta->Consumer : "", "#");
      utils::Println("meta NumDelivered", meta->NumDelivered, "NumPending ", meta->NumPending);
      utils::Println("meta Sequence.Consumer", meta->Sequence.Consumer, "Sequence.Stream ", meta->Sequence.Stream);
    }
    if (control.Observer) control.Observer->WatcherFetch(conf.Stream, FetchOutcome::kMessage, delivered);

    if (conf.Cb2) {
      conf.Cb2(*curr);
      curr.reset();
      continue;
    }
    if (!conf.Cb || !conf.Entity) {
      // Without a value to decode into, Cb cannot be served either.
      utils::Println("error no stream wather callback!!!!");
      curr.reset();
      continue;
    }
    auto value = conf.Entity();
    auto decoded = value ? value->Decode(curr->Data()) : utils::Fail("stream watcher entity is empty");
    if (decoded) {
      conf.Cb(*curr, value.get());
      curr.reset();
      continue;
    }
    // Never redelivered: an undecodable payload would fail the same way again.
    (void)curr->Term();
    utils::Println("work msg err=>", decoded.error().text);
  }
}

utils::Result<void> NatsBus::WatchStream(std::stop_token ctxTerm, std::stop_token ctxConn, const NatsStreamWather& conf) {
  WatchControl control;
  control.Termed = [&ctxTerm] { return ctxTerm.stop_requested(); };
  control.ConnClosed = [&ctxConn] { return ctxConn.stop_requested(); };
  control.Quit = [this] { Quit(); };
  control.Streams = stream_options_;
  control.Observer = Observer();
  return WatchStreamOn(GetNatsConn(), control, conf);
}

}  // namespace paysvc::comm
