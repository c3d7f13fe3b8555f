// The durable watcher loop against a real JetStream server, driven through a
// thin control of its own (two flags and a quit counter) instead of a bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comm/nats_stream.hpp"
#include "comm/nats_watcher.hpp"
#include "tests/integration/streams/stream_fixture.hpp"
#include "utils/json.hpp"

namespace paysvc::comm {
namespace {

using namespace std::chrono_literals;
using testing::CapturedStdout;
using testing::Eventually;

struct Event {
  std::string Id;
  int64_t N = 0;
};

utils::Result<Event> EventFromJson(std::string_view json) {
  auto v = utils::ParseJson(json);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return utils::Fail("json: cannot unmarshal into Event");
  Event e;
  auto id = utils::GetString(v->get_object(), "Id");
  if (!id) return std::unexpected(id.error());
  auto n = utils::GetInt64(v->get_object(), "N");
  if (!n) return std::unexpected(n.error());
  e.Id = id->value_or("");
  e.N = n->value_or(0);
  return e;
}

CreateEnity EventEntity() {
  return []() -> std::unique_ptr<EntityValue> { return std::make_unique<TypedEntity<Event>>(EventFromJson); };
}

// One watcher task with its own stop and connection flags, on a connection of
// its own. Term() and CloseConn() only raise a flag, so the watcher notices it
// at its next context test (up to a fetch wait later); Stop(), LoseConn() and
// the destructor also close the connection, which ends a fetch in progress at
// once, so that the many watchers of this suite do not each wait out an idle
// fetch.
class RunningWatcher {
 public:
  RunningWatcher(const std::string& url, NatsStreamWather conf)
      : conn_(testing::ConnectRaw(url)), conf_(std::move(conf)) {
    control_.Termed = [this] { return termed_.load(); };
    control_.ConnClosed = [this] { return connClosed_.load(); };
    control_.Quit = [this] { ++quits_; };
    result_ = std::async(std::launch::async, [this] { return WatchStreamOn(conn_.get(), control_, conf_); });
  }
  ~RunningWatcher() {
    Stop();
    if (result_.valid()) result_.wait();
  }

  void Term() { termed_ = true; }
  void CloseConn() { connClosed_ = true; }
  void Stop() {
    Term();
    natsConnection_Close(conn_.get());
  }
  void LoseConn() {
    CloseConn();
    natsConnection_Close(conn_.get());
  }
  // The watcher's result, waiting at most limit.
  std::optional<utils::Result<void>> Wait(std::chrono::milliseconds limit = 15s) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  int Quits() const { return quits_; }
  std::atomic<bool>& TermFlag() { return termed_; }
  std::atomic<bool>& ConnFlag() { return connClosed_; }

 private:
  NatsConnectionPtr conn_;
  NatsStreamWather conf_;
  WatchControl control_;
  std::atomic<bool> termed_{false};
  std::atomic<bool> connClosed_{false};
  std::atomic<int> quits_{0};
  std::future<utils::Result<void>> result_;
};

class StreamWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = paysvc::testing::Stack::Shared().NatsUrl();
    conn_ = testing::ConnectRaw(url_);
    js_ = testing::RawJetStream(conn_.get());
    stream_ = paysvc::testing::UniqueName("WS");
    topic_ = paysvc::testing::UniqueName("ws") + ".events";
    queue_ = QueueOfTopic(topic_);
  }
  void TearDown() override {
    for (const auto& s : streams_) js_DeleteStream(js_.get(), s.c_str(), nullptr, nullptr);
    js_DeleteStream(js_.get(), stream_.c_str(), nullptr, nullptr);
  }

  NatsStreamWather Conf() const {
    NatsStreamWather w;
    w.Stream = stream_;
    w.Topic = topic_;
    w.Queue = queue_;
    return w;
  }

  void Push(const std::string& json) {
    auto r = PushMessageOn(conn_.get(), stream_ + "#" + topic_, json, {});
    ASSERT_TRUE(r.has_value()) << r.error().text;
  }

  std::string url_;
  NatsConnectionPtr conn_;
  JsCtxPtr js_;
  std::string stream_, topic_, queue_;
  std::vector<std::string> streams_;
};

