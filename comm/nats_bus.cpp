#include "comm/nats_bus.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>

#include "comm/event_queue.hpp"
#include "comm/signal_task.hpp"
#include "log/logger.hpp"
#include "utils/clock.hpp"
#include "utils/mask.hpp"
#include "utils/printer.hpp"
#include "utils/thread_name.hpp"

namespace paysvc::comm {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTerm = "+TERM";
// How long Quit lets the requests already taken finish: inside the second
// between a termination signal and the end of the process.
constexpr auto kQuitWait = 900ms;
// A watcher that cannot start is tried again after these waits, doubling.
constexpr auto kWatcherRetryFirst = 500ms;
constexpr auto kWatcherRetryMax = 30s;
// The threads of a bus that was given no executor: the lanes bound what runs.
constexpr std::size_t kOwnExecutorSize = 512;

enum ConnEvent : int { kDisconnected = 1, kReconnected = 2, kTerminated = 3, kClosedForGood = 4 };

int ClampMaxReconnect(int64_t n) {
  // nats.c: a negative limit means no limit, 0 no reconnect at all.
  if (n < 0) return -1;
  return static_cast<int>(std::min<int64_t>(n, INT_MAX));
}

int64_t ReconnectWaitMs(int64_t seconds) {
  // A century is "never" for any real deployment; the bound keeps the
  // conversion to milliseconds, and the client's own deadline arithmetic,
  // from overflowing on an absurd setting.
  constexpr int64_t kMaxSeconds = 100LL * 365 * 24 * 3600;
  return std::clamp<int64_t>(seconds, 0, kMaxSeconds) * 1000;
}

std::string LastErrorText(natsConnection* c) {
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(c, &text);
  if (text != nullptr && *text != '\0') return text;
  if (s != NATS_OK) return natsStatus_GetText(s);
  return "";
}

// One URL, or a comma-separated list of the servers of a cluster; the client
// picks one at random and moves to another on a lost connection.
natsStatus SetServerUrls(natsOptions* opts, const std::string& natsUri) {
  if (natsUri.find(',') == std::string::npos) return natsOptions_SetURL(opts, natsUri.c_str());
  std::vector<std::string> urls;
  for (size_t start = 0; start <= natsUri.size();) {
    size_t comma = natsUri.find(',', start);
    if (comma == std::string::npos) comma = natsUri.size();
    std::string_view url = std::string_view(natsUri).substr(start, comma - start);
    while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
    while (!url.empty() && url.back() == ' ') url.remove_suffix(1);
    if (!url.empty()) urls.emplace_back(url);
    start = comma + 1;
  }
  if (urls.empty()) return NATS_INVALID_ARG;
  std::vector<const char*> ptrs;
  for (const auto& u : urls) ptrs.push_back(u.c_str());
  return natsOptions_SetServers(opts, ptrs.data(), static_cast<int>(ptrs.size()));
}

Msg ViewOf(const natsMsg* m) { return Msg{MsgSubject(m), MsgReply(m), MsgData(m)}; }

// When the requester of m stops waiting: its time-out header from arrived,
// else the cap; none without either.
std::optional<std::chrono::steady_clock::time_point> RequestDeadline(natsMsg* m,
                                                                     std::chrono::steady_clock::time_point arrived,
                                                                     Duration cap) {
  const char* told = nullptr;
  if (natsMsgHeader_Get(m, kTimeoutHeader, &told) == NATS_OK && told != nullptr) {
    char* end = nullptr;
    errno = 0;
    const long long ns = std::strtoll(told, &end, 10);
    if (errno == 0 && end != told && *end == '\0' && ns > 0) return arrived + std::chrono::nanoseconds(ns);
  }
  if (cap > Duration::zero()) return arrived + cap;
  return std::nullopt;
}

// Sleeps for d unless either token is stopped first; false when stopped.
bool SleepUnlessStopped(Duration d, const std::stop_token& a, const std::stop_token& b) {
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  auto wake = [&] {
    std::lock_guard lk(m);
    stopped = true;
    cv.notify_all();
  };
  std::stop_callback on_a(a, wake);
  std::stop_callback on_b(b, wake);
  std::unique_lock lk(m);
  return !cv.wait_for(lk, d, [&] { return stopped; });
}

int64_t TimeoutMs(Duration timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms <= 0 && timeout > Duration::zero()) ms = 1;
  return ms;
}

utils::Result<void> ReadEnvelope(std::string_view reply, const JsonSink* out) {
  auto resp = NatsResponseFromJson(reply);
  if (!resp) return std::unexpected(resp.error());
  if (resp->ErrorNo != 200) return utils::Fail(resp->ErrorDesc);
  if (out != nullptr) return (*out)(resp->Result);
  return utils::Ok();
}

}  // namespace

