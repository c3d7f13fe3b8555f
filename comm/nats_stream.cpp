#include "comm/nats_stream.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "log/logger.hpp"
#include "utils/base64.hpp"
#include "utils/printer.hpp"
#include "utils/json.hpp"

namespace paysvc::comm {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultPack = "comm";
constexpr Duration kPackTimeout = 5s;

std::string Registered(std::string_view streamAndTopic) {
  return "pack message Subject " + std::string(streamAndTopic) + " has registered";
}

// The one object per option of ReqStreamApi.PubOpts: the fields this option
// sets on fresh options.
void WritePubOpt(utils::JsonWriter& w, const PubOpt& opt) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  opt(po);
  w.BeginObject();
  if (po.MaxWait != 0) w.Field("MaxWait", po.MaxWait);
  if (po.MsgId != nullptr) w.Field("MsgId", po.MsgId);
  if (po.ExpectStream != nullptr) w.Field("ExpectStream", po.ExpectStream);
  if (po.ExpectLastMsgId != nullptr) w.Field("ExpectLastMsgId", po.ExpectLastMsgId);
  if (po.ExpectLastSeq != 0) w.Key("ExpectLastSeq").Uint(po.ExpectLastSeq);
  if (po.ExpectLastSubjectSeq != 0) w.Key("ExpectLastSubjectSeq").Uint(po.ExpectLastSubjectSeq);
  if (po.ExpectNoMessage) w.Field("ExpectNoMessage", true);
  w.EndObject();
}

utils::Result<PubOpt> ReadPubOpt(const boost::json::value& jv) {
  if (!jv.is_object()) return utils::Fail("json: cannot unmarshal " + std::string(to_string(jv.kind())) + " into PubOpt");
  const auto& o = jv.get_object();
  struct Fields {
    int64_t maxWait = 0;
    std::optional<std::string> msgId, expectStream, expectLastMsgId;
    int64_t lastSeq = 0, lastSubjectSeq = 0;
    bool noMessage = false;
  } f;
  for (const auto& [key, dst] : {std::pair{"MsgId", &f.msgId}, std::pair{"ExpectStream", &f.expectStream},
                                 std::pair{"ExpectLastMsgId", &f.expectLastMsgId}}) {
    auto v = utils::GetString(o, key);
    if (!v) return std::unexpected(v.error());
    *dst = *v;
  }
  for (const auto& [key, dst] : {std::pair{"MaxWait", &f.maxWait}, std::pair{"ExpectLastSeq", &f.lastSeq},
                                 std::pair{"ExpectLastSubjectSeq", &f.lastSubjectSeq}}) {
    auto v = utils::GetInt64(o, key);
    if (!v) return std::unexpected(v.error());
    if (v->value_or(0) < 0) return utils::Fail("json: negative " + std::string(key) + " in PubOpt");
    *dst = v->value_or(0);
  }
  auto noMsg = utils::GetBool(o, "ExpectNoMessage");
  if (!noMsg) return std::unexpected(noMsg.error());
  f.noMessage = noMsg->value_or(false);
  return PubOpt([f](jsPubOptions& po) {
    if (f.maxWait != 0) po.MaxWait = f.maxWait;
    if (f.msgId) po.MsgId = f.msgId->c_str();
    if (f.expectStream) po.ExpectStream = f.expectStream->c_str();
    if (f.expectLastMsgId) po.ExpectLastMsgId = f.expectLastMsgId->c_str();
    if (f.lastSeq != 0) po.ExpectLastSeq = static_cast<uint64_t>(f.lastSeq);
    if (f.lastSubjectSeq != 0) po.ExpectLastSubjectSeq = static_cast<uint64_t>(f.lastSubjectSeq);
    if (f.noMessage) po.ExpectNoMessage = true;
  });
}

const boost::json::object* AsObject(const boost::json::value& jv, std::string_view type, utils::Error& err) {
  if (jv.is_object()) return &jv.get_object();
  err = utils::Error{"json: cannot unmarshal " + std::string(to_string(jv.kind())) + " into " + std::string(type)};
  return nullptr;
}

