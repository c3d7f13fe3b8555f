// The pack operations through a relay built from the library's own relay
// side: a reply service on "<pack>.pack.public.message" that pushes with
// PushMessage, and one on "<pack>.pack.pull.message" that starts a remote
// watcher with CreateRemotePackMessageWatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/nats_bus.hpp"
#include "comm/nats_stream.hpp"
#include "tests/integration/streams/stream_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace paysvc::comm {
namespace {

using namespace std::chrono_literals;
using testing::CapturedStdout;
using testing::Eventually;
using testing::RunningBus;

class Relay {
 public:
  Relay(const std::string& url, const std::string& pack) : local_(NewNatsBus(url, 0, 1, {}).value()) {
    std::vector<NatsMsgReplyer> replyers;
    replyers.push_back(MakeReplyer<ReqStreamApi, bool>(
        pack + ".pack.public.message", [this](const Msg&, ReqStreamApi& req) -> utils::Result<bool> {
          ++pushes_;
          auto r = PushMessage(**remote_, req.Subject, req.Payload, req.PubOpts);
          if (!r) return std::unexpected(r.error());
          return true;
        }));
    replyers.push_back(MakeReplyer<ReqPullPackMessageApi, bool>(
        pack + ".pack.pull.message", [this](const Msg&, ReqPullPackMessageApi& req) -> utils::Result<bool> {
          std::lock_guard lock(mu_);
          pulls_.push_back(req);
          auto r = CreateRemotePackMessageWatcher(**remote_, req, *local_);
          if (!r) return std::unexpected(r.error());
          return true;
        }));
    remote_ = std::make_unique<RunningBus>(NewNatsBus2(url, 0, 1, {}, std::move(replyers)).value());
  }

  NatsBus& Remote() { return **remote_; }
  NatsBus& Local() { return *local_; }
  int Pushes() const { return pushes_; }
  std::vector<ReqPullPackMessageApi> Pulls() {
    std::lock_guard lock(mu_);
    return pulls_;
  }

 private:
  std::unique_ptr<NatsBus> local_;  // outlives the remote watchers that call through it
  std::unique_ptr<RunningBus> remote_;
  std::atomic<int> pushes_{0};
  std::mutex mu_;
  std::vector<ReqPullPackMessageApi> pulls_;
};

class StreamPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = paysvc::testing::Stack::Shared().NatsUrl();
    conn_ = testing::ConnectRaw(url_);
    js_ = testing::RawJetStream(conn_.get());
    pack_ = paysvc::testing::UniqueName("pk");
    stream_ = paysvc::testing::UniqueName("PK");
    topic_ = paysvc::testing::UniqueName("pk") + ".events";
    address_ = stream_ + "#" + topic_;
  }
  void TearDown() override { js_DeleteStream(js_.get(), stream_.c_str(), nullptr, nullptr); }

  uint64_t Msgs() {
    auto si = testing::StreamInfo(js_.get(), stream_);
    return si ? si->State.Msgs : 0;
  }

  std::string url_;
  NatsConnectionPtr conn_;
  JsCtxPtr js_;
  std::string pack_, stream_, topic_, address_;
};