std::string ToJson(const NatsResponse& r) {
  utils::JsonWriter w(true);
  w.BeginObject().Field("ErrorNo", r.ErrorNo).Field("ErrorDesc", r.ErrorDesc).Field("Result", r.Result).EndObject();
  return w.Take();
}

utils::Result<NatsResponse> NatsResponseFromJson(std::string_view json) {
  auto jv = utils::ParseJson(json);
  if (!jv) return std::unexpected(jv.error());
  if (!jv->is_object()) {
    return utils::Fail("json: cannot unmarshal " + std::string(to_string(jv->kind())) + " into NatsResponse");
  }
  const auto& obj = jv->get_object();
  NatsResponse r;
  r.ErrorNo = 0;
  auto no = utils::GetInt64(obj, "ErrorNo");
  if (!no) return std::unexpected(no.error());
  if (*no) r.ErrorNo = **no;
  auto desc = utils::GetString(obj, "ErrorDesc");
  if (!desc) return std::unexpected(desc.error());
  if (*desc) r.ErrorDesc = std::move(**desc);
  auto res = utils::GetString(obj, "Result");
  if (!res) return std::unexpected(res.error());
  if (*res) r.Result = std::move(**res);
  return r;
}

std::string ToJson(const ReqPackApi& r) {
  utils::JsonWriter w(true);
  w.BeginObject().Key("Payload").Raw(r.Payload.text).Field("Subject", r.Subject).Field("Timeout", r.Timeout).EndObject();
  return w.Take();
}

utils::Result<void> ReadJson(const boost::json::value& jv, ReqPackApi& out) {
  if (!jv.is_object()) return utils::Fail("json: cannot unmarshal " + std::string(to_string(jv.kind())) + " into ReqPackApi");
  const auto& obj = jv.get_object();
  if (const auto* p = utils::FindKey(obj, "Payload")) {
    auto r = ReadJsonValue(*p, out.Payload);
    if (!r) return r;
  }
  auto subject = utils::GetString(obj, "Subject");
  if (!subject) return std::unexpected(subject.error());
  if (*subject) out.Subject = std::move(**subject);
  auto timeout = utils::GetInt64(obj, "Timeout");
  if (!timeout) return std::unexpected(timeout.error());
  if (*timeout) out.Timeout = **timeout;
  return utils::Ok();
}

struct NatsBus::SubEntry {
  Executor::Lane lane;  // where handler runs
  std::function<void(natsSubscription*, NatsMsgPtr, std::chrono::steady_clock::time_point)> handler;
  NatsSubscriptionPtr sub;
  std::shared_ptr<SubEntry> self;  // the client's reference
  std::mutex m;
  bool cancelled = false;
};

struct NatsBus::Core {
  // Declared first, destroyed last: a worker may be running this destructor.
  std::shared_ptr<Executor> work;
  Executor::Lane services_lane;  // the services' requests, MaxInFlight at a time
  EventQueue<int> reconnChan;
  NatsConnectionPtr nc;
  // Set at construction, before the client's threads start; none tells no one.
  std::shared_ptr<BusObserver> observer;

  std::mutex m;
  std::condition_variable cv;
  bool closed = false;  // the client's closed handler ran
  std::atomic<bool> requested{false};  // a request was sent
  // Set before this bus closes the connection itself (Quit, the destructor):
  // a close without it is the client giving up.
  std::atomic<bool> closing{false};
  std::string closed_reason;  // the client's last error at a close for good
  std::function<void(const utils::Error&)> on_closed;  // set before Run
  // Entries whose completion the client can no longer report (it ended
  // before the handler was set); released with the connection.
  std::vector<std::shared_ptr<SubEntry>> orphans;
  // The services' subscriptions, drained first by Quit; each is owned by
  // the client until it reports the subscription complete.
  std::vector<std::weak_ptr<SubEntry>> services;
  // Set before Run, only read afterwards.
  Duration request_cap{0};
  std::stop_source stopping;
};