void PrintAddress(std::string_view streamAndTopic, const StreamAddress& a) {
  utils::Println("streamAndTopic:", streamAndTopic);
  utils::Println("streamName:", a.Stream);
  utils::Println("topic:", a.Topic);
}

bool WatcherRegistered(const NatsBus& bus, const StreamAddress& a) {
  for (const auto& w : bus.StreamWatchers()) {
    if (w.Stream == a.Stream && w.Topic == a.Topic && w.Queue == a.Queue) return true;
  }
  return false;
}

}  // namespace

std::string EncodeBase64(std::string_view in) { return utils::Base64Encode(in); }

utils::Result<std::string> DecodeBase64(std::string_view in) {
  auto fail = [&] { return utils::Fail("illegal base64 data in " + std::string(in.substr(0, 32))); };
  if (in.size() % 4 != 0) return fail();
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      int v = utils::Base64Value(c);
      if (v < 0 && !(c == '=' && i + 4 == in.size() && j >= 2)) return fail();
      if (v < 0) {
        ++pad;
        v = 0;
      } else if (pad > 0) {
        return fail();
      }
      n = (n << 6) | uint32_t(v);
    }
    out += char((n >> 16) & 0xff);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

utils::Result<StreamAddress> ParseStreamAddress(std::string_view streamAndTopic) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = streamAndTopic.find('#', start);
    parts.push_back(streamAndTopic.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return utils::Fail(std::string(kStreamAddressError));
  StreamAddress a{std::string(parts[0]), std::string(parts[1]), {}};
  a.Queue = parts.size() >= 3 ? std::string(parts[2]) : QueueOfTopic(a.Topic);
  return a;
}

std::string QueueOfTopic(std::string_view topic) {
  std::string q(topic);
  for (char& c : q) {
    if (c == '.') c = '-';
  }
  return q + "-queue";
}

PubOpt PubMsgId(std::string id) {
  return [id = std::move(id)](jsPubOptions& o) { o.MsgId = id.c_str(); };
}
PubOpt PubExpectStream(std::string stream) {
  return [stream = std::move(stream)](jsPubOptions& o) { o.ExpectStream = stream.c_str(); };
}
PubOpt PubExpectLastMsgId(std::string id) {
  return [id = std::move(id)](jsPubOptions& o) { o.ExpectLastMsgId = id.c_str(); };
}
PubOpt PubExpectLastSeq(uint64_t seq) {
  return [seq](jsPubOptions& o) { o.ExpectLastSeq = seq; };
}
PubOpt PubExpectLastSubjectSeq(uint64_t seq) {
  return [seq](jsPubOptions& o) { o.ExpectLastSubjectSeq = seq; };
}
PubOpt PubMaxWait(int64_t milliseconds) {
  return [milliseconds](jsPubOptions& o) { o.MaxWait = milliseconds; };
}

jsPubOptions ToJsPubOptions(const std::vector<PubOpt>& opts) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  for (const auto& o : opts) {
    if (o) o(po);
  }
  return po;
}

std::string ToJson(const ReqStreamApi& v) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Field("Subject", v.Subject);
  w.Key("Payload").Raw(v.Payload.text.empty() ? std::string_view("null") : std::string_view(v.Payload.text));
  w.Key("PubOpts");
  if (v.PubOpts.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& o : v.PubOpts) WritePubOpt(w, o);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string ToJson(const ReqPullPackMessageApi& v) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Field("Subject", v.Subject);
  w.Field("Pack", v.Pack);
  w.Field("AckWaitMinute", v.AckWaitMinute);
  w.Field("SubjectCallBack", v.SubjectCallBack);
  w.EndObject();
  return w.Take();
}

std::string ToJson(const RespPackMessage& v) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Field("CanAck", v.CanAck);
  w.EndObject();
  return w.Take();
}

