// The HTTP server itself over loopback: malformed requests, size limits,
// time-outs for slow clients, keep-alive, 100-continue, listener failures,
// and its stop beside the bus on a shared executor.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/engine.hpp"
#include "api/server.hpp"
#include "comm/executor.hpp"
#include "comm/nats_bus.hpp"
#include "tests/integration/api/http_client.hpp"
#include "tests/integration/api/service_fixture.hpp"
#include "tests/support/stack.hpp"
#include "utils/object_id.hpp"

namespace paysvc::api::testing {
namespace {

using V = bhttp::verb;

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = NewEngine();
    engine_->POST("/echo", {[](Context& c) { c.String(200, std::to_string(c.Body().size())); }});
    engine_->GET("/hello", {[](Context& c) { c.String(200, "hi"); }});
    engine_->GET("/throw", {[](Context&) { throw std::runtime_error("boom"); }});
    engine_->GET("/gated", {[this](Context& c) {
      std::unique_lock lk(gate_mu_);
      ++gate_entered_;
      gate_cv_.notify_all();
      gate_cv_.wait(lk, [&] { return gate_open_; });
      c.String(200, "late");
    }});
    // Time-outs long enough that a loaded machine never trips them, except
    // where a test shortens them to see them work.
    ServerOptions o;
    o.header_limit = 8 * 1024;
    o.body_limit = 1024 * 1024;
    o.header_timeout = std::chrono::seconds(10);
    o.body_timeout = std::chrono::seconds(10);
    o.idle_timeout = std::chrono::seconds(10);
    Start(o);
  }
  void TearDown() override {
    OpenGate();
    Stop();
  }