struct NatsBus::WatcherTask {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

NatsBus::NatsBus() : core_(std::make_shared<Core>()) {}

utils::Result<std::unique_ptr<NatsBus>> NewNatsBus(std::string natsUri, int64_t MaxReconnect,
                                                   int64_t ReconnDelaySecond,
                                                   std::vector<NatsStreamWather> streamWacther,
                                                   BusOptions options) {
  if (natsUri.empty()) natsUri = std::string(kDefaultNatsUrl);
  const std::string shown = utils::MaskUrlPassword(natsUri);
  utils::Println("conning to nats ====> ", shown);
  EnsureNatsLibrary();

  std::unique_ptr<NatsBus> bus(new NatsBus());
  bus->url_ = natsUri;
  bus->streamWacther = std::move(streamWacther);
  NatsBus::Core* core = bus->core_.get();
  core->work = options.Work ? std::move(options.Work) : std::make_shared<Executor>("bus-work", kOwnExecutorSize);
  core->services_lane = core->work->NewLane(options.MaxInFlight);
  core->observer = std::move(options.Observer);

  natsOptions* raw_opts = nullptr;
  natsStatus s = natsOptions_Create(&raw_opts);
  NatsOptionsPtr opts(raw_opts);
  const int64_t wait_ms = ReconnectWaitMs(ReconnDelaySecond);
  if (s == NATS_OK) s = SetServerUrls(opts.get(), natsUri);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), ClampMaxReconnect(MaxReconnect));
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts.get(), wait_ms);
  // The handlers' closure is the core: the destructor waits for the closed
  // handler, the last one the client calls, before letting it go.
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts.get(), &NatsBus::OnDisconnected, core);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts.get(), &NatsBus::OnReconnected, core);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts.get(), &NatsBus::OnClosed, core);
  // Replies published from a message handler would otherwise wait for the
  // client's flusher, about a millisecond per request.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts.get(), true);
  // The subscriptions' messages are handed to the executor by the library's
  // one shared delivery thread, not by a thread of each subscription.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts.get(), true);
  natsConnection* raw_nc = nullptr;
  if (s == NATS_OK) {
    // The client's reader, flusher and callback threads.
    utils::ThreadNameScope named("nats");
    s = natsConnection_Connect(&raw_nc, opts.get());
  }
  if (s != NATS_OK) {
    utils::Error err = NatsError(s);
    utils::Println("conn to nats failed ====> ", shown, err.text);
    return std::unexpected(err);
  }
  core->nc.reset(raw_nc);
  utils::Printf("%s nats bus Connected: %s\n", utils::ConsoleTimestamp(), shown);
  return bus;
}

utils::Result<std::unique_ptr<NatsBus>> NewNatsBus2(std::string natsUri, int64_t MaxReconnect,
                                                    int64_t ReconnDelaySecond,
                                                    std::vector<NatsStreamWather> streamWacther,
                                                    std::vector<NatsMsgReplyer> replyers, BusOptions options) {
  auto bus = NewNatsBus(std::move(natsUri), MaxReconnect, ReconnDelaySecond, std::move(streamWacther),
                        std::move(options));
  if (!bus) return bus;
  (*bus)->AddReplyers(std::move(replyers));
  return bus;
}

NatsBus::~NatsBus() {
  core_->closing = true;
  core_->reconnChan.Close();
  {
    std::unique_lock lk(state_mu_);
    state_cv_.wait(lk, [&] { return !running_; });
  }
  if (loop_.joinable()) loop_.join();
  JoinWatchers(false);
  if (core_->nc) {
    natsConnection_Close(core_->nc.get());
    std::unique_lock lk(core_->m);
    core_->cv.wait(lk, [&] { return core_->closed; });
  }
  // A request waiting for room is given up; requests taken earlier still
  // run, each holding the core until it returns.
  core_->services_lane.Close();
  core_.reset();
}

natsConnection* NatsBus::GetNatsConn() const { return core_->nc.get(); }

void NatsBus::SetMaxInFlight(std::size_t n) { core_->services_lane.SetLimit(n); }

void NatsBus::SetRequestCap(Duration cap) { core_->request_cap = cap; }

std::unexpected<utils::Error> NatsBus::EncodeFailed(std::string_view subject, const utils::Error& e) {
  log::Errorf("nats: cannot encode the message for %s: %v", subject, e.text);
  return std::unexpected(e);
}

void NatsBus::OnDisconnected(natsConnection* c, void* closure) {
  auto* core = static_cast<Core*>(closure);
  utils::Printf("%s Got disconnected! Reason: %q\n", utils::ConsoleTimestamp(), LastErrorText(c));
  if (core->observer) core->observer->Connection(false);
  core->reconnChan.Push(kDisconnected);
}

void NatsBus::OnReconnected(natsConnection* c, void* closure) {
  auto* core = static_cast<Core*>(closure);
  char url[1024] = {0};
  std::string shown;
  if (natsConnection_GetConnectedUrl(c, url, sizeof(url)) == NATS_OK) shown = utils::MaskUrlPassword(url);
  utils::Printf("%s Got reconnected to %v!\n", utils::ConsoleTimestamp(), shown);
  if (core->observer) core->observer->Connection(true);
  core->reconnChan.Push(kReconnected);
}

