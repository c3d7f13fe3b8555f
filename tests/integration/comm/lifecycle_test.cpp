// The connection, its printed lines and the loop's reaction to disconnects
// and reconnects, each against a private nats-server restarted on its port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <limits>
#include <regex>
#include <string>

#include "comm/nats_bus.hpp"
#include "tests/integration/comm/bus_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stack.hpp"
#include "tests/support/stdout_capture.hpp"

namespace paysvc::comm::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using paysvc::testing::Stack;
using paysvc::testing::UniqueName;

// Fixes only the shape of a timestamp, for example "2024-01-02 03:04:05", not its value. It is not
// anchored, so a test that needs the stamp at the start of a line puts a "\n" in front of it.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";

// Searches anywhere in the text with the default ECMAScript grammar, so literal dots and asterisks
// in the pattern must be escaped, and the lookahead (?!\n) can assert that no blank line follows.
bool Matches(const std::string& text, const std::string& re) { return std::regex_search(text, std::regex(re)); }

std::string HostPort(const std::string& url) { return url.substr(url.find("://") + 3); }

// Linux lists one directory per live thread of the process under /proc/self/task. The count is a
// snapshot and includes threads that are still on their way out, so callers poll it rather than
// read it once.
int ThreadCount() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

// Records every start and stop of a watcher that runs until its connection
// (or the process) is told to stop.
struct WatcherProbe {
  // Raised only after the stream's name is recorded, so a test that has seen n starts finds at
  // least n names in streams.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  // Guards streams, which several watcher threads append to; the two counters are atomic and need
  // no lock.
  std::mutex m;
  std::vector<std::string> streams;

  // The returned body captures this, so the probe has to outlive the bus that runs it. The tests
  // declare the probe before the bus for that reason. One probe can serve several watchers at
  // once, and its counters then hold the sum over all of them.
  WatchStreamBody Body() {
    return [this](std::stop_token term, std::stop_token conn, const NatsStreamWather& w) -> utils::Result<void> {
      {
        std::lock_guard lk(m);
        streams.push_back(w.Stream);
      }
      ++starts;
      while (!term.stop_requested() && !conn.stop_requested()) std::this_thread::sleep_for(5ms);
      // Counted just before the body returns, so the watcher's thread may still exist for a moment
      // after a test has seen the stop.
      ++stops;
      return utils::Ok();
    };
  }
};

// The counter is captured by reference and must outlive the bus. Replying with Count + 1 lets a
// test tell a served answer from its own request sent back: Item{"r", 3} returns a Count of 4.
NatsMsgReplyer Counting(const std::string& subject, std::atomic<int>& calls) {
  return MakeReplyer<Item, Item>(subject, [&calls](const Msg&, Item& req) -> utils::Result<Item> {
    ++calls;
    return Item{req.Name, req.Count + 1};
  });
}

TEST(ConnectTest, EmptyUrlMeansTheLocalDefaultServer) {
  ::testing::internal::CaptureStdout();
  auto bus = NewNatsBus("", 0, 1, {});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("conning to nats ====>  nats://127.0.0.1:4222\n"));
  // Whether something listens on port 4222 depends on the machine, so both outcomes are accepted
  // and each is checked against its own printed line.
  if (bus.has_value()) {
    EXPECT_TRUE(Matches(out, kStamp + " nats bus Connected: nats://127\\.0\\.0\\.1:4222\n"));
  } else {
    EXPECT_THAT(out, HasSubstr("conn to nats failed ====>  nats://127.0.0.1:4222 " + bus.error().text + "\n"));
  }
}

TEST(ConnectTest, AnyReconnectSettingConnects) {
  // Extreme values are handed to the client without overflowing on the way.
  const std::pair<int64_t, int64_t> cases[] = {
      {-1, std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<int64_t>::max(), -5},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [max_reconnect, delay] : cases) {
    auto bus = NewNatsBus(Stack::Shared().NatsUrl(), max_reconnect, delay, {});
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a bus.
    EXPECT_TRUE(bus.has_value()) << max_reconnect << " " << delay << ": " << bus.error().text;
  }
}