utils::Result<void> ReadJson(const boost::json::value& jv, ReqStreamApi& out) {
  utils::Error err;
  const auto* obj = AsObject(jv, "ReqStreamApi", err);
  if (obj == nullptr) return std::unexpected(err);
  auto subject = utils::GetString(*obj, "Subject");
  if (!subject) return std::unexpected(subject.error());
  if (*subject) out.Subject = **subject;
  if (const auto* p = utils::FindKey(*obj, "Payload")) out.Payload.text = utils::JsonWriter(true).Value(*p).Take();
  auto opts = utils::GetArray(*obj, "PubOpts");
  if (!opts) return std::unexpected(opts.error());
  out.PubOpts.clear();
  if (*opts != nullptr) {
    for (const auto& item : **opts) {
      auto o = ReadPubOpt(item);
      if (!o) return std::unexpected(o.error());
      out.PubOpts.push_back(std::move(*o));
    }
  }
  return utils::Ok();
}

utils::Result<void> ReadJson(const boost::json::value& jv, ReqPullPackMessageApi& out) {
  utils::Error err;
  const auto* obj = AsObject(jv, "ReqPullPackMessageApi", err);
  if (obj == nullptr) return std::unexpected(err);
  for (const auto& [key, field] : {std::pair{"Subject", &out.Subject}, std::pair{"Pack", &out.Pack},
                                   std::pair{"SubjectCallBack", &out.SubjectCallBack}}) {
    auto v = utils::GetString(*obj, key);
    if (!v) return std::unexpected(v.error());
    if (*v) *field = **v;
  }
  auto wait = utils::GetDouble(*obj, "AckWaitMinute");
  if (!wait) return std::unexpected(wait.error());
  if (*wait) out.AckWaitMinute = **wait;
  return utils::Ok();
}

utils::Result<void> ReadJson(const boost::json::value& jv, RespPackMessage& out) {
  utils::Error err;
  const auto* obj = AsObject(jv, "RespPackMessage", err);
  if (obj == nullptr) return std::unexpected(err);
  auto can = utils::GetBool(*obj, "CanAck");
  if (!can) return std::unexpected(can.error());
  if (*can) out.CanAck = **can;
  return utils::Ok();
}

utils::Result<JsCtxPtr> JetStream(NatsBus& bus) { return JetStreamOf(bus.GetNatsConn()); }

utils::Result<JsCtxPtr> CreateStream(NatsBus& bus, const std::string& streamName, const std::string& topic) {
  return CreateStreamOn(bus.GetNatsConn(), streamName, topic, bus.GetStreamOptions());
}

utils::Result<void> JetStreamAnswers(NatsBus& bus, std::chrono::milliseconds wait) {
  natsConnection* nc = bus.GetNatsConn();
  if (nc == nullptr) return utils::Fail("no connection");
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = static_cast<int64_t>(wait.count());
  jsCtx* raw_js = nullptr;
  natsStatus s = natsConnection_JetStream(&raw_js, nc, &o);
  JsCtxPtr js(raw_js);
  if (s != NATS_OK) return std::unexpected(NatsDetailedError(s));
  jsAccountInfo* raw_info = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  s = js_GetAccountInfo(&raw_info, js.get(), nullptr, &jerr);
  JsAccountInfoPtr info(raw_info);
  if (s != NATS_OK) return std::unexpected(NatsDetailedError(s));
  return utils::Ok();
}

StreamPublisher& NatsBus::Publisher() {
  std::call_once(publisher_once_,
                 [this] { publisher_ = std::make_shared<StreamPublisher>(GetNatsConn(), stream_options_); });
  return *publisher_;
}

utils::Result<jsCtx*> StreamPublisher::Context() {
  std::lock_guard lock(mu_);
  if (!js_) {
    auto js = JetStreamOf(nc_);
    if (!js) return std::unexpected(js.error());
    js_ = std::move(*js);
  }
  return js_.get();
}

utils::Result<void> StreamPublisher::EnsureStream(jsCtx* js, const StreamAddress& a) {
  {
    std::lock_guard lock(mu_);
    if (streams_.contains(a.Stream)) return utils::Ok();
  }
  if (auto ready = EnsureWorkQueueStream(js, a.Stream, a.Topic, options_); !ready) return ready;
  // A window too short to cover a provider's retries is worth a log line and
  // a readiness failure, not a lost event: the push goes ahead either way.
  (void)OwnWindow(js, a.Stream);
  std::lock_guard lock(mu_);
  streams_.insert(a.Stream);
  return utils::Ok();
}

