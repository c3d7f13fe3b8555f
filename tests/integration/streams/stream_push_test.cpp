// PushMessage and PullMessage against a real JetStream server, and against a
// server without JetStream.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "comm/nats_bus.hpp"
#include "comm/nats_stream.hpp"
#include "tests/integration/streams/stream_fixture.hpp"

namespace paysvc::comm {
namespace {

using namespace std::chrono_literals;
using testing::CapturedStdout;
using testing::Eventually;
using testing::RunningBus;

class StreamPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = paysvc::testing::Stack::Shared().NatsUrl();
    conn_ = testing::ConnectRaw(url_);
    js_ = testing::RawJetStream(conn_.get());
    stream_ = paysvc::testing::UniqueName("PS");
    topic_ = paysvc::testing::UniqueName("ps") + ".paysucc";
  }
  void TearDown() override {
    for (const auto& s : streams_) js_DeleteStream(js_.get(), s.c_str(), nullptr, nullptr);
    js_DeleteStream(js_.get(), stream_.c_str(), nullptr, nullptr);
  }

  std::unique_ptr<NatsBus> Bus() { return NewNatsBus(url_, 0, 1, {}).value(); }

  void AddStream(const std::string& name, const std::string& subject, int64_t maxMsgs, jsDiscardPolicy discard) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {subject.c_str()};
    cfg.Name = name.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.MaxMsgs = maxMsgs;
    cfg.Discard = discard;
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_AddStream(&si, js_.get(), &cfg, nullptr, nullptr), NATS_OK);
    JsStreamInfoPtr owned(si);
  }

  uint64_t Msgs() { return testing::StreamInfo(js_.get(), stream_)->State.Msgs; }

  std::vector<std::string> PushLines(const std::string& address) {
    return {"-----------------------pushMessage-------------------------------------", "streamAndTopic: " + address,
            "streamName: " + stream_, "topic: " + topic_};
  }

  std::string url_;
  NatsConnectionPtr conn_;
  JsCtxPtr js_;
  std::string stream_, topic_;
  std::vector<std::string> streams_;
};

TEST_F(StreamPushTest, MissingStreamIsCreatedThenAPushOnlyPublishes) {
  auto bus = Bus();
  CapturedStdout out;
  const std::string address = stream_ + "#" + topic_;
  ASSERT_TRUE(PushMessage(*bus, address, boost::json::value{{"Id", "a"}, {"Amount", 59.7}}).has_value());

  auto si = testing::StreamInfo(js_.get(), stream_);
  ASSERT_TRUE(si);
  EXPECT_EQ(testing::Subjects(*si), std::vector<std::string>{topic_});
  EXPECT_EQ(si->Config->Retention, js_WorkQueuePolicy);
  EXPECT_EQ(si->Config->Storage, js_FileStorage);
  EXPECT_EQ(si->State.Msgs, 1u);

  // The queue part plays no role in publishing.
  ASSERT_TRUE(PushMessage(*bus, address + "#someQueue", RawJson{R"({"Id":"b"})"}).has_value());
  EXPECT_EQ(Msgs(), 2u);

  natsMsg* raw = nullptr;
  ASSERT_EQ(js_GetMsg(&raw, js_.get(), stream_.c_str(), 1, nullptr, nullptr), NATS_OK);
  EXPECT_EQ(std::string(natsMsg_GetData(raw), natsMsg_GetDataLength(raw)), R"({"Id":"a","Amount":59.7})");
  natsMsg_Destroy(raw);

  out.Stop();
  auto want = PushLines(address);
  for (const auto& l : PushLines(address + "#someQueue")) want.push_back(l);
  EXPECT_TRUE(testing::InOrder(out.Lines(), want));
}