void NatsBus::OnClosed(natsConnection* c, void* closure) {
  auto* core = static_cast<Core*>(closure);
  const std::string reason = LastErrorText(c);
  utils::Println(utils::Sprintf("%s Connection closed. Reason: %q\n", utils::ConsoleTimestamp(), reason));
  std::lock_guard lk(core->m);
  core->closed = true;
  core->cv.notify_all();
  if (!core->closing.load()) {
    core->closed_reason = reason.empty() ? std::string(natsStatus_GetText(NATS_CONNECTION_CLOSED)) : reason;
    core->reconnChan.Push(kClosedForGood);
  }
}

void NatsBus::OnMsg(natsConnection*, natsSubscription* sub, natsMsg* msg, void* closure) {
  NatsMsgPtr owned(msg);
  auto* e = static_cast<SubEntry*>(closure);
  std::shared_ptr<SubEntry> entry;
  {
    std::lock_guard lk(e->m);
    entry = e->self;
  }
  if (!entry) return;
  // The task holds the entry, and so the subscription, until it has run.
  // A request's deadline counts from here, its wait in the lane included.
  (void)entry->lane.Post([entry, sub, m = std::move(owned), arrived = std::chrono::steady_clock::now()]() mutable {
    try {
      entry->handler(sub, std::move(m), arrived);
    } catch (const std::exception& ex) {
      utils::Println("catch error ", ex.what());
    } catch (...) {
      utils::Println("catch error ", "unknown exception");
    }
  });
}

void NatsBus::OnSubComplete(void* closure) {
  auto* e = static_cast<SubEntry*>(closure);
  std::shared_ptr<SubEntry> last;
  {
    std::lock_guard lk(e->m);
    last.swap(e->self);
  }
  // The entry, its subscription and its handler go here, unless a cancel
  // function is using them right now.
}

utils::Result<std::shared_ptr<NatsBus::SubEntry>> NatsBus::AddSubscription(
    std::string_view subject, const std::string* queue, Executor::Lane lane,
    std::function<void(natsSubscription*, NatsMsgPtr, std::chrono::steady_clock::time_point)> handler) {
  natsConnection* nc = core_->nc.get();
  if (nc == nullptr) return utils::Fail(natsStatus_GetText(NATS_INVALID_ARG), utils::Domain::kNats, NATS_INVALID_ARG);
  auto e = std::make_shared<SubEntry>();
  e->lane = std::move(lane);
  e->handler = std::move(handler);
  e->self = e;
  const std::string subj(subject);
  natsSubscription* raw = nullptr;
  natsStatus s = queue != nullptr
                     ? natsConnection_QueueSubscribe(&raw, nc, subj.c_str(), queue->c_str(), &OnMsg, e.get())
                     : natsConnection_Subscribe(&raw, nc, subj.c_str(), &OnMsg, e.get());
  if (s != NATS_OK) {
    e->self.reset();
    return std::unexpected(NatsError(s));
  }
  e->sub.reset(raw);
  // Fails only when the subscription has already ended (a closed
  // connection); the core then keeps the entry for a handler still running.
  if (natsSubscription_SetOnCompleteCB(raw, &OnSubComplete, e.get()) != NATS_OK) {
    std::lock_guard lk(core_->m);
    core_->orphans.push_back(std::move(e->self));
  }
  return e;
}

namespace {

utils::Result<void> Respond(natsConnection* nc, const natsMsg* msg, std::string_view data) {
  const std::string reply(MsgReply(msg));
  if (reply.empty()) return utils::Fail("nats: message does not have a reply");
  natsStatus s = natsConnection_Publish(nc, reply.c_str(), data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) return std::unexpected(NatsError(s));
  return utils::Ok();
}

}  // namespace