utils::Result<void> StreamPublisher::OwnWindow(jsCtx* js, const std::string& stream) {
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t want = options_.Duplicates.count();
  if (want <= 0) return utils::Ok();
  jsStreamInfo* raw = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&raw, js, stream.c_str(), nullptr, &jerr);
  JsStreamInfoPtr info(raw);
  auto record = [&](std::optional<std::string> why) -> utils::Result<void> {
    std::lock_guard lock(mu_);
    if (!why) {
      narrow_.erase(stream);
      return utils::Ok();
    }
    narrow_[stream] = *why;
    return utils::Fail(*why);
  };
  // Gone: the next push makes it again, with the window.
  if (jerr == JSStreamNotFoundErr) return record(std::nullopt);
  if (s != NATS_OK || !info || info->Config == nullptr) {
    const std::string err = s != NATS_OK ? NatsDetailedError(s).text : "no stream information";
    utils::Println("bus stream", stream, "duplicate window not read err=>", err);
    return record("duplicate window of stream " + stream + " not read");
  }
  const int64_t had = info->Config->Duplicates;
  if (had >= want) return record(std::nullopt);
  info->Config->Duplicates = want;
  jsStreamInfo* updated = nullptr;
  jerr = static_cast<jsErrCode>(0);
  s = js_UpdateStream(&updated, js, info->Config, nullptr, &jerr);
  JsStreamInfoPtr owned(updated);
  if (s != NATS_OK) {
    utils::Println("bus stream", stream, "duplicate window of", had / kSecond, "s not widened to", want / kSecond,
                   "s err=>", NatsDetailedError(s).text);
    return record("duplicate window of stream " + stream + " is " + std::to_string(had / kSecond) + " s, not " +
                  std::to_string(want / kSecond) + " s: update refused");
  }
  utils::Println("bus stream", stream, "duplicate window widened from", had / kSecond, "s to", want / kSecond, "s");
  return record(std::nullopt);
}

utils::Result<void> StreamPublisher::DuplicateWindows() {
  std::vector<std::string> narrow;
  {
    std::lock_guard lock(mu_);
    for (const auto& [stream, why] : narrow_) narrow.push_back(stream);
  }
  if (narrow.empty()) return utils::Ok();
  auto js = Context();
  if (!js) return std::unexpected(js.error());
  for (const auto& stream : narrow) (void)OwnWindow(*js, stream);
  std::lock_guard lock(mu_);
  std::string why;
  for (const auto& [stream, reason] : narrow_) why += (why.empty() ? "" : "; ") + reason;
  if (why.empty()) return utils::Ok();
  return utils::Fail(why);
}

void StreamPublisher::Forget(const std::string& stream) {
  std::lock_guard lock(mu_);
  streams_.erase(stream);
}