TEST(ConnectTest, FailedConnectionIsPrintedAndReturned) {
  const std::string url = "nats://127.0.0.1:" + std::to_string(paysvc::testing::FreePort());
  ::testing::internal::CaptureStdout();
  // Unlimited reconnects (-1) do not apply to the first connection: the call has to return the
  // failure instead of trying on.
  auto bus = NewNatsBus(url, -1, 1, {});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bus.has_value());
  EXPECT_EQ(bus.error().code, NATS_NO_SERVER);
  // Compares the whole output, so nothing else may be printed on this path. Neither line carries a
  // timestamp, and a single space separates the URL from the error text.
  EXPECT_EQ(out, "conning to nats ====>  " + url + "\nconn to nats failed ====>  " + url + " " + bus.error().text + "\n");
}

TEST(ConnectTest, ServerListConnectsToAServerThatAnswers) {
  const std::string live = Stack::Shared().NatsUrl();
  const std::string dead = "nats://127.0.0.1:" + std::to_string(paysvc::testing::FreePort());
  struct Case {
    std::string url;
    bool connects;
  };
  // The list is split at commas, blanks around an entry are dropped and empty entries are skipped,
  // so " , " names no server at all and fails. A dead server is tolerated before or after the live
  // one.
  const Case cases[] = {
      {dead + "," + live, true},
      {live + ", " + dead, true},
      {" " + dead + " ,," + live + " ", true},
      {dead + "," + dead, false},
      {" , ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ::testing::internal::CaptureStdout();
    auto bus = NewNatsBus(c.url, 0, 1, {});
    std::string out = ::testing::internal::GetCapturedStdout();
    // The line shows the list exactly as it was passed in, with its blanks and empty entries.
    EXPECT_THAT(out, HasSubstr("conning to nats ====>  " + c.url + "\n"));
    // Has to be an ASSERT, because the code below dereferences the bus whenever the case is meant
    // to connect.
    ASSERT_EQ(bus.has_value(), c.connects) << out;
    if (!c.connects) continue;
    char connected[256] = {0};
    ASSERT_EQ(natsConnection_GetConnectedUrl((*bus)->GetNatsConn(), connected, sizeof(connected)), NATS_OK);
    // Reading the URL back from the client shows that the live entry was chosen, which has_value()
    // alone would not tell.
    EXPECT_EQ(connected, live);
  }
}

TEST(ConnectTest, EveryLineMasksThePassword) {
  // A private server, because stopping the shared one would disturb the other tests that use it.
  auto stack = Stack::Start({"nats"});
  const std::string url = "nats://alice:s3cret@" + HostPort(stack->NatsUrl());
  // Used as a regular expression, hence the escaped asterisks; the password is expected to appear
  // as three of them.
  const std::string shown = "nats://alice:\\*\\*\\*@" + HostPort(stack->NatsUrl());
  // This capture can be searched while it is still running, which the wait for the reconnect line
  // below depends on.
  paysvc::testing::CapturedStdout captured;
  {
    RunningBus bus(NewNatsBus(url, -1, 1, {}).value());
    stack->StopService("nats");
    stack->StartService("nats");
    // The client reports the reconnect on a thread of its own; closing the
    // connection before it has would leave no connected server to name.
    EXPECT_TRUE(captured.WaitForText(" Got reconnected to ", 1, 15s));
  }
  // Stopped only after the bus is destroyed, so the search for the password also covers what is
  // printed while the connection closes.
  captured.Stop();
  std::string out = captured.Text();
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));
  EXPECT_TRUE(Matches(out, "conning to nats ====>  " + shown + "\n")) << out;
  // Only the closed line is followed by a blank line.
  EXPECT_TRUE(Matches(out, "\n" + kStamp + " nats bus Connected: " + shown + "\n(?!\n)")) << out;
  EXPECT_TRUE(Matches(out, "\n" + kStamp + " Got disconnected! Reason: \"[^\n]*\"\n(?!\n)")) << out;
  // Only the user and the mask are fixed here; the rest of the URL is whatever the client names as
  // the server it reached.
  EXPECT_TRUE(Matches(out, "\n" + kStamp + " Got reconnected to nats://alice:\\*\\*\\*@[^\n]*!\n(?!\n)")) << out;
}