TEST_F(StreamWatchTest, MissingStreamIsCreatedThenConsumedAndStopEndsTheWatcher) {
  CapturedStdout out;
  std::mutex mu;
  std::vector<Event> seen;
  auto conf = Conf();
  conf.Entity = EventEntity();
  conf.Cb = [&](StreamMsg& msg, EntityValue* value) {
    std::lock_guard lock(mu);
    seen.push_back(EntityAs<Event>(value));
    EXPECT_TRUE(msg.Ack().has_value());
    // A settled message refuses a second acknowledgement.
    auto again = msg.Ack();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text, "nats: message was already acknowledged");
  };
  RunningWatcher w(url_, conf);
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=>"));

  auto si = testing::StreamInfo(js_.get(), stream_);
  ASSERT_TRUE(si);
  EXPECT_EQ(testing::Subjects(*si), std::vector<std::string>{topic_});
  EXPECT_EQ(si->Config->Retention, js_WorkQueuePolicy);
  EXPECT_EQ(si->Config->Storage, js_FileStorage);
  EXPECT_EQ(si->Config->MaxMsgs, -1);
  EXPECT_EQ(si->Config->Discard, js_DiscardOld);

  auto ci = testing::ConsumerInfo(js_.get(), stream_, queue_);
  ASSERT_TRUE(ci);
  EXPECT_EQ(std::string(ci->Config->Durable), queue_);
  EXPECT_EQ(std::string(ci->Config->FilterSubject), topic_);
  EXPECT_EQ(ci->Config->AckPolicy, js_AckExplicit);

  // One at a time, so that each is the only message pending when fetched.
  Push(R"({"Id":"a","N":1})");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 1;
  }));
  Push(R"({"Id":"b","N":2})");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  }));
  EXPECT_EQ(seen[0].Id, "a");
  EXPECT_EQ(seen[1].N, 2);

  w.Stop();
  auto r = w.Wait();
  ASSERT_TRUE(r.has_value()) << "watcher did not stop";
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(w.Quits(), 1);
  out.Stop();

  // Each message's three metadata lines come in order (the push lines of
  // this thread may fall between them).
  const std::string meta = "meta for  " + stream_ + " # " + topic_ + " # " + queue_ + " #";
  EXPECT_TRUE(testing::InOrder(out.Lines(), {
                                                "Watching Stream  " + stream_ + " " + topic_ + " " + queue_,
                                                "Watching Stream succ=> " + stream_ + " " + topic_ + " " + queue_,
                                                meta,
                                                "meta NumDelivered 1 NumPending  0",
                                                "meta Sequence.Consumer 1 Sequence.Stream  1",
                                                meta,
                                                "meta NumDelivered 1 NumPending  0",
                                                "meta Sequence.Consumer 2 Sequence.Stream  2",
                                                "Watching Stream Termed " + stream_ + " " + topic_,
                                            }));
  EXPECT_TRUE(out.LinesWith("terminate currMsg").empty());
  // Acknowledged messages leave a work-queue stream.
  EXPECT_EQ(testing::StreamInfo(js_.get(), stream_)->State.Msgs, 0u);
}

TEST_F(StreamWatchTest, ExistingStreamIsUsedAsItIs) {
  const std::string other = topic_ + ".other";
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {topic_.c_str(), other.c_str()};
  cfg.Name = stream_.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 2;
  cfg.Storage = js_MemoryStorage;
  cfg.MaxMsgs = 50;
  jsStreamInfo* raw = nullptr;
  ASSERT_EQ(js_AddStream(&raw, js_.get(), &cfg, nullptr, nullptr), NATS_OK);
  JsStreamInfoPtr created(raw);

  CapturedStdout out;
  std::atomic<int> seen{0};
  auto conf = Conf();
  conf.Cb2 = [&](StreamMsg& msg) {
    EXPECT_EQ(msg.Subject(), topic_);
    EXPECT_TRUE(msg.Ack().has_value());
    ++seen;
  };
  RunningWatcher w(url_, conf);
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=>"));
  Push(R"({"Id":"x"})");
  ASSERT_TRUE(Eventually([&] { return seen == 1; }));

  auto si = testing::StreamInfo(js_.get(), stream_);
  ASSERT_TRUE(si);
  EXPECT_EQ(testing::Subjects(*si), (std::vector<std::string>{topic_, other}));
  EXPECT_EQ(si->Config->Retention, js_LimitsPolicy);
  EXPECT_EQ(si->Config->Storage, js_MemoryStorage);
  EXPECT_EQ(si->Config->MaxMsgs, 50);
  EXPECT_TRUE(out.LinesWith("bus CreateStream err=>").empty());
}