  void Start(const ServerOptions& o) {
    server_ = std::make_unique<HttpServer>(*engine_, o);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").has_value());
    port_ = server_->Port();
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void Stop() {
    if (!server_) return;
    server_->Stop();
    thread_.join();
    server_.reset();
  }

  void OpenGate() {
    std::lock_guard lk(gate_mu_);
    gate_open_ = true;
    gate_cv_.notify_all();
  }

  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  int gate_entered_ = 0;
  bool gate_open_ = false;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ServerTest, MalformedRequestsAre400AndClose) {
  const std::string requests[] = {
      "GARBAGE\r\n\r\n",
      "GET /hello HTTP/1.1\r\n\r\n",  // HTTP/1.1 without Host
      "GET /hello HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /hello HTTP/9.9\r\nHost: x\r\n\r\n",
  };
  for (const std::string& req : requests) {
    std::string answer = RawExchange(port_, req);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 400 Bad Request") << req;
  }
  // The server is still there.
  EXPECT_EQ(Fetch(port_, V::get, "/hello").body, "hi");
}

TEST_F(ServerTest, OversizedRequestsAreRefused) {
  // Declared too large: refused before the body is read.
  std::string answer = RawExchange(port_, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 413 Payload Too Large");
  // The same while the client keeps sending its body: the refusal still arrives.
  {
    Client c(port_);
    c.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n");
    try {
      c.WriteRaw(std::string(3000000, 'z'));
    } catch (const std::exception&) {
      // The server may stop reading before all of it is sent.
    }
    EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 413 Payload Too Large");
  }
  // A chunked body that grows past the limit.
  {
    Client c(port_);
    c.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk(64 * 1024, 'a');
    std::string framed = "10000\r\n" + chunk + "\r\n";
    try {
      for (int i = 0; i < 20; ++i) c.WriteRaw(framed);
    } catch (const std::exception&) {
      // The server may close while we still write.
    }
    EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 413 Payload Too Large");
  }
  // A head larger than the header limit.
  std::string big = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(16 * 1024, 'b') + "\r\n\r\n";
  EXPECT_EQ(StatusLine(RawExchange(port_, big)), "HTTP/1.1 431 Request Header Fields Too Large");
  // Just under the limit is fine.
  Reply ok = Fetch(port_, V::post, "/echo", {}, std::string(1024 * 1024, 'x'));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "1048576");
}

TEST_F(ServerTest, SlowOrIdleClientsAreDisconnected) {
  Stop();
  ServerOptions o;
  o.header_timeout = std::chrono::milliseconds(500);
  o.body_timeout = std::chrono::milliseconds(500);
  o.idle_timeout = std::chrono::milliseconds(800);
  Start(o);
  // Half a request head, then nothing.
  Client slow(port_);
  slow.WriteRaw("GET /hello HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(slow.ClosedWithin(std::chrono::seconds(3)));
  // A head and half the body it announced.
  Client half(port_);
  half.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(half.ClosedWithin(std::chrono::seconds(3)));
  // Kept alive and then left idle.
  Client idle(port_);
  EXPECT_EQ(idle.Send(V::get, "/hello").body, "hi");
  EXPECT_TRUE(idle.ClosedWithin(std::chrono::seconds(3)));
  // Meanwhile other clients are served.
  EXPECT_EQ(Fetch(port_, V::get, "/hello").body, "hi");
}

TEST_F(ServerTest, KeepAliveAndContinue) {
  Client c(port_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Send(V::get, "/hello").body, "hi");
  EXPECT_EQ(c.Send(V::post, "/echo", {}, "12345").body, "5");

  Client expect(port_);
  expect.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  Reply cont = expect.Read();
  EXPECT_EQ(cont.status, 100);
  expect.WriteRaw("abcd");
  EXPECT_EQ(expect.Read().body, "4");

  // HTTP/1.0 without keep-alive: answered, then closed.
  std::string answer = RawExchange(port_, "GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_EQ(answer.substr(answer.size() - 2), "hi");
}

TEST_F(ServerTest, DrainAnswersWhatWasReadAndTakesNothingNew) {
  Client idle(port_);
  ASSERT_EQ(idle.Send(V::get, "/hello").body, "hi");
  auto late = std::async(std::launch::async, [this] { return Fetch(port_, V::get, "/gated"); });
  {
    std::unique_lock lk(gate_mu_);
    ASSERT_TRUE(gate_cv_.wait_for(lk, std::chrono::seconds(5), [&] { return gate_entered_ == 1; }));
  }
  server_->Drain();
  // The listener closes on the server's own threads, soon after.
  bool refused = false;
  for (int i = 0; i < 250 && !refused; ++i) {
    try {
      Client c(port_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } catch (const std::exception&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(server_->WaitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  // A kept-alive connection still gets its answer, then is closed.
  Reply more = idle.Send(V::get, "/hello");
  EXPECT_EQ(more.body, "hi");
  EXPECT_EQ(more.Header("Connection"), "close");
  OpenGate();
  Reply answer = late.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "late");
  EXPECT_TRUE(server_->WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

// A request may still arrive on a connection kept alive across the drain:
// the server is idle only once no such connection is left, so that what
// arrives is not handled after its owner took the service down.
TEST_F(ServerTest, DrainIsIdleOnceTheKeptAliveConnectionsAreClosed) {
  Client asks(port_);
  ASSERT_EQ(asks.Send(V::get, "/hello").body, "hi");
  Client quiet(port_);
  ASSERT_EQ(quiet.Send(V::get, "/hello").body, "hi");
  server_->Drain();
  EXPECT_FALSE(server_->WaitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  Reply r = asks.Send(V::get, "/hello");
  EXPECT_EQ(r.body, "hi");
  EXPECT_EQ(r.Header("Connection"), "close");
  // The connection that brings nothing is closed after a moment.
  EXPECT_TRUE(server_->WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_ANY_THROW(quiet.Send(V::get, "/hello"));
}

TEST_F(ServerTest, AFailureWithoutRecoveryIsStill500) {
  // The bare engine has the standard recovery: 500, no body, connection usable.
  Client c(port_);
  Reply r = c.Send(V::get, "/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(c.Send(V::get, "/hello").body, "hi");
}

// The bus services and the HTTP handlers on one executor, both under steady
// load, stopped as the service stops them: intake first, then each waits for
// what it took. Every request a handler took is answered; a bus request
// after the stop finds no responder instead of timing out.
TEST(SharedExecutorTest, BusAndHttpStoppedUnderLoadAnswerEveryRequestTaken) {
  using namespace std::chrono_literals;
  constexpr std::size_t kSize = 6;
  auto work = std::make_shared<comm::Executor>("test-work", kSize);
  struct Counts {
    std::atomic<int> taken{0};     // entered a handler
    std::atomic<int> answered{0};  // an answer reached the caller
    std::atomic<int> refused{0};   // no service, or no connection
    std::atomic<int> lost{0};      // a bus request that timed out
  };
  Counts bus_counts;
  Counts http_counts;
  // A handler stands for a store call of a few milliseconds.
  const std::string subject = "server-test." + utils::ObjectId::New().Hex();
  comm::NatsMsgReplyer r;
  r.Subject = subject;
  r.Cb2 = [&](const comm::Msg&, comm::EntityValue*) -> utils::Result<comm::ReplyValue> {
    ++bus_counts.taken;
    std::this_thread::sleep_for(3ms);
    return comm::ReplyValue::Of(std::string("ok"));
  };
  comm::BusOptions bus_options;
  bus_options.Work = work;
  bus_options.MaxInFlight = 3;
  auto bus = comm::NewNatsBus2(paysvc::testing::Stack::Shared().NatsUrl(), -1, 1, {}, {r}, bus_options).value();
  bus->SetTermOnSignals(false);
  ASSERT_TRUE(bus->Start().has_value());

  auto engine = NewEngine();
  engine->GET("/slow", {[&](Context& c) {
    ++http_counts.taken;
    std::this_thread::sleep_for(3ms);
    c.String(200, "ok");
  }});
  ServerOptions options;
  options.executor = work;
  options.worker_threads = 3;
  HttpServer server(*engine, options);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").has_value());
  const int port = server.Port();
  std::thread serving([&] { server.Serve(); });

  std::atomic<bool> done{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&] {
      natsConnection* raw = nullptr;
      ASSERT_EQ(natsConnection_ConnectTo(&raw, paysvc::testing::Stack::Shared().NatsUrl().c_str()), NATS_OK);
      comm::NatsConnectionPtr nc(raw);
      while (!done) {
        natsMsg* reply = nullptr;
        const natsStatus st = natsConnection_RequestString(&reply, nc.get(), subject.c_str(), "{}", 5000);
        comm::NatsMsgPtr owned(reply);
        ++(st == NATS_OK ? bus_counts.answered : st == NATS_NO_RESPONDERS ? bus_counts.refused : bus_counts.lost);
      }
    });
    load.emplace_back([&] {
      std::optional<Client> c;
      while (!done) {
        try {
          if (!c) c.emplace(port);
          Reply answer = c->Send(V::get, "/slow");
          if (answer.body == "ok") ++http_counts.answered;
          if (answer.Header("Connection") == "close") c.reset();
        } catch (const std::exception&) {
          ++http_counts.refused;
          c.reset();
        }
      }
    });
  }
  // Until both sides answer, for a while: then requests are always in flight.
  while (bus_counts.answered < 30 || http_counts.answered < 30) std::this_thread::sleep_for(1ms);

  server.Drain();
  bus->StopIntake();
  const auto by = std::chrono::steady_clock::now() + 10s;
  EXPECT_TRUE(server.WaitIdle(by));
  EXPECT_TRUE(bus->Stop(by));
  const int bus_taken = bus_counts.taken;
  const int http_taken = http_counts.taken;
  // Every caller sees the stop before it ends.
  while (bus_counts.refused == 0 || http_counts.refused == 0) std::this_thread::sleep_for(1ms);
  done = true;
  for (auto& t : load) t.join();
  server.Stop();
  serving.join();

  EXPECT_EQ(bus_counts.lost.load(), 0);
  EXPECT_EQ(bus_counts.answered.load(), bus_taken);
  EXPECT_EQ(http_counts.answered.load(), http_taken);
  EXPECT_EQ(bus_counts.taken.load(), bus_taken) << "taken after the stop";
  EXPECT_EQ(http_counts.taken.load(), http_taken) << "taken after the stop";
  EXPECT_LE(work->Threads(), kSize);
  EXPECT_EQ(work->Running(), 0u);
}

TEST(ServiceRun, ReportsATakenPort) {
  // Something else holds the port.
  auto holder_engine = NewEngine();
  HttpServer holder(*holder_engine);
  int port = paysvc::testing::FreePort();
  ASSERT_TRUE(holder.Listen("127.0.0.1:" + std::to_string(port)).has_value());

  auto conf = TestConf();
  conf->Port = port;
  auto svc = TestService(conf);
  EXPECT_EQ(svc->Port, port);
  auto start = std::chrono::steady_clock::now();
  auto ran = svc->Run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().text, "listen tcp :" + std::to_string(port) + ": Address already in use");
  EXPECT_EQ(svc->WaitListening(std::chrono::milliseconds(1)), 0);
  // Listen says the same before anything is served.
  auto listened = svc->Listen(":" + std::to_string(port));
  ASSERT_FALSE(listened.has_value());
  EXPECT_EQ(listened.error().text, ran.error().text);

  auto other_engine = NewEngine();
  HttpServer other(*other_engine);
  auto err = other.Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().text.find("listen tcp 127.0.0.1:" + std::to_string(port)), std::string::npos);
}

}  // namespace
}  // namespace paysvc::api::testing