utils::Result<void> StreamPublisher::Push(std::string_view streamAndTopic, std::string_view json,
                                          const std::vector<PubOpt>& opts) {
  auto addr = ParseStreamAddress(streamAndTopic);
  if (!addr) return std::unexpected(addr.error());
  auto js = Context();
  if (!js) return std::unexpected(js.error());

  // Waiting for the server's acknowledgement is what makes a push durable:
  // without it a refused or lost message would still count as pushed.
  natsStatus s = NATS_OK;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  JsPubAckPtr ack;
  auto publish = [&] {
    jsPubOptions po = ToJsPubOptions(opts);
    jsPubAck* rawAck = nullptr;
    jerr = static_cast<jsErrCode>(0);
    s = js_Publish(&rawAck, *js, addr->Topic.c_str(), json.data(), static_cast<int>(json.size()), &po, &jerr);
    ack.reset(rawAck);
  };
  if (auto ready = EnsureStream(*js, *addr); !ready) return std::unexpected(ready.error());
  publish();
  if (s == NATS_NO_RESPONDERS || jerr == JSStreamNotFoundErr) {
    // No stream takes the topic: it was deleted since it was seen. Nothing
    // was stored, so creating it and publishing again is safe.
    Forget(addr->Stream);
    if (auto ready = EnsureStream(*js, *addr); !ready) return std::unexpected(ready.error());
    publish();
    // Or it is still being made: a 2.9 server lets adds racing for one stream
    // all run, and may answer an add or a lookup with the stream before it
    // takes its topic. For those few milliseconds a publish finds no
    // responders, and nothing is stored, so ask again, briefly.
    for (auto pause = 5ms; s == NATS_NO_RESPONDERS && pause <= 160ms; pause *= 2) {
      std::this_thread::sleep_for(pause);
      publish();
    }
  }
  utils::Result<void> result;
  if (s != NATS_OK) {
    result = std::unexpected(NatsDetailedError(s));
  } else if (!ack) {
    result = utils::Fail("nats: no publish acknowledgement for " + addr->Topic);
  }

  utils::Println("-----------------------pushMessage-------------------------------------");
  PrintAddress(streamAndTopic, *addr);
  return result;
}

utils::Result<void> PushMessageOn(natsConnection* nc, std::string_view streamAndTopic, std::string_view json,
                                  const std::vector<PubOpt>& opts, const StreamOptions& streams) {
  StreamPublisher once(nc, streams);
  return once.Push(streamAndTopic, json, opts);
}

utils::Result<void> PullMessage(NatsBus& bus, std::string_view streamAndTopic, WatcherCallback callback) {
  auto addr = ParseStreamAddress(streamAndTopic);
  if (!addr) return std::unexpected(addr.error());
  if (WatcherRegistered(bus, *addr)) return utils::Fail(Registered(streamAndTopic));
  NatsStreamWather w;
  w.Stream = addr->Stream;
  w.Topic = addr->Topic;
  w.Queue = addr->Queue;
  w.Entity = []() -> std::unique_ptr<EntityValue> {
    return std::make_unique<TypedEntity<boost::json::value>>(
        [](std::string_view body) -> utils::Result<boost::json::value> {
          auto v = utils::ParseJson(body);
          if (v) utils::NumbersAsDoubles(*v);
          return v;
        });
  };
  w.Cb = std::move(callback);
  bus.AddStreamWacher({std::move(w)});
  utils::Println("-----------------------pullMessage-------------------------------------");
  PrintAddress(streamAndTopic, *addr);
  return utils::Ok();
}

utils::Result<void> PushPackMessageJson(NatsBus& bus, std::string_view streamAndTopic, RawJson payload,
                                        const RequestOptions* options) {
  Duration timeout = kPackTimeout;
  std::string pack(kDefaultPack);
  std::vector<PubOpt> pubOpts;
  if (options != nullptr) {
    if (!options->DeployPack.empty()) pack = options->DeployPack;
    if (options->Timeout > Duration::zero()) timeout = options->Timeout;
    if (!options->PubOpts.empty()) pubOpts = options->PubOpts;
  }
  auto addr = ParseStreamAddress(streamAndTopic);
  if (!addr) return std::unexpected(addr.error());

  ReqStreamApi req{addr->Stream + "#" + addr->Topic, std::move(payload), std::move(pubOpts)};
  auto body = EncodeJson(req);
  if (!body) return std::unexpected(body.error());
  auto reply = bus.RequestBytes(pack + ".pack.public.message", *body, timeout);
  if (!reply) return std::unexpected(reply.error());
  auto resp = NatsResponseFromJson(*reply);
  if (!resp) return std::unexpected(resp.error());
  if (resp->ErrorNo != 200) return utils::Fail(resp->ErrorDesc);

  utils::Println("-----------------------pushPackMessage-------------------------------------");
  utils::Println("pack:", pack);
  PrintAddress(streamAndTopic, *addr);
  return utils::Ok();
}