TEST_F(StreamPushTest, PushAfterTheStreamWasDeletedCreatesItAgain) {
  auto bus = Bus();
  const std::string address = stream_ + "#" + topic_;
  ASSERT_TRUE(PushMessage(*bus, address, RawJson{R"({"n":1})"}).has_value());
  ASSERT_EQ(js_DeleteStream(js_.get(), stream_.c_str(), nullptr, nullptr), NATS_OK);

  // The bus has seen the stream; its next push must not be lost to the deletion.
  ASSERT_TRUE(PushMessage(*bus, address, RawJson{R"({"n":2})"}).has_value());
  auto si = testing::StreamInfo(js_.get(), stream_);
  ASSERT_TRUE(si);
  EXPECT_EQ(testing::Subjects(*si), std::vector<std::string>{topic_});
  EXPECT_EQ(si->Config->Retention, js_WorkQueuePolicy);
  ASSERT_EQ(si->State.Msgs, 1u);
  natsMsg* raw = nullptr;
  ASSERT_EQ(js_GetMsg(&raw, js_.get(), stream_.c_str(), si->State.FirstSeq, nullptr, nullptr), NATS_OK);
  EXPECT_EQ(std::string(natsMsg_GetData(raw), natsMsg_GetDataLength(raw)), R"({"n":2})");
  natsMsg_Destroy(raw);

  // Concurrent pushes of one bus share what it knows of the stream.
  std::vector<std::thread> pushers;
  for (int i = 0; i < 8; ++i) {
    pushers.emplace_back([&] { EXPECT_TRUE(PushMessage(*bus, address, RawJson{"3"}).has_value()); });
  }
  for (auto& t : pushers) t.join();
  EXPECT_EQ(Msgs(), 9u);
}

TEST_F(StreamPushTest, BusesRacingToCreateTheStreamAllPublishOneMessage) {
  // Service instances seeing one notification at once, each with its own
  // connection: all find the stream missing and add it. The server refuses
  // some of the adds made at the same moment (as overlapping the winner's
  // subjects), a round or two in a hundred; those pushes go on the winner's
  // stream.
  constexpr int kBuses = 6;
  std::vector<std::unique_ptr<NatsBus>> buses;
  for (int i = 0; i < kBuses; ++i) buses.push_back(Bus());
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string stream = paysvc::testing::UniqueName("RACE");
    streams_.push_back(stream);
    const std::string address = stream + "#" + paysvc::testing::UniqueName("race") + ".paysucc";
    std::latch start(kBuses);
    std::vector<std::thread> pushers;
    for (auto& bus : buses) {
      pushers.emplace_back([&] {
        start.arrive_and_wait();
        auto r = PushMessage(*bus, address, RawJson{"1"}, {PubMsgId("order:paid")});
        EXPECT_TRUE(r.has_value()) << r.error().text;
      });
    }
    for (auto& t : pushers) t.join();
    auto si = testing::StreamInfo(js_.get(), stream);
    ASSERT_TRUE(si);
    EXPECT_EQ(si->State.Msgs, 1u);
  }
}

TEST_F(StreamPushTest, MalformedAddressesPushNothing) {
  auto bus = Bus();
  CapturedStdout out;
  for (const std::string address : {"a", "#b", "a#", "", "#", "##"}) {
    SCOPED_TRACE("address \"" + address + "\"");
    auto r = PushMessage(*bus, address, RawJson{"{}"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "streamAndTopic should like stream#topic");
  }
  out.Stop();
  EXPECT_TRUE(out.LinesWith("-----------------------pushMessage").empty());
}

TEST_F(StreamPushTest, RefusedMessageIsTheErrorOfThePush) {
  AddStream(stream_, topic_, 1, js_DiscardNew);
  auto bus = Bus();
  CapturedStdout out;
  const std::string address = stream_ + "#" + topic_;
  ASSERT_TRUE(PushMessage(*bus, address, RawJson{R"({"n":1})"}).has_value());
  auto r = PushMessage(*bus, address, RawJson{R"({"n":2})"});
  ASSERT_FALSE(r.has_value()) << "a refused message was reported as pushed";
  EXPECT_EQ(r.error().text, "maximum messages exceeded");
  EXPECT_EQ(Msgs(), 1u);
  out.Stop();
  // The lines are printed for a failed publish too, before its error returns.
  EXPECT_EQ(out.LinesWith("-----------------------pushMessage").size(), 2u);
}

TEST_F(StreamPushTest, PublishOptionsReachTheServer) {
  auto bus = Bus();
  const std::string address = stream_ + "#" + topic_;
  ASSERT_TRUE(PushMessage(*bus, address, RawJson{"1"}, {PubMsgId("m-1")}).has_value());
  // A duplicate is stored once; the server confirms it, so the push succeeds.
  ASSERT_TRUE(PushMessage(*bus, address, RawJson{"1"}, {PubMsgId("m-1")}).has_value());
  EXPECT_EQ(Msgs(), 1u);
  auto r = PushMessage(*bus, address, RawJson{"2"}, {PubExpectLastSeq(7)});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("wrong last sequence"), std::string::npos) << r.error().text;
  EXPECT_TRUE(PushMessage(*bus, address, RawJson{"3"}, {PubExpectLastSeq(1), PubExpectStream(stream_)}).has_value());
  EXPECT_EQ(Msgs(), 2u);
}