TEST_F(StreamWatchTest, AckWaitOfTheConsumer) {
  struct Case {
    int64_t minute;
    double minuteFloat;
    int64_t wantNs;
  };
  const Case cases[] = {
      {1, 0, 60'000'000'000},
      {0, 0.5, 30'000'000'000},
      {1, 0.5, 30'000'000'000},
      {0, 0, 30'000'000'000},  // nats-server's own default
      {0, 0.025, 1'500'000'000},
  };
  CapturedStdout out;
  std::vector<std::unique_ptr<RunningWatcher>> watchers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto conf = Conf();
    conf.Stream = stream_ + "_" + std::to_string(i);
    conf.Topic = topic_ + "." + std::to_string(i);
    conf.Queue = "q" + std::to_string(i);
    conf.AckWaitMinute = cases[i].minute;
    conf.AckWaitMinuteFloat = cases[i].minuteFloat;
    conf.Cb2 = [](StreamMsg&) {};
    streams_.push_back(conf.Stream);
    watchers.push_back(std::make_unique<RunningWatcher>(url_, conf));
  }
  ASSERT_TRUE(Eventually([&] { return out.LinesWith("Watching Stream succ=>").size() == std::size(cases); }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::to_string(cases[i].minute) + " / " + std::to_string(cases[i].minuteFloat));
    auto ci = testing::ConsumerInfo(js_.get(), streams_[i], "q" + std::to_string(i));
    ASSERT_TRUE(ci);
    EXPECT_EQ(ci->Config->AckWait, cases[i].wantNs);
  }
  for (auto& w : watchers) w->Stop();
  for (auto& w : watchers) EXPECT_TRUE(w->Wait().has_value());
}

TEST_F(StreamWatchTest, UnacknowledgedMessageComesBackWithTheDeliveryCountRaised) {
  CapturedStdout out;
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> deliveries;  // stream sequence, delivery count
  auto conf = Conf();
  conf.AckWaitMinuteFloat = 0.02;  // 1.2 s
  conf.Entity = EventEntity();
  conf.Cb = [&](StreamMsg& msg, EntityValue*) {
    jsMsgMetaData* raw = nullptr;
    ASSERT_EQ(natsMsg_GetMetaData(&raw, msg.Raw()), NATS_OK);
    JsMsgMetaDataPtr meta(raw);
    std::lock_guard lock(mu);
    deliveries.emplace_back(meta->Sequence.Stream, meta->NumDelivered);
    if (deliveries.size() == 2) {
      EXPECT_TRUE(msg.Ack().has_value());
    }
  };
  RunningWatcher w(url_, conf);
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=>"));
  Push(R"({"Id":"again"})");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return deliveries.size() == 2;
  }));
  EXPECT_EQ(deliveries[0], (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_EQ(deliveries[1], (std::pair<uint64_t, uint64_t>{1, 2}));
  // The console is written in batches: the second delivery's line may follow its callback.
  ASSERT_TRUE(out.WaitFor("meta NumDelivered 2 "));
  EXPECT_EQ(out.LinesWith("meta NumDelivered 1 ").size(), 1u);
  EXPECT_EQ(out.LinesWith("meta NumDelivered 2 ").size(), 1u);
}

TEST_F(StreamWatchTest, UndecodablePayloadIsTerminatedAndNeverRedelivered) {
  CapturedStdout out;
  std::mutex mu;
  std::vector<std::string> seen;
  auto conf = Conf();
  conf.AckWaitMinuteFloat = 0.01;  // 0.6 s: a redelivery would show quickly
  conf.Entity = EventEntity();
  conf.Cb = [&](StreamMsg& msg, EntityValue* value) {
    std::lock_guard lock(mu);
    seen.push_back(EntityAs<Event>(value).Id);
    EXPECT_TRUE(msg.Ack().has_value());
  };
  RunningWatcher w(url_, conf);
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=>"));
  const std::string bad[] = {"not json", R"({"Id":5})", R"({"N":"seven"})", R"({"N":1.5})", "[1,2]", ""};
  for (const auto& b : bad) Push(b);
  Push(R"({"Id":"good"})");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  std::this_thread::sleep_for(2s);  // more than three ack waits
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, std::vector<std::string>{"good"});
  }
  EXPECT_EQ(out.LinesWith("work msg err=> ").size(), std::size(bad));
  EXPECT_TRUE(out.LinesWith("meta NumDelivered 2").empty());
  EXPECT_EQ(testing::StreamInfo(js_.get(), stream_)->State.Msgs, 0u);
}

TEST_F(StreamWatchTest, StopWhileIdleEndsWithinAFetchWait) {
  CapturedStdout out;
  auto conf = Conf();
  conf.Cb2 = [](StreamMsg&) {};
  RunningWatcher w(url_, conf);
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=>"));
  std::this_thread::sleep_for(300ms);  // inside a fetch on the empty stream
  auto t0 = std::chrono::steady_clock::now();
  w.Term();
  auto r = w.Wait(8s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_LT(took, 5500ms);
  EXPECT_EQ(w.Quits(), 1);
  out.Stop();
  EXPECT_EQ(out.LinesWith("Watching Stream Termed " + stream_ + " " + topic_).size(), 1u);
  EXPECT_TRUE(out.LinesWith("terminate currMsg").empty());
}

TEST_F(StreamWatchTest, StopOrConnectionLossRightAfterADecodingFailureReportsTheRefusedNak) {
  struct Case {
    bool stop;  // else the connection is lost
    std::string line;
    int quits;
  };
  const Case cases[] = {
      {true, "Watching Stream Termed " + stream_ + " " + topic_, 1},
      {false, "Watching Stream Conn closed " + stream_ + " " + topic_, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CapturedStdout out;
    std::atomic<std::atomic<bool>*> flag{nullptr};
    auto conf = Conf();
    // The stop or loss arrives while the undecodable message is still current.
    struct StoppingEntity : EntityValue {
      std::atomic<std::atomic<bool>*>* flag;
      utils::Result<void> Decode(std::string_view) override {
        (*flag).load()->store(true);
        return utils::Fail("json: cannot unmarshal");
      }
    };
    conf.Entity = [&]() -> std::unique_ptr<EntityValue> {
      auto e = std::make_unique<StoppingEntity>();
      e->flag = &flag;
      return e;
    };
    conf.Cb = [](StreamMsg&, EntityValue*) {};
    auto w = std::make_unique<RunningWatcher>(url_, conf);
    flag = c.stop ? &w->TermFlag() : &w->ConnFlag();
    ASSERT_TRUE(out.WaitFor("Watching Stream succ=>"));
    Push("{}");
    auto r = w->Wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
    EXPECT_EQ(w->Quits(), c.quits);
    out.Stop();
    // The watcher's own lines: the push lines of this thread may fall between them.
    std::vector<std::string> lines;
    for (const auto& l : out.Lines()) {
      if (!l.starts_with("-----") && !l.starts_with("streamAndTopic:") && !l.starts_with("streamName:") &&
          !l.starts_with("topic:"))
        lines.push_back(l);
    }
    auto err = std::find(lines.begin(), lines.end(), "work msg err=> json: cannot unmarshal");
    ASSERT_NE(err, lines.end());
    ASSERT_NE(err + 1, lines.end());
    EXPECT_EQ(*(err + 1), c.line);
    ASSERT_NE(err + 2, lines.end());
    EXPECT_EQ(*(err + 2), "terminate currMsg  nats: message was already acknowledged");
  }
}

TEST_F(StreamWatchTest, ConnectionLossEndsWithoutQuit) {
  CapturedStdout out;
  auto conf = Conf();
  conf.Cb2 = [](StreamMsg&) {};
  RunningWatcher w(url_, conf);
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=>"));
  w.LoseConn();
  auto r = w.Wait(8s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(w.Quits(), 0);
  out.Stop();
  EXPECT_EQ(out.LinesWith("Watching Stream Conn closed " + stream_ + " " + topic_).size(), 1u);
}

TEST_F(StreamWatchTest, RawCallbackWinsAndMissingCallbacksAreReported) {
  CapturedStdout out;
  std::atomic<int> raw{0}, typed{0};
  auto conf = Conf();
  conf.Entity = EventEntity();
  conf.Cb = [&](StreamMsg&, EntityValue*) { ++typed; };
  conf.Cb2 = [&](StreamMsg& m) {
    EXPECT_TRUE(m.Ack().has_value());
    ++raw;
  };
  {
    RunningWatcher w(url_, conf);
    ASSERT_TRUE(out.WaitFor("Watching Stream succ=>"));
    Push(R"({"Id":"1"})");
    ASSERT_TRUE(Eventually([&] { return raw == 1; }));
    EXPECT_EQ(typed, 0);
  }
  // No callback at all, and Cb without an Entity: the message stays unacknowledged.
  for (bool withCb : {false, true}) {
    SCOPED_TRACE(withCb ? "Cb without Entity" : "no callback");
    auto bare = Conf();
    if (withCb) bare.Cb = [&](StreamMsg&, EntityValue*) { ++typed; };
    size_t before = out.LinesWith("error no stream wather callback!!!!").size();
    RunningWatcher w(url_, bare);
    Push(R"({"Id":"2"})");
    ASSERT_TRUE(Eventually([&] { return out.LinesWith("error no stream wather callback!!!!").size() > before; }));
    EXPECT_EQ(typed, 0);
  }
  EXPECT_GE(testing::StreamInfo(js_.get(), stream_)->State.Msgs, 1u);
}

TEST_F(StreamWatchTest, SameQueueSharesOneConsumer) {
  CapturedStdout out;
  std::mutex mu;
  std::multiset<std::string> seen;
  auto conf = Conf();
  conf.Entity = EventEntity();
  conf.Cb = [&](StreamMsg& msg, EntityValue* v) {
    EXPECT_TRUE(msg.Ack().has_value());
    std::lock_guard lock(mu);
    seen.insert(EntityAs<Event>(v).Id);
  };
  RunningWatcher a(url_, conf);
  ASSERT_TRUE(out.WaitFor("Watching Stream succ=>"));
  RunningWatcher b(url_, conf);
  ASSERT_TRUE(Eventually([&] { return out.LinesWith("Watching Stream succ=>").size() == 2; }));
  for (int i = 0; i < 20; ++i) Push(R"({"Id":")" + std::to_string(i) + R"("})");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 20;
  }));
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen.count(std::to_string(i)), 1u);
}