// The client gives the connection up once its reconnect attempts are used up
// (none at all for 0): the owner hears of it once, with the client's reason,
// and nothing reconnects, even when the server is back.
TEST(LoopTest, ReconnectAttemptsUsedUpCloseForGood) {
  for (const int64_t max_reconnect : {0, 2}) {
    SCOPED_TRACE(max_reconnect);
    auto stack = Stack::Start({"nats"});
    WatcherProbe probe;
    NatsStreamWather w;
    w.Stream = "s0";
    std::mutex m;
    std::vector<std::string> reasons;
    ::testing::internal::CaptureStdout();
    std::string out;
    {
      auto built = NewNatsBus(stack->NatsUrl(), max_reconnect, 1, {w}).value();
      // Installed before RunningBus starts the loop, so a close cannot happen before the handler
      // is in place. The handler writes to m and reasons, which are declared outside the inner
      // scope to outlive the bus.
      built->SetClosedHandler([&](const utils::Error& reason) {
        std::lock_guard lk(m);
        reasons.push_back(reason.text);
      });
      RunningBus bus(std::move(built), probe.Body());
      // The watcher must be running before the server goes away, otherwise there would be no stop
      // to count.
      ASSERT_TRUE(WaitFor([&] { return probe.starts.load() == 1; }));
      EXPECT_FALSE(bus->Closed());
      stack->StopService("nats");
      EXPECT_TRUE(WaitFor([&] { return probe.stops.load() == 1; }));
      EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lk(m);
        return !reasons.empty();
      }, 10s));
      EXPECT_EQ(natsConnection_Status(bus->GetNatsConn()), NATS_CONN_STATUS_CLOSED);
      EXPECT_TRUE(bus->Closed());
      stack->StartService("nats");
      // That something does not happen cannot be polled for, so the test leaves a reconnect enough
      // time to show itself before it looks at the status and the starts again.
      std::this_thread::sleep_for(2500ms);
      EXPECT_EQ(natsConnection_Status(bus->GetNatsConn()), NATS_CONN_STATUS_CLOSED);
      EXPECT_EQ(probe.starts.load(), 1);
      // Bus operations now fail with the client's errors.
      EXPECT_FALSE(bus->Publish("x", "y").has_value());
    }
    // Read after the inner scope has destroyed the bus, so the text also holds the lines printed
    // during the teardown.
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Matches(out, kStamp + " Got disconnected! Reason: \"[^\n]*\"\n(?!\n)")) << out;
    EXPECT_TRUE(Matches(out, kStamp + " Connection closed\\. Reason: \"[^\n]*\"\n\n")) << out;
    EXPECT_THAT(out, Not(HasSubstr("Got reconnected")));
    // One entry even though the bus was destroyed after the connection had already closed: the
    // teardown must not report the close a second time. The ASSERT also protects the access to
    // reasons[0].
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_FALSE(reasons[0].empty());
  }
}