void NatsBus::ServeRequest(Core& core, const NatsMsgReplyer& r, natsMsg* msg,
                           std::chrono::steady_clock::time_point arrived) {
  natsConnection* nc = core.nc.get();
  const auto started = std::chrono::steady_clock::now();
  RequestOutcome outcome = RequestOutcome::kNoReply;
  try {
    utils::Println("replay for ", r.Subject);
    std::unique_ptr<EntityValue> value;
    if (r.Entity) {
      value = r.Entity();
      if (!value) throw std::logic_error("entity factory of " + r.Subject + " made no value");
      if (auto d = value->Decode(MsgData(msg)); !d) {
        // The line goes out before the answer: once the requester has it,
        // other requests of the subject may already run on other workers.
        utils::Println("rplyer work msg err", d.error().text);
        Executor::Finishing();
        if (!MsgReply(msg).empty() && Respond(nc, msg, kTerm)) outcome = RequestOutcome::kTerm;
        ReportRequest(core, r.Subject, outcome, started);
        return;
      }
    }
    Msg view = ViewOf(msg);
    view.Deadline = RequestDeadline(msg, arrived, core.request_cap);
    view.Stop = core.stopping.get_token();
    if (r.Cb) {
      ReplyValue ret = r.Cb(view, value.get());
      Executor::Finishing();
      if (ret.HasValue()) {
        std::string body;
        if (ret.Json()) {
          body = *ret.Json();
        } else {
          utils::Println("error reply for", r.Subject, ret.Json().error().text);
        }
        if (Respond(nc, msg, body)) {
          outcome = RequestOutcome::kAnswered200;
        } else {
          utils::Println("error reply for", r.Subject, utils::MaskAppAuthToken(body));
        }
      }
    } else if (r.Cb2) {
      auto ret = r.Cb2(view, value.get());
      Executor::Finishing();
      NatsResponse resp;
      std::string shown = "<nil>";
      if (!ret) {
        utils::Println("error reply2 for", r.Subject, ret.error().text);
        resp.ErrorDesc = ret.error().text;
        resp.ErrorNo = 400;
      } else if (!ret->HasValue()) {
        resp.Result = "null";
      } else if (ret->Json()) {
        resp.Result = *ret->Json();
        shown = resp.Result;
      }
      if (Respond(nc, msg, ToJson(resp))) {
        outcome = resp.ErrorNo == 200 ? RequestOutcome::kAnswered200 : RequestOutcome::kAnswered400;
      } else {
        // A signed Alipay order string or URL holds the sub-merchant's token.
        utils::Println("error reply2 for", r.Subject, utils::MaskAppAuthToken(shown));
      }
    }
  } catch (const std::exception& e) {
    utils::Println("catch error ", e.what());
  } catch (...) {
    utils::Println("catch error ", "unknown exception");
  }
  ReportRequest(core, r.Subject, outcome, started);
}

void NatsBus::ReportRequest(Core& core, std::string_view subject, RequestOutcome outcome,
                            std::chrono::steady_clock::time_point started) {
  // The handler is done: the caller's next request, sent once the answer
  // reaches it, finds this thread about to be free.
  Executor::Finishing();
  if (core.observer) core.observer->Request(subject, outcome, std::chrono::steady_clock::now() - started);
}

BusObserver* NatsBus::Observer() const { return core_->observer.get(); }

bool NatsBus::Connected() const {
  natsConnection* nc = core_->nc.get();
  return nc != nullptr && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
}

bool NatsBus::Closed() const {
  natsConnection* nc = core_->nc.get();
  return nc == nullptr || natsConnection_IsClosed(nc);
}

void NatsBus::SetClosedHandler(std::function<void(const utils::Error& reason)> handler) {
  core_->on_closed = std::move(handler);
}

bool NatsBus::Running() const {
  std::lock_guard lk(state_mu_);
  return running_;
}

bool NatsBus::SubscribeReplyer(const NatsMsgReplyer& r) {
  const std::string queue = utils::Sprintf("%s.queue", r.Subject);
  auto rep = std::make_shared<const NatsMsgReplyer>(r);
  std::weak_ptr<Core> weak = core_;
  auto e = AddSubscription(r.Subject, &queue, core_->services_lane, [weak, rep](natsSubscription*, NatsMsgPtr msg, std::chrono::steady_clock::time_point arrived) {
    if (auto core = weak.lock()) ServeRequest(*core, *rep, msg.get(), arrived);
  });
  if (!e) {
    log::Errorf("nats: cannot subscribe the service %s: %v", r.Subject, e.error().text);
    return false;
  }
  // Back-pressure must hold messages, never drop them as a slow consumer.
  (void)natsSubscription_SetPendingLimits((*e)->sub.get(), -1, -1);
  std::lock_guard lk(core_->m);
  core_->services.push_back(*e);
  return true;
}

CancelSubscribe NatsBus::CancelFor(const std::shared_ptr<SubEntry>& e) {
  std::weak_ptr<SubEntry> weak = e;
  return [weak] {
    auto entry = weak.lock();
    if (!entry) return;
    std::lock_guard lk(entry->m);
    if (entry->cancelled) return;
    entry->cancelled = true;
    // An error here means the subscription has already ended.
    (void)natsSubscription_Unsubscribe(entry->sub.get());
  };
}