TEST_F(StreamPushTest, StreamThatCannotBeCreatedPublishesNothing) {
  const std::string owner = paysvc::testing::UniqueName("OWNER");
  streams_.push_back(owner);
  AddStream(owner, topic_, -1, js_DiscardOld);
  auto bus = Bus();
  CapturedStdout out;
  auto r = PushMessage(*bus, stream_ + "#" + topic_, RawJson{"{}"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "subjects overlap with an existing stream");
  EXPECT_EQ(testing::StreamInfo(js_.get(), owner)->State.Msgs, 0u);
  out.Stop();
  EXPECT_TRUE(out.LinesWith("-----------------------pushMessage").empty());
}

// A stream made before, by an earlier release or by hand, with the window
// it was given (0: the server's default of two minutes) and a maximum age.
void AddWindowedStream(jsCtx* js, const std::string& name, const std::string& subject, std::chrono::seconds window,
                       std::chrono::seconds maxAge = {}) {
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {subject.c_str()};
  cfg.Name = name.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Retention = js_WorkQueuePolicy;
  cfg.Duplicates = std::chrono::nanoseconds(window).count();
  cfg.MaxAge = std::chrono::nanoseconds(maxAge).count();
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_AddStream(&si, js, &cfg, nullptr, nullptr), NATS_OK);
  JsStreamInfoPtr owned(si);
}

TEST_F(StreamPushTest, AShorterDuplicateWindowOfAStreamThatExistsIsWidened) {
  const struct {
    const char* name;
    std::chrono::seconds before;
    Duration busWindow;
    std::chrono::seconds after;
    bool logged;
  } cases[] = {
      {"server default, widened", 0s, 48h, 48h, true},
      {"few seconds, widened", 5s, 48h, 48h, true},
      {"longer, kept", 72h, 48h, 72h, false},
      {"bus without a window, kept", 0s, 0s, 120s, false},
      {"a few seconds of a test bus", 0s, 3s, 120s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = paysvc::testing::UniqueName("PW");
    const std::string topic = paysvc::testing::UniqueName("pw") + ".paysucc";
    streams_.push_back(stream);
    AddWindowedStream(js_.get(), stream, topic, c.before);
    auto bus = Bus();
    bus->SetStreamDuplicates(c.busWindow);
    CapturedStdout out;
    ASSERT_TRUE(PushMessage(*bus, stream + "#" + topic, RawJson{"1"}).has_value());
    out.Stop();
    auto si = testing::StreamInfo(js_.get(), stream);
    ASSERT_TRUE(si);
    EXPECT_EQ(si->Config->Duplicates, std::chrono::nanoseconds(c.after).count());
    EXPECT_EQ(si->State.Msgs, 1u);
    EXPECT_EQ(out.LinesWith("bus stream " + stream + " duplicate window widened from ").size(), c.logged ? 1u : 0u);
    EXPECT_TRUE(bus->Publisher().DuplicateWindows().has_value());
  }
}

TEST_F(StreamPushTest, AStreamCreatedByATestBusKeepsRepeatsForItsFewSeconds) {
  auto bus = Bus();
  bus->SetStreamDuplicates(3s);
  ASSERT_TRUE(PushMessage(*bus, stream_ + "#" + topic_, RawJson{"1"}, {PubMsgId("m-1")}).has_value());
  ASSERT_TRUE(PushMessage(*bus, stream_ + "#" + topic_, RawJson{"1"}, {PubMsgId("m-1")}).has_value());
  EXPECT_EQ(testing::StreamInfo(js_.get(), stream_)->Config->Duplicates, std::chrono::nanoseconds(3s).count());
  EXPECT_EQ(Msgs(), 1u);
}

TEST_F(StreamPushTest, ARefusedWideningIsReportedUntilTheStreamIsMended) {
  // The server refuses a window longer than the stream's maximum age.
  AddWindowedStream(js_.get(), stream_, topic_, 60s, 60s);
  auto bus = Bus();
  bus->SetStreamDuplicates(48h);
  CapturedStdout out;
  // The event is still stored: a short window is no reason to lose it.
  ASSERT_TRUE(PushMessage(*bus, stream_ + "#" + topic_, RawJson{"1"}).has_value());
  EXPECT_EQ(Msgs(), 1u);
  const std::string why = "duplicate window of stream " + stream_ + " is 60 s, not 172800 s: update refused";
  auto report = bus->Publisher().DuplicateWindows();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().text, why);
  out.Stop();
  const auto logged = out.LinesWith("bus stream " + stream_ + " duplicate window of 60 s not widened to 172800 s err=>");
  ASSERT_EQ(logged.size(), 2u);  // the push, then the report's second try

  // Mended by hand: the next report widens it and clears.
  auto si = testing::StreamInfo(js_.get(), stream_);
  si->Config->MaxAge = 0;
  jsStreamInfo* updated = nullptr;
  ASSERT_EQ(js_UpdateStream(&updated, js_.get(), si->Config, nullptr, nullptr), NATS_OK);
  JsStreamInfoPtr owned(updated);
  EXPECT_TRUE(bus->Publisher().DuplicateWindows().has_value());
  EXPECT_EQ(testing::StreamInfo(js_.get(), stream_)->Config->Duplicates, std::chrono::nanoseconds(48h).count());
}