utils::Result<void> PullPackMessage(NatsBus& bus, std::string_view pack, std::string_view streamAndTopic,
                                    double ackWaitMinute, PackMessageCallback callback) {
  if (pack.empty()) return utils::Fail("pack 不能为空");
  auto addr = ParseStreamAddress(streamAndTopic);
  if (!addr) return std::unexpected(addr.error());
  const std::string reply = std::string(pack) + "#" + std::string(streamAndTopic);
  for (const auto& r : bus.Replyers()) {
    if (r.Subject == reply) return utils::Fail(Registered(streamAndTopic));
  }
  if (ackWaitMinute < 0.1) ackWaitMinute = 0.1;

  NatsMsgReplyer r;
  r.Subject = reply;
  r.Entity = []() -> std::unique_ptr<EntityValue> {
    return std::make_unique<TypedEntity<std::string>>([](std::string_view body) -> utils::Result<std::string> {
      std::string b64;
      auto decoded = DecodeJson(body, b64);
      if (!decoded) return std::unexpected(decoded.error());
      return DecodeBase64(b64);
    });
  };
  r.Cb2 = [callback = std::move(callback)](const Msg&, EntityValue* v) -> utils::Result<ReplyValue> {
    auto resp = callback(EntityAs<std::string>(v));
    if (!resp) return std::unexpected(resp.error());
    return ReplyValue::Of(*resp);
  };
  bus.AddReplyers({std::move(r)});

  ReqPullPackMessageApi req{std::string(streamAndTopic), "", ackWaitMinute, reply};
  // The registration stands whatever the relay answers (it may forward
  // later); a refusal or silence is only logged.
  const std::string relay = std::string(pack) + ".pack.pull.message";
  auto answer = bus.RequestBytes(relay, ToJson(req), kPackTimeout);
  utils::Result<void> taken;
  if (!answer) {
    taken = std::unexpected(answer.error());
  } else if (auto resp = NatsResponseFromJson(*answer); !resp) {
    taken = std::unexpected(resp.error());
  } else if (resp->ErrorNo != 200) {
    taken = utils::Fail(resp->ErrorDesc);
  }
  if (!taken) log::Errorf("nats: the pack relay %s refused the pull of %s: %v", relay, streamAndTopic, taken.error().text);

  utils::Println("-----------------------pullPackMessage-------------------------------------");
  utils::Println("pack:", pack);
  PrintAddress(streamAndTopic, *addr);
  return utils::Ok();
}

utils::Result<void> CreateRemotePackMessageWatcher(NatsBus& bus, const ReqPullPackMessageApi& req, NatsBus& localBus) {
  auto start = bus.RuntimeStartStreamWatcher();
  if (!start) return utils::Fail("remote bus is not running");
  auto addr = ParseStreamAddress(req.Subject);
  if (!addr) return std::unexpected(addr.error());
  if (WatcherRegistered(bus, *addr)) return utils::Fail(Registered(req.Subject));

  NatsStreamWather w;
  w.Stream = addr->Stream;
  w.Topic = addr->Topic;
  w.Queue = addr->Queue;
  w.AckWaitMinuteFloat = req.AckWaitMinute;
  const double wait = req.AckWaitMinute;
  // The same minutes as the ack wait, saturating instead of overflowing.
  const Duration timeout = StreamAckWait(0, wait).value_or(Duration::zero());
  w.Cb2 = [addr = *addr, callBack = req.SubjectCallBack, wait, timeout, &localBus](StreamMsg& msg) {
    RespPackMessage resp;
    utils::Println("proxy message coming", addr.Topic, addr.Stream, addr.Queue, "calling=>", callBack, "timeout minut",
                   wait);
    auto r = localBus.RequestApi(callBack, EncodeBase64(msg.Data()), timeout, resp);
    if (r) {
      utils::Println("calling back error =>", resp.CanAck);
    } else {
      utils::Println("calling back error =>", r.error().text, resp.CanAck);
    }
    // A failed ack only means a redelivery after the ack wait.
    if (resp.CanAck) (void)msg.Ack();
  };
  bus.AddStreamWacher({w});
  return start(w);
}

}  // namespace paysvc::comm