TEST(LoopTest, ReconnectsRestartWatchersAndKeepOneSubscriptionPerReplyer) {
  auto stack = Stack::Start({"nats"});
  WatcherProbe probe;
  NatsStreamWather w1;
  w1.Stream = "first";
  NatsStreamWather w2;
  w2.Stream = "second";
  const std::string a = UniqueName("a");
  const std::string b = UniqueName("b");
  std::atomic<int> calls_a{0};
  std::atomic<int> calls_b{0};
  // Two watchers share one probe, so each round moves starts and stops by two. The second replyer
  // gets no request and serves as a control.
  RunningBus bus(NewNatsBus2(stack->NatsUrl(), -1, 1, {w1, w2}, {Counting(a, calls_a), Counting(b, calls_b)}).value(),
                 probe.Body());
  ASSERT_TRUE(WaitFor([&] { return probe.starts.load() == 2; }));
  EXPECT_EQ(SubsOf(stack->NatsMonitorUrl(), a).count, 1);
  auto client = NewNatsBus(stack->NatsUrl(), -1, 1, {}).value();
  Item out;
  ASSERT_TRUE(client->RequestApi(a, Item{"r", 0}, 2s, out).has_value());
  // Every thread the process needs exists now: the loop, the watchers, the
  // client's and the one worker that served the request.
  const int threads = ThreadCount();

  constexpr int kRestarts = 5;
  for (int k = 1; k <= kRestarts; ++k) {
    SCOPED_TRACE("restart " + std::to_string(k));
    stack->StopService("nats");
    // The counters add up over the rounds. In round 1 the stops reach 2 and the starts go from 2
    // to 4; in round 5 they reach 10 and 12. Waiting for the stops before starting the server
    // keeps the rounds apart.
    ASSERT_TRUE(WaitFor([&] { return probe.stops.load() == 2 * k; }));
    stack->StartService("nats");
    ASSERT_TRUE(WaitFor([&] { return probe.starts.load() == 2 * (k + 1); }, 20s));
    for (const auto& subject : {a, b}) {
      // The client subscribes again on its own; nothing is added to it.
      ASSERT_TRUE(WaitFor([&] { return SubsOf(stack->NatsMonitorUrl(), subject).count >= 1; }));
      // The wait above accepts more than one subscription; comparing with a list of exactly one
      // queue group is the strict half of the check.
      auto info = SubsOf(stack->NatsMonitorUrl(), subject);
      EXPECT_EQ(info.queues, std::vector<std::string>{subject + ".queue"}) << subject;
    }
    // The client is a separate connection that comes back at its own pace, so the service being
    // ready does not mean that a request can be sent yet.
    ASSERT_TRUE(WaitFor([&] { return natsConnection_Status(client->GetNatsConn()) == NATS_CONN_STATUS_CONNECTED; }));
    const int before = calls_a.load();
    ASSERT_TRUE(client->RequestApi(a, Item{"r", k}, 2s, out).has_value());
    EXPECT_EQ(out.Count, k + 1);
    // Measured against the count taken before the request, so it shows that this one request ran
    // the handler once, whatever happened in earlier rounds.
    EXPECT_EQ(calls_a.load(), before + 1);
    // Stopped watchers are joined at the next start, so the count settles.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threads; })) << ThreadCount() << " threads, " << threads
                                                                   << " before the restarts";
  }
  {
    // Watchers run on threads of their own, so only the set of starts is fixed.
    std::lock_guard lk(probe.m);
    auto streams = probe.streams;
    std::sort(streams.begin(), streams.end());
    // Six starts of each stream: the first one and one for each of the five restarts. "first"
    // sorts before "second", so the expected list is already in the order of the sorted copy.
    std::vector<std::string> want(kRestarts + 1, "first");
    want.insert(want.end(), kRestarts + 1, "second");
    EXPECT_EQ(streams, want);
  }
  // No request was sent to b, so a call here would mean that messages reach the wrong replyer
  // after a reconnect.
  EXPECT_EQ(calls_b.load(), 0);
}