TEST_F(StreamPushTest, UnencodableEventSendsNothing) {
  auto bus = Bus();
  auto r = PushMessage(*bus, stream_ + "#" + topic_, boost::json::value(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(testing::StreamInfo(js_.get(), stream_));
}

TEST_F(StreamPushTest, PullMessageRegistersOneWatcherPerAddress) {
  auto bus = Bus();
  CapturedStdout out;
  auto cb = [](StreamMsg&, EntityValue*) {};
  struct Case {
    std::string address;
    std::string stream, topic, queue;
  };
  const Case cases[] = {
      {"s1#a.paysucc", "s1", "a.paysucc", "a-paysucc-queue"},
      {"s1#b", "s1", "b", "b-queue"},
      {"s1#x.y.z#", "s1", "x.y.z", ""},
      {"s2#x.y.z#mine", "s2", "x.y.z", "mine"},
  };
  for (const auto& c : cases) ASSERT_TRUE(PullMessage(*bus, c.address, cb).has_value()) << c.address;
  auto watchers = bus->StreamWatchers();
  ASSERT_EQ(watchers.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].address);
    EXPECT_EQ(watchers[i].Stream, cases[i].stream);
    EXPECT_EQ(watchers[i].Topic, cases[i].topic);
    EXPECT_EQ(watchers[i].Queue, cases[i].queue);
    EXPECT_EQ(watchers[i].AckWaitMinute, 0);
    EXPECT_EQ(watchers[i].AckWaitMinuteFloat, 0);
    EXPECT_TRUE(watchers[i].Entity && watchers[i].Cb && !watchers[i].Cb2);
  }
  // The same stream, topic and queue again, also when spelled differently.
  for (const std::string again : {"s1#a.paysucc", "s1#a.paysucc#a-paysucc-queue"}) {
    auto r = PullMessage(*bus, again, cb);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "pack message Subject " + again + " has registered");
  }
  auto bad = PullMessage(*bus, "s1", cb);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "streamAndTopic should like stream#topic");
  EXPECT_EQ(bus->StreamWatchers().size(), std::size(cases));
  out.Stop();
  EXPECT_TRUE(testing::InOrder(out.Lines(), {"-----------------------pullMessage-------------------------------------",
                                             "streamAndTopic: s1#a.paysucc", "streamName: s1", "topic: a.paysucc"}));
}