utils::Result<CancelSubscribe> NatsBus::SubscribeWith(SubOption option, bool once) {
  auto opt = std::make_shared<const SubOption>(std::move(option));
  std::weak_ptr<Core> weak = core_;
  // A once subscription's messages queued behind the first one it took are
  // not handled; the handler runs one message at a time.
  auto taken = std::make_shared<bool>(false);
  auto handler = [weak, opt, once, taken](natsSubscription* sub, NatsMsgPtr msg, std::chrono::steady_clock::time_point) {
    auto core = weak.lock();
    if (!core || *taken) return;
    natsConnection* nc = core->nc.get();
    std::unique_ptr<EntityValue> value;
    if (opt->Obj) {
      value = opt->Obj();
      if (!value) throw std::logic_error("value factory of " + opt->Sub + " made no value");
      if (auto d = value->Decode(MsgData(msg.get())); !d) {
        // The line first, as for the services: the requester may look for it
        // as soon as it has the answer.
        utils::Println(opt->Sub, " payload parse msg err", d.error().text);
        if (!MsgReply(msg.get()).empty()) (void)Respond(nc, msg.get(), kTerm);
        return;
      }
    }
    if (once) {
      *taken = true;
      (void)natsSubscription_Unsubscribe(sub);
    }
    if (!opt->Call) return;
    ReplyValue ret = opt->Call(value.get(), ViewOf(msg.get()));
    if (ret.HasValue() && ret.Json()) (void)Respond(nc, msg.get(), *ret.Json());
  };
  const std::string queue = opt->Sub + ".queue";
  auto e = AddSubscription(opt->Sub, once ? nullptr : &queue, core_->work->NewLane(1), std::move(handler));
  if (!e) return std::unexpected(e.error());
  return CancelFor(*e);
}

utils::Result<CancelSubscribe> NatsBus::SubscribeOnce(SubOption option) { return SubscribeWith(std::move(option), true); }

utils::Result<CancelSubscribe> NatsBus::QueueSubscribe(SubOption option) {
  return SubscribeWith(std::move(option), false);
}

utils::Result<CancelSubscribe> NatsBus::Subscribe(std::string_view topic, MsgHandler handler) {
  auto e = AddSubscription(topic, nullptr, core_->work->NewLane(1),
                           [handler = std::move(handler)](natsSubscription*, NatsMsgPtr msg, std::chrono::steady_clock::time_point) {
    if (handler) handler(ViewOf(msg.get()));
  });
  if (!e) return std::unexpected(e.error());
  return CancelFor(*e);
}

utils::Result<void> NatsBus::Publish(std::string_view topic, std::string_view data) {
  natsConnection* nc = core_->nc.get();
  if (nc == nullptr) return utils::Fail(natsStatus_GetText(NATS_INVALID_ARG), utils::Domain::kNats, NATS_INVALID_ARG);
  const std::string subj(topic);
  natsStatus s = natsConnection_Publish(nc, subj.c_str(), data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) return std::unexpected(NatsError(s));
  return utils::Ok();
}

utils::Result<std::string> NatsBus::RequestBytes(std::string_view subject, std::string_view body, Duration timeout,
                                                 std::optional<Duration> told) {
  natsConnection* nc = core_->nc.get();
  if (nc == nullptr) return utils::Fail(natsStatus_GetText(NATS_INVALID_ARG), utils::Domain::kNats, NATS_INVALID_ARG);
  const std::string subj(subject);
  natsMsg* raw = nullptr;
  std::optional<utils::ThreadNameScope> named;
  // The first request starts the client's thread of the replies.
  if (!core_->requested.exchange(true)) named.emplace("nats");
  natsStatus s = NATS_OK;
  if (told) {
    natsMsg* req = nullptr;
    s = natsMsg_Create(&req, subj.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
    NatsMsgPtr owned(req);
    if (s == NATS_OK) {
      const std::string ns = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(*told).count());
      s = natsMsgHeader_Set(req, kTimeoutHeader, ns.c_str());
    }
    if (s == NATS_OK) s = natsConnection_RequestMsg(&raw, nc, req, TimeoutMs(timeout));
  } else {
    s = natsConnection_Request(&raw, nc, subj.c_str(), body.data(), static_cast<int>(body.size()), TimeoutMs(timeout));
  }
  named.reset();
  if (s != NATS_OK) return std::unexpected(NatsError(s));
  NatsMsgPtr reply(raw);
  return std::string(MsgData(reply.get()));
}

utils::Result<void> NatsBus::RequestApiBody(std::string_view subject, std::string_view body, Duration timeout,
                                            const JsonSink* out) {
  std::lock_guard lk(mu);
  auto reply = RequestBytes(subject, body, timeout);
  if (!reply) return std::unexpected(reply.error());
  return ReadEnvelope(*reply, out);
}

utils::Result<void> NatsBus::RequestPackApiBody(std::string_view subject, RawJson payload, const JsonSink* out,
                                                const RequestOptions* options) {
  std::string pack = "comm";
  Duration timeout = 5s;
  if (options != nullptr) {
    if (!options->DeployPack.empty()) pack = options->DeployPack;
    if (options->Timeout > Duration::zero()) timeout = options->Timeout;
  }
  ReqPackApi req{std::move(payload), std::string(subject), timeout.count()};
  auto reply = RequestBytes(utils::Sprintf("%s.%s", pack, "pack.public.api"), ToJson(req), timeout);
  if (!reply) return std::unexpected(reply.error());
  return ReadEnvelope(*reply, out);
}