TEST(LoopTest, RegistrationsAfterRunStartAtTheNextReconnect) {
  auto stack = Stack::Start({"nats"});
  WatcherProbe probe;
  RunningBus bus(NewNatsBus(stack->NatsUrl(), -1, 1, {}).value(), probe.Body());
  const std::string subject = UniqueName("late");
  std::atomic<int> calls{0};
  // The loop is already running, so this only registers the replyer; the subscription is made when
  // the loop handles the next reconnect. The watcher added below follows the same rule.
  bus->AddReplyers({Counting(subject, calls)});
  NatsStreamWather w;
  w.Stream = "late";
  bus->AddStreamWacher({w});
  Item out;
  {
    // Gone before the restart: the client runs one event task for all
    // connections, and a bus without a loop holds it at its first disconnect.
    auto client = NewNatsBus(stack->NatsUrl(), -1, 1, {}).value();
    EXPECT_FALSE(client->RequestApi(subject, Item{}, 300ms, out).has_value());
  }
  EXPECT_EQ(probe.starts.load(), 0);

  stack->StopService("nats");
  stack->StartService("nats");
  ASSERT_TRUE(WaitFor([&] { return probe.starts.load() == 1; }, 20s));
  ASSERT_TRUE(WaitFor([&] { return SubsOf(stack->NatsMonitorUrl(), subject).count == 1; }));
  auto again = NewNatsBus(stack->NatsUrl(), -1, 1, {}).value();
  ASSERT_TRUE(again->RequestApi(subject, Item{"x", 1}, 2s, out).has_value());
  // Only the request after the restart was served. The earlier one was lost for good and not kept
  // for the late subscription.
  EXPECT_EQ(calls.load(), 1);
}

TEST(LoopTest, EventsBeforeRunWaitForTheLoop) {
  auto stack = Stack::Start({"nats"});
  WatcherProbe probe;
  NatsStreamWather w;
  w.Stream = "early";
  const std::string subject = UniqueName("early");
  std::atomic<int> calls{0};
  // No loop serves this bus yet, so both events of the restart below have to be kept until Run is
  // called.
  auto raw = NewNatsBus2(stack->NatsUrl(), -1, 1, {w}, {Counting(subject, calls)}).value();
  stack->StopService("nats");
  stack->StartService("nats");
  // The client library maintains the status itself, which is why it becomes connected again
  // although no loop is running.
  ASSERT_TRUE(WaitFor([&] { return natsConnection_Status(raw->GetNatsConn()) == NATS_CONN_STATUS_CONNECTED; }, 20s));
  // The loop then takes the held disconnect and reconnect in order: the
  // first start is stopped, the second stays.
  RunningBus bus(std::move(raw), probe.Body());
  ASSERT_TRUE(WaitFor([&] { return probe.starts.load() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return probe.stops.load() == 1; }));
  // Working through the held reconnect must not add a second subscription to the one made when the
  // loop started.
  EXPECT_EQ(SubsOf(stack->NatsMonitorUrl(), subject).count, 1);
}

TEST(LoopTest, AStalledLoopDoesNotDelayAnotherConnectionsEvents) {
  // The client runs the connection handlers of every connection on one
  // thread: a bus whose loop takes no events must not hold it.
  auto stalled_stack = Stack::Start({"nats"});
  // Stays without a loop for the whole test. It is declared before the other bus and so is
  // destroyed after it, which keeps its unhandled events pending throughout.
  auto stalled = NewNatsBus(stalled_stack->NatsUrl(), -1, 1, {}).value();
  stalled_stack->StopService("nats");
  stalled_stack->StartService("nats");
  ASSERT_TRUE(WaitFor([&] { return natsConnection_Status(stalled->GetNatsConn()) == NATS_CONN_STATUS_CONNECTED; },
                      20s));

  // A second server, so that the restart below concerns only the connection under test.
  auto stack = Stack::Start({"nats"});
  WatcherProbe probe;
  NatsStreamWather w;
  w.Stream = "live";
  RunningBus bus(NewNatsBus(stack->NatsUrl(), -1, 1, {w}).value(), probe.Body());
  ASSERT_TRUE(WaitFor([&] { return probe.starts.load() == 1; }));
  stack->StopService("nats");
  EXPECT_TRUE(WaitFor([&] { return probe.stops.load() == 1; }));
  stack->StartService("nats");
  EXPECT_TRUE(WaitFor([&] { return probe.starts.load() == 2; }, 20s));
}