TEST_F(StreamPushTest, PulledMessagesArriveAsGenericJson) {
  auto idle = Bus();
  NatsBus& bus = *idle;
  std::mutex mu;
  std::vector<boost::json::value> seen;
  ASSERT_TRUE(PullMessage(bus, stream_ + "#" + topic_,
                          [&](StreamMsg& msg, EntityValue* v) {
                            std::lock_guard lock(mu);
                            seen.push_back(EntityAs<boost::json::value>(v));
                            EXPECT_TRUE(msg.Ack().has_value());
                          })
                  .has_value());
  CapturedStdout out;
  RunningBus running(std::move(idle));
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=>"));
  ASSERT_TRUE(PushMessage(bus, stream_ + "#" + topic_, RawJson{R"({"Id":"x","Total":12,"List":[1,2.5]})"}).has_value());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  std::lock_guard lock(mu);
  const auto& obj = seen[0].as_object();
  EXPECT_EQ(obj.at("Id").as_string(), "x");
  // Numbers decode as 64-bit floats, as for any untyped value.
  ASSERT_TRUE(obj.at("Total").is_double());
  EXPECT_EQ(obj.at("Total").as_double(), 12.0);
  EXPECT_TRUE(obj.at("List").as_array()[0].is_double());
}

// The bus loop runs the watcher: it stops on a lost connection and starts
// again on the reconnect, consuming from the same durable consumer.
TEST(StreamBusLoop, WatcherStopsOnDisconnectAndResumesAfterReconnect) {
  auto stack = paysvc::testing::Stack::Start({"nats"});
  std::mutex mu;
  std::vector<std::string> seen;
  NatsStreamWather w;
  w.Stream = "LOOP";
  w.Topic = "loop.events";
  w.Queue = "loop-queue";
  w.Cb2 = [&](StreamMsg& msg) {
    std::lock_guard lock(mu);
    seen.emplace_back(msg.Data());
    EXPECT_TRUE(msg.Ack().has_value());
  };
  CapturedStdout out;
  RunningBus bus(NewNatsBus(stack->NatsUrl(), -1, 1, {w}).value());
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=>"));
  ASSERT_TRUE(PushMessage(*bus, "LOOP#loop.events", RawJson{"1"}).has_value());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 1;
  }));

  stack->StopService("nats");
  ASSERT_TRUE(out.WaitFor("Watching Stream Conn closed LOOP loop.events", 15s));
  stack->StartService("nats");
  ASSERT_TRUE(Eventually([&] { return out.LinesWith("Watching Stream succ=> LOOP").size() == 2; }, 30s));
  ASSERT_TRUE(PushMessage(*bus, "LOOP#loop.events", RawJson{"2"}).has_value());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(out.LinesWith("Watching Stream Termed").empty());
}

// A nats-server without JetStream, started for this test alone and stopped by
// its pid.
class PlainNatsServer {
 public:
  PlainNatsServer() : port_(paysvc::testing::FreePort()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string port = std::to_string(port_);
      ::execlp("nats-server", "nats-server", "-a", "127.0.0.1", "-p", port.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork");
    // Ready once a client can connect.
    for (int i = 0; i < 100; ++i) {
      natsConnection* nc = nullptr;
      if (natsConnection_ConnectTo(&nc, Url().c_str()) == NATS_OK) {
        natsConnection_Destroy(nc);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("plain nats-server did not start");
  }
  ~PlainNatsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST_F(StreamPushTest, ServerWithoutJetStream) {
  EnsureNatsLibrary();
  PlainNatsServer plain;
  auto bus = NewNatsBus(plain.Url(), 0, 1, {}).value();
  CapturedStdout out;
  auto r = PushMessage(*bus, stream_ + "#" + topic_, RawJson{"{}"});
  ASSERT_FALSE(r.has_value()) << "a push without JetStream was reported as success";
  EXPECT_FALSE(r.error().text.empty());

  NatsStreamWather w;
  w.Stream = stream_;
  w.Topic = topic_;
  w.Queue = "q";
  w.Cb2 = [](StreamMsg&) {};
  std::stop_source term, conn;
  auto started = bus->WatchStream(term.get_token(), conn.get_token(), w);
  ASSERT_FALSE(started.has_value());
  out.Stop();
  EXPECT_EQ(out.LinesWith("bus CreateStream err=> " + started.error().text).size(), 1u);
  EXPECT_EQ(out.LinesWith("WatchStream  error=> " + started.error().text).size(), 1u);
  EXPECT_TRUE(out.LinesWith("-----------------------pushMessage").empty());
}

}  // namespace
}  // namespace paysvc::comm