TEST_F(StreamPackTest, PushAndPullThroughTheRelay) {
  CapturedStdout out;
  Relay relay(url_, pack_);
  auto service = NewNatsBus(url_, 0, 1, {}).value();

  std::mutex mu;
  std::vector<std::string> got;
  ASSERT_TRUE(PullPackMessage(*service, pack_, address_, 0,
                              [&](const std::string& payload) -> utils::Result<RespPackMessage> {
                                std::lock_guard lock(mu);
                                got.push_back(payload);
                                return RespPackMessage{true};
                              })
                  .has_value());
  // The ack wait of 0 is raised to 0.1 minutes.
  auto reps = service->Replyers();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].Subject, pack_ + "#" + address_);
  ASSERT_TRUE(Eventually([&] { return relay.Pulls().size() == 1; }));
  auto pull = relay.Pulls()[0];
  EXPECT_EQ(pull.Subject, address_);
  EXPECT_EQ(pull.Pack, "");
  EXPECT_EQ(pull.AckWaitMinute, 0.1);
  EXPECT_EQ(pull.SubjectCallBack, pack_ + "#" + address_);
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=> " + stream_));

  RunningBus running(std::move(service));
  RequestOptions opts;
  opts.DeployPack = pack_;
  const std::string event = R"({"Id":"ord-1","Note":"a<b&c"})";
  ASSERT_TRUE(PushPackMessage(*running, address_, RawJson{event}, &opts).has_value());
  EXPECT_EQ(relay.Pushes(), 1);

  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  {
    std::lock_guard lock(mu);
    // The raw stream payload: what the relay pushed, byte for byte.
    EXPECT_EQ(got, std::vector<std::string>{R"({"Id":"ord-1","Note":"a\u003cb\u0026c"})"});
  }
  ASSERT_TRUE(Eventually([&] { return Msgs() == 0; })) << "the forwarded message was not acknowledged";

  out.Stop();
  const std::string queue = QueueOfTopic(topic_);
  EXPECT_TRUE(testing::InOrder(out.Lines(), {
                                                "-----------------------pullPackMessage-------------------------------------",
                                                "pack: " + pack_,
                                                "streamAndTopic: " + address_,
                                                "streamName: " + stream_,
                                                "topic: " + topic_,
                                                "-----------------------pushMessage-------------------------------------",
                                                "-----------------------pushPackMessage-------------------------------------",
                                                "pack: " + pack_,
                                                "streamAndTopic: " + address_,
                                            }));
  // The relay's watcher forwards as soon as the message is stored, so these
  // lines may fall anywhere between the push lines.
  EXPECT_TRUE(testing::InOrder(out.Lines(), {
                                                "proxy message coming " + topic_ + " " + stream_ + " " + queue +
                                                    " calling=> " + pack_ + "#" + address_ + " timeout minut 0.1",
                                                "calling back error => true",
                                            }));
}

TEST_F(StreamPackTest, UnacknowledgedForwardsComeBackAfterTheAckWait) {
  CapturedStdout out;
  Relay relay(url_, pack_);
  // The service side of a forward, answering CanAck false, then no answer in
  // time, then CanAck true.
  std::atomic<int> calls{0};
  const std::string callback = pack_ + "#" + address_;
  NatsMsgReplyer answer;
  answer.Subject = callback;
  answer.Cb2 = [&](const Msg&, EntityValue*) -> utils::Result<ReplyValue> {
    int n = ++calls;
    if (n == 2) std::this_thread::sleep_for(1500ms);  // beyond the forwarding timeout
    return ReplyValue::Of(RespPackMessage{n >= 3});
  };
  RunningBus service(NewNatsBus2(url_, 0, 1, {}, {answer}).value());

  ASSERT_TRUE(PushMessage(relay.Remote(), address_, RawJson{"{}"}).has_value());
  ReqPullPackMessageApi req{address_, "", 0.02, callback};  // 1.2 s
  ASSERT_TRUE(CreateRemotePackMessageWatcher(relay.Remote(), req, relay.Local()).has_value());
  ASSERT_TRUE(Eventually([&] { return calls >= 3 && Msgs() == 0; }, 20s));
  out.Stop();
  EXPECT_EQ(out.LinesWith("calling back error => false").size(), 1u);
  auto timedOut = out.LinesWith("calling back error => ");
  ASSERT_GE(timedOut.size(), 3u);
  EXPECT_EQ(timedOut[1], "calling back error => " + std::string(natsStatus_GetText(NATS_TIMEOUT)) + " false");
  EXPECT_EQ(timedOut.back(), "calling back error => true");
  EXPECT_EQ(out.LinesWith("meta NumDelivered 3 ").size(), 1u);
}