TEST(LoopTest, AWatcherThatCannotStartIsTriedAgainAndLogged) {
  auto stack = Stack::Start({"nats"});
  std::atomic<int> tries{0};
  NatsStreamWather w;
  w.Stream = "refused";
  w.Topic = "refused.topic";
  paysvc::testing::LogCapture logs;
  RunningBus bus(NewNatsBus(stack->NatsUrl(), -1, 1, {w}).value(),
                 [&](std::stop_token, std::stop_token conn, const NatsStreamWather&) -> utils::Result<void> {
                   // The first two runs fail and the third stays. A body that returns an error is
                   // run again after a pause, without the connection having to change.
                   if (++tries < 3) return utils::Fail("consumer refused");
                   while (!conn.stop_requested()) std::this_thread::sleep_for(5ms);
                   return utils::Ok();
                 });
  // Without any reconnect: half a second, then one second later.
  ASSERT_TRUE(WaitFor([&] { return tries.load() == 3; }));
  // Both failures were logged before the third try began, so they can be read as soon as tries
  // reaches 3.
  const auto errors = logs.Messages("error");
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors, ::testing::Each(::testing::AllOf(HasSubstr("refused#refused.topic"), HasSubstr("consumer refused"))));
}

TEST(LoopTest, StartHandleRunsUnderTheCurrentConnection) {
  auto stack = Stack::Start({"nats"});
  WatcherProbe probe;
  auto raw = NewNatsBus(stack->NatsUrl(), -1, 1, {}).value();
  // Before the loop runs there is no connection context to start a watcher under, so the handle is
  // empty and must be tested before it is called.
  EXPECT_FALSE(raw->RuntimeStartStreamWatcher());
  RunningBus bus(std::move(raw), probe.Body());
  auto start = bus->RuntimeStartStreamWatcher();
  ASSERT_TRUE(start);
  NatsStreamWather w;
  w.Stream = "handle";
  ASSERT_TRUE(start(w).has_value());
  ASSERT_TRUE(WaitFor([&] { return probe.starts.load() == 1; }));
  // The handle does not register the watcher: the reconnect does not restart it.
  EXPECT_TRUE(bus->StreamWatchers().empty());
  stack->StopService("nats");
  ASSERT_TRUE(WaitFor([&] { return probe.stops.load() == 1; }));
  stack->StartService("nats");
  ASSERT_TRUE(WaitFor([&] { return natsConnection_Status(bus->GetNatsConn()) == NATS_CONN_STATUS_CONNECTED; }, 20s));
  // Leaves time for a wrong restart to show up; the reconnect itself was already seen in the
  // status.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe.starts.load(), 1);
  // A call after the reconnect runs under the fresh connection context.
  ASSERT_TRUE(start(w).has_value());
  ASSERT_TRUE(WaitFor([&] { return probe.starts.load() == 2; }));
  std::this_thread::sleep_for(100ms);
  // The handle was obtained before the restart. Had it kept the old connection's stop token, which
  // is already triggered, the second watcher would have ended at once and the stops would be 2.
  EXPECT_EQ(probe.stops.load(), 1);
}

TEST(LoopTest, QuitClosesTheConnection) {
  auto stack = Stack::Start({"nats"});
  std::atomic<int> given_up{0};
  auto built = NewNatsBus(stack->NatsUrl(), -1, 1, {}).value();
  built->SetClosedHandler([&](const utils::Error&) { ++given_up; });
  {
    RunningBus bus(std::move(built));
    // Quit may be called repeatedly; the second call must neither fail nor block.
    bus->Quit();
    bus->Quit();
    EXPECT_TRUE(WaitFor([&] { return natsConnection_Status(bus->GetNatsConn()) == NATS_CONN_STATUS_CLOSED; }));
    EXPECT_TRUE(bus->Closed());
    EXPECT_FALSE(bus->Publish("x", "y").has_value());
    // Gives a wrongly raised closed handler time to run before the bus is destroyed. The count is
    // read after the scope, so it covers the destructor too.
    std::this_thread::sleep_for(200ms);
  }
  // A close of its own is no connection given up.
  EXPECT_EQ(given_up.load(), 0);
}