void NatsBus::AddStreamWacher(std::vector<NatsStreamWather> list) {
  std::lock_guard lk(lists_mu_);
  for (auto& w : list) streamWacther.push_back(std::move(w));
}

void NatsBus::AddReplyers(std::vector<NatsMsgReplyer> list) {
  std::lock_guard lk(lists_mu_);
  for (auto& r : list) replyers.push_back(std::move(r));
}

std::vector<NatsStreamWather> NatsBus::StreamWatchers() const {
  std::lock_guard lk(lists_mu_);
  return streamWacther;
}

std::vector<NatsMsgReplyer> NatsBus::Replyers() const {
  std::lock_guard lk(lists_mu_);
  return replyers;
}

StartStreamWatcherHandle NatsBus::RuntimeStartStreamWatcher() const {
  std::lock_guard lk(lists_mu_);
  return runtimeStartStreamWatcher;
}

void NatsBus::SetWatchStreamBody(WatchStreamBody body) {
  std::lock_guard lk(lists_mu_);
  watch_body_ = std::move(body);
}

void NatsBus::Quit() {
  std::call_once(quit_once_, [this] { Drain(); });
}

std::vector<std::shared_ptr<NatsBus::SubEntry>> NatsBus::Services() const {
  std::vector<std::shared_ptr<SubEntry>> services;
  std::lock_guard lk(core_->m);
  for (auto& w : core_->services) {
    if (auto e = w.lock()) services.push_back(std::move(e));
  }
  return services;
}

void NatsBus::StopIntake() {
  if (core_->nc == nullptr) return;
  core_->closing = true;
  // No new requests; those the client already holds are still handed over.
  for (auto& e : Services()) (void)natsSubscription_Drain(e->sub.get());
}

bool NatsBus::WaitIdle(std::chrono::steady_clock::time_point deadline) const {
  // First every request the client held is handed over (a subscription not
  // draining answers at once), then none is left waiting or running.
  for (auto& e : Services()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    (void)natsSubscription_WaitForDrainCompletion(e->sub.get(), left.count());
  }
  return core_->services_lane.WaitIdle(deadline);
}

void NatsBus::Terminate() {
  std::lock_guard lk(ctx_mu_);
  ctxTerm_.request_stop();
}

void NatsBus::Drain() {
  natsConnection* nc = core_->nc.get();
  if (nc == nullptr) return;
  const auto deadline = std::chrono::steady_clock::now() + kQuitWait;
  StopIntake();
  (void)WaitIdle(deadline);
  // What still runs past the budget starts no new provider call.
  core_->stopping.request_stop();
  std::function<void(std::chrono::steady_clock::time_point)> wait;
  {
    std::lock_guard lk(lists_mu_);
    wait = quit_wait_;
  }
  if (wait) wait(deadline);
  // Errors mean the connection is already draining or closed: nothing to do.
  (void)natsConnection_FlushTimeout(nc, 200);
  (void)natsConnection_Drain(nc);
  natsConnection_Close(nc);
}

void NatsBus::SetQuitWait(std::function<void(std::chrono::steady_clock::time_point deadline)> wait) {
  std::lock_guard lk(lists_mu_);
  quit_wait_ = std::move(wait);
}