TEST_F(StreamPackTest, RelayErrorsAndBadInput) {
  Relay relay(url_, pack_);
  auto service = NewNatsBus(url_, 0, 1, {}).value();
  RequestOptions opts;
  opts.DeployPack = pack_;
  opts.Timeout = 2s;

  auto bad = PushPackMessage(*service, "nope", RawJson{"{}"}, &opts);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "streamAndTopic should like stream#topic");
  EXPECT_EQ(relay.Pushes(), 0);

  // The relay's own failure arrives as its ErrorDesc.
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {topic_.c_str()};
  cfg.Name = stream_.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.MaxMsgs = 1;
  cfg.Discard = js_DiscardNew;
  ASSERT_EQ(js_AddStream(nullptr, js_.get(), &cfg, nullptr, nullptr), NATS_OK);
  ASSERT_TRUE(PushPackMessage(*service, address_, RawJson{"1"}, &opts).has_value());
  auto refused = PushPackMessage(*service, address_, RawJson{"2"}, &opts);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "maximum messages exceeded");

  // No relay under that pack name: the client's error.
  opts.DeployPack = paysvc::testing::UniqueName("nopack");
  auto none = PushPackMessage(*service, address_, RawJson{"3"}, &opts);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, natsStatus_GetText(NATS_NO_RESPONDERS));

  auto unencodable =
      PushPackMessage(*service, address_, boost::json::value(std::numeric_limits<double>::infinity()), &opts);
  EXPECT_FALSE(unencodable.has_value());
  // The address is checked before the payload is encoded.
  auto both = PushPackMessage(*service, "nope", boost::json::value(std::numeric_limits<double>::infinity()), &opts);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().text, "streamAndTopic should like stream#topic");
}

TEST_F(StreamPackTest, PullPackMessageChecks) {
  auto service = NewNatsBus(url_, 0, 1, {}).value();
  auto cb = [](const std::string&) -> utils::Result<RespPackMessage> { return RespPackMessage{}; };
  auto empty = PullPackMessage(*service, "", address_, 1, cb);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "pack 不能为空");
  auto bad = PullPackMessage(*service, pack_, "a#", 1, cb);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "streamAndTopic should like stream#topic");

  {
    // Without a relay the request goes unanswered, which is logged; the
    // registration stands.
    paysvc::testing::LogCapture logs;
    ASSERT_TRUE(PullPackMessage(*service, pack_, address_, 0.5, cb).has_value());
    EXPECT_THAT(logs.Messages("error"), ::testing::ElementsAre(::testing::AllOf(
                                            ::testing::HasSubstr(pack_ + ".pack.pull.message"),
                                            ::testing::HasSubstr(address_))));
  }
  auto again = PullPackMessage(*service, pack_, address_, 2, cb);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "pack message Subject " + address_ + " has registered");
  ASSERT_EQ(service->Replyers().size(), 1u);
  // Another pack is another reply subject.
  EXPECT_TRUE(PullPackMessage(*service, pack_ + "x", address_, 1, cb).has_value());
  EXPECT_EQ(service->Replyers().size(), 2u);
}

TEST_F(StreamPackTest, RemoteWatcherChecks) {
  auto idle = NewNatsBus(url_, 0, 1, {}).value();
  ReqPullPackMessageApi req{address_, "", 0.1, pack_ + "#" + address_};
  auto notRunning = CreateRemotePackMessageWatcher(*idle, req, *idle);
  ASSERT_FALSE(notRunning.has_value());
  EXPECT_EQ(notRunning.error().text, "remote bus is not running");

  CapturedStdout out;
  RunningBus remote(NewNatsBus(url_, 0, 1, {}).value());
  ReqPullPackMessageApi malformed{"just-a-stream", "", 0.1, "x"};
  auto bad = CreateRemotePackMessageWatcher(*remote, malformed, *idle);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "streamAndTopic should like stream#topic");

  ASSERT_TRUE(CreateRemotePackMessageWatcher(*remote, req, *idle).has_value());
  auto watchers = remote->StreamWatchers();
  ASSERT_EQ(watchers.size(), 1u);
  EXPECT_EQ(watchers[0].Queue, QueueOfTopic(topic_));
  EXPECT_EQ(watchers[0].AckWaitMinuteFloat, 0.1);
  EXPECT_TRUE(static_cast<bool>(watchers[0].Cb2));
  auto dup = CreateRemotePackMessageWatcher(*remote, req, *idle);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text, "pack message Subject " + address_ + " has registered");
  // Started at once, not at the next reconnect.
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=> " + stream_));
  auto ci = testing::ConsumerInfo(js_.get(), stream_, QueueOfTopic(topic_));
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->Config->AckWait, 6'000'000'000);
}