TEST(PackApiTest, DefaultsAndOptions) {
  auto stack = Stack::Start({"nats"});
  auto relay = NewNatsBus(stack->NatsUrl(), -1, 1, {}).value();
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> seen;  // subject, body
  for (const std::string subject : {"comm.pack.public.api", "shop.pack.public.api"}) {
    // Captures a plain pointer for the reply, since the unique_ptr cannot be copied into the
    // handler. Plain subscriptions are delivered without Run, so the relay needs no RunningBus.
    ASSERT_TRUE(relay->Subscribe(subject, [&, r = relay.get()](const Msg& msg) {
                       {
                         std::lock_guard lk(m);
                         seen.emplace_back(msg.Subject, msg.Data);
                       }
                       // Result is JSON text held in a JSON string, so the client decodes twice:
                       // first the envelope, then {"Name":"r","Count":9} into out.
                       std::string body = R"({"ErrorNo":200,"ErrorDesc":"","Result":"{\"Name\":\"r\",\"Count\":9}"})";
                       (void)r->Publish(msg.Reply, body);
                     }).has_value());
  }
  // The requests come from another connection, so the server must know both subscriptions before
  // the client sends.
  ASSERT_EQ(natsConnection_Flush(relay->GetNatsConn()), NATS_OK);
  auto client = NewNatsBus(stack->NatsUrl(), -1, 1, {}).value();

  Item out;
  ASSERT_TRUE(client->RequestPackApi("pay.point.list", Item{"p<1>", 1}, out).has_value());
  EXPECT_EQ(out.Count, 9);
  RequestOptions opts;
  opts.DeployPack = "shop";
  opts.Timeout = 250ms;
  ASSERT_TRUE(client->RequestPackApi("x.y", std::string("s"), out, &opts).has_value());
  // Options left at their defaults must act like no options: the "comm" prefix and a timeout of
  // five seconds.
  RequestOptions empty_pack;
  ASSERT_TRUE(client->RequestPackApi("z", 3, &empty_pack).has_value());
  std::lock_guard lk(m);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "comm.pack.public.api");
  EXPECT_EQ(seen[0].second,
            R"({"Payload":{"Name":"p\u003c1\u003e","Count":1},"Subject":"pay.point.list","Timeout":5000000000})");
  EXPECT_EQ(seen[1].first, "shop.pack.public.api");
  // Timeout travels in nanoseconds: 250 ms becomes 250 * 1000000 = 250000000, and the default of 5
  // s becomes 5000000000.
  EXPECT_EQ(seen[1].second, R"({"Payload":"s","Subject":"x.y","Timeout":250000000})");
  EXPECT_EQ(seen[2].first, "comm.pack.public.api");
  EXPECT_EQ(seen[2].second, R"({"Payload":3,"Subject":"z","Timeout":5000000000})");
}

TEST(PackApiTest, SilentRelayTimesOutAfterFiveSeconds) {
  auto stack = Stack::Start({"nats"});
  auto relay = NewNatsBus(stack->NatsUrl(), -1, 1, {}).value();
  // The subscriber has to exist although it does nothing: with nobody on the subject, a NATS
  // server can report that at once and the timeout would not be reached.
  ASSERT_TRUE(relay->Subscribe("comm.pack.public.api", [](const Msg&) {}).has_value());
  ASSERT_EQ(natsConnection_Flush(relay->GetNatsConn()), NATS_OK);
  auto client = NewNatsBus(stack->NatsUrl(), -1, 1, {}).value();
  auto t0 = std::chrono::steady_clock::now();
  auto r = client->RequestPackApi("s", kNoData);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, NATS_TIMEOUT);
  // The lower bound leaves 100 ms for timer inaccuracy, and the upper one leaves two seconds for a
  // busy machine.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 7s);
}

}  // namespace
}  // namespace paysvc::comm::test