void NatsBus::StartWatcher(const NatsStreamWather& conf, std::stop_token ctxTerm, std::stop_token ctxConn) {
  WatchStreamBody body;
  {
    std::lock_guard lk(lists_mu_);
    body = watch_body_;
  }
  if (!body) {
    body = [this](std::stop_token term, std::stop_token conn, const NatsStreamWather& w) {
      return WatchStream(std::move(term), std::move(conn), w);
    };
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = std::make_unique<WatcherTask>();
  task->done = done;
  std::lock_guard lk(watchers_mu_);
  if (watchers_closed_) return;
  task->thread = std::thread([body = std::move(body), conf, ctxTerm, ctxConn, done] {
    utils::NameThread("bus-watch");
    // A watcher that cannot start (its stream or consumer refused) is tried
    // again while its connection lasts, instead of staying down until the
    // next reconnect.
    Duration wait = kWatcherRetryFirst;
    for (;;) {
      utils::Result<void> started;
      try {
        started = body(ctxTerm, ctxConn, conf);
      } catch (const std::exception& e) {
        utils::Println("catch error ", e.what());
        break;
      }
      if (started) break;
      log::Errorf("nats: stream watcher %s#%s did not start: %v", conf.Stream, conf.Topic, started.error().text);
      if (!SleepUnlessStopped(wait, ctxTerm, ctxConn)) break;
      wait = std::min<Duration>(wait * 2, kWatcherRetryMax);
    }
    done->store(true);
  });
  watchers_.push_back(std::move(task));
}

void NatsBus::JoinWatchers(bool only_finished) {
  std::vector<std::unique_ptr<WatcherTask>> finished;
  {
    std::lock_guard lk(watchers_mu_);
    std::vector<std::unique_ptr<WatcherTask>> kept;
    for (auto& t : watchers_) (only_finished && !t->done->load() ? kept : finished).push_back(std::move(t));
    watchers_ = std::move(kept);
  }
  for (auto& t : finished) {
    if (t->thread.joinable()) t->thread.join();
  }
}

void NatsBus::StartSubscribe() {
  std::vector<NatsStreamWather> watchers;
  std::vector<NatsMsgReplyer> reps;
  {
    std::lock_guard lk(lists_mu_);
    watchers = streamWacther;
    reps = replyers;
  }
  std::stop_token term;
  std::stop_token conn;
  {
    std::lock_guard lk(ctx_mu_);
    term = ctxTerm_.get_token();
    conn = ctxConn_.get_token();
  }
  JoinWatchers(true);
  for (const auto& w : watchers) StartWatcher(w, term, conn);
  // The client keeps a subscription across its reconnects: only services
  // not yet subscribed (added since, or refused before) are subscribed now.
  // The first one starts the library's delivery thread.
  utils::ThreadNameScope named("nats-deliver");
  replyer_subscribed_.resize(reps.size(), false);
  for (std::size_t i = 0; i < reps.size(); ++i) {
    if (!replyer_subscribed_[i]) replyer_subscribed_[i] = SubscribeReplyer(reps[i]);
  }
}

utils::Result<void> NatsBus::Start() {
  if (loop_.joinable()) return utils::Ok();
  loop_ = std::thread([this] {
    utils::NameThread("bus-loop");
    Run();
  });
  return utils::Ok();
}

void NatsBus::Run(std::function<void()> cb) {
  {
    std::lock_guard lk(state_mu_);
    if (running_) throw std::logic_error("NatsBus::Run is already running");
    running_ = true;
  }
  {
    std::lock_guard lk(watchers_mu_);
    watchers_closed_ = false;
  }
  std::stop_source term;
  {
    std::lock_guard lk(ctx_mu_);
    ctxTerm_ = std::stop_source();
    ctxConn_ = std::stop_source();
    term = ctxTerm_;
  }
  // A bus on its own (the tools) ends on the signals; the service's main
  // owns them and calls Terminate once the rest has stopped.
  const uint64_t signal_id = term_on_signals_ ? WatchTermSignals(term) : 0;
  // The loop drains the services itself on termination, with or without a
  // watcher to notice it.
  std::stop_callback on_term(term.get_token(), [core = core_.get()] { core->reconnChan.Push(kTerminated); });
  {
    std::lock_guard lk(lists_mu_);
    runtimeStartStreamWatcher = [this](const NatsStreamWather& conf) -> utils::Result<void> {
      std::stop_token t;
      std::stop_token c;
      {
        std::lock_guard lk(ctx_mu_);
        t = ctxTerm_.get_token();
        c = ctxConn_.get_token();
      }
      StartWatcher(conf, t, c);
      return utils::Ok();
    };
  }
  StartSubscribe();
  if (cb) cb();
  while (auto ev = core_->reconnChan.Pop()) {
    if (*ev == kDisconnected) {
      std::lock_guard lk(ctx_mu_);
      ctxConn_.request_stop();
    } else if (*ev == kReconnected) {
      {
        std::lock_guard lk(ctx_mu_);
        ctxConn_ = std::stop_source();
      }
      StartSubscribe();
    } else if (*ev == kTerminated) {
      Quit();
    } else if (*ev == kClosedForGood) {
      {
        std::lock_guard lk(ctx_mu_);
        ctxConn_.request_stop();
      }
      std::string reason;
      {
        std::lock_guard lk(core_->m);
        reason = core_->closed_reason;
      }
      if (core_->on_closed) core_->on_closed(utils::Error{reason, NATS_CONNECTION_CLOSED});
    }
  }
  // Only the destructor closes the hand-over: stop the watchers of this
  // connection, without the termination path that would drain it.
  {
    std::lock_guard lk(ctx_mu_);
    ctxConn_.request_stop();
  }
  if (signal_id != 0) UnwatchTermSignals(signal_id);
  {
    std::lock_guard lk(lists_mu_);
    runtimeStartStreamWatcher = nullptr;
  }
  {
    std::lock_guard lk(watchers_mu_);
    watchers_closed_ = true;
  }
  JoinWatchers(false);
  std::lock_guard lk(state_mu_);
  running_ = false;
  state_cv_.notify_all();
}

}  // namespace paysvc::comm