// A stand-in relay on the default pack subject of a private server: it keeps
// each request body and answers with the envelope it is given (none: silence).
struct DefaultPackListener {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::string answer;

  static void OnMsg(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    NatsMsgPtr owned(msg);
    auto* self = static_cast<DefaultPackListener*>(closure);
    std::lock_guard lock(self->mu);
    self->bodies.emplace_back(MsgData(msg));
    if (!self->answer.empty()) natsConnection_PublishString(nc, natsMsg_GetReply(msg), self->answer.c_str());
  }
};

TEST(StreamPackDefaults, PushPackMessageWithoutOptions) {
  auto stack = paysvc::testing::Stack::Start({"nats"});
  auto conn = testing::ConnectRaw(stack->NatsUrl());
  DefaultPackListener listener;
  natsSubscription* raw = nullptr;
  ASSERT_EQ(natsConnection_Subscribe(&raw, conn.get(), "comm.pack.public.message", &DefaultPackListener::OnMsg,
                                     &listener),
            NATS_OK);
  NatsSubscriptionPtr sub(raw);
  ASSERT_EQ(natsConnection_Flush(conn.get()), NATS_OK);
  auto bus = NewNatsBus(stack->NatsUrl(), 0, 1, {}).value();

  CapturedStdout out;
  listener.answer = R"({"ErrorNo":200,"ErrorDesc":"","Result":"true"})";
  ASSERT_TRUE(PushPackMessage(*bus, "s#t.x#q", boost::json::value{{"Id", "a&b"}}).has_value());
  listener.answer = R"({"ErrorNo":500,"ErrorDesc":"relay refused","Result":""})";
  auto refused = PushPackMessage(*bus, "s#t.x", RawJson{"7"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "relay refused");
  listener.answer = "not an envelope";
  EXPECT_FALSE(PushPackMessage(*bus, "s#t.x", RawJson{"8"}).has_value());
  {
    std::lock_guard lock(listener.mu);
    ASSERT_EQ(listener.bodies.size(), 3u);
    // The queue part is not sent; no options travel as null.
    EXPECT_EQ(listener.bodies[0], R"({"Subject":"s#t.x","Payload":{"Id":"a\u0026b"},"PubOpts":null})");
    EXPECT_EQ(listener.bodies[1], R"({"Subject":"s#t.x","Payload":7,"PubOpts":null})");
  }
  out.Stop();
  // Only the successful push prints its lines.
  EXPECT_EQ(out.LinesWith("-----------------------pushPackMessage").size(), 1u);
  EXPECT_TRUE(testing::InOrder(out.Lines(), {"-----------------------pushPackMessage-------------------------------------",
                                             "pack: comm", "streamAndTopic: s#t.x#q", "streamName: s", "topic: t.x"}));

  // A silent relay: the client's time-out after the default 5 seconds.
  listener.answer.clear();
  auto t0 = std::chrono::steady_clock::now();
  auto silent = PushPackMessage(*bus, "s#t.x", RawJson{"9"});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().text, natsStatus_GetText(NATS_TIMEOUT));
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6500ms);
}

}  // namespace
}  // namespace paysvc::comm