TEST_F(StreamWatchTest, StartFailures) {
  // A subject that overlaps another stream: the stream cannot be created.
  {
    CapturedStdout out;
    const std::string taken = paysvc::testing::UniqueName("TAKEN");
    streams_.push_back(taken);
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {topic_.c_str()};
    cfg.Name = taken.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    ASSERT_EQ(js_AddStream(nullptr, js_.get(), &cfg, nullptr, nullptr), NATS_OK);
    auto conf = Conf();
    conf.Cb2 = [](StreamMsg&) {};
    RunningWatcher w(url_, conf);
    auto r = w.Wait();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().text, "subjects overlap with an existing stream");
    out.Stop();
    EXPECT_EQ(out.LinesWith("bus CreateStream err=> subjects overlap with an existing stream").size(), 1u);
    EXPECT_EQ(out.LinesWith("WatchStream  error=> subjects overlap with an existing stream").size(), 1u);
    EXPECT_TRUE(out.LinesWith("Watching Stream succ=>").empty());
    js_DeleteStream(js_.get(), taken.c_str(), nullptr, nullptr);
  }
  // An existing consumer of the same name with another ack wait.
  {
    CapturedStdout out;
    auto conf = Conf();
    conf.AckWaitMinute = 1;
    conf.Cb2 = [](StreamMsg&) {};
    {
      RunningWatcher first(url_, conf);
      ASSERT_TRUE(out.WaitFor("Watching Stream succ=>"));
    }
    conf.AckWaitMinute = 2;
    RunningWatcher second(url_, conf);
    auto r = second.Wait();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    out.Stop();
    auto lines = out.LinesWith("WatchStream QueueSubscribeSync err  " + stream_ + " " + topic_ + " ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ack wait"), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace paysvc::comm
