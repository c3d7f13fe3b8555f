// Two copies of the service on a three-node NATS cluster with replicated
// streams, under continuous bus requests and signed Alipay notifications
// posted to both: a crash of the node one copy is connected to, its restart,
// and a crash of the other copy. Every request to a live copy is answered,
// every event answered "success" is stored, and none is stored twice.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/nats_handles.hpp"
#include "tests/integration/e2e/e2e_support.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/test_pki.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"

namespace paysvc::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kDatabase = "paysvc_cluster";
constexpr int kRequesters = 2;
constexpr auto kRequestTimeout = 5s;

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// The local ports of the TCP sockets that a process holds open.
std::set<int> TcpPortsOf(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the header
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.size() > 9 && inodes.count(f[9]) > 0) ports.insert(std::stoi(f[1].substr(f[1].find(':') + 1), nullptr, 16));
  }
  return ports;
}

// The node (1 to 3) whose monitor lists a client connection from the process.
int NodeOf(const testing::Stack& stack, pid_t pid) {
  const auto ports = TcpPortsOf(pid);
  for (int n = 1; n <= 3; ++n) {
    const auto connz = utils::ParseJson(Http(PortOf(stack.NodeMonitorUrl(n)), "GET", "/connz").body).value();
    for (const auto& c : connz.as_object().at("connections").as_array()) {
      if (ports.count(static_cast<int>(c.as_object().at("port").to_number<int64_t>())) > 0) return n;
    }
  }
  return 0;
}

struct Request {
  int requester = 0;
  Clock::time_point sent;
  bool answered = false;
  bool correct = false;
};

struct Attempt {
  int target = 0;
  Clock::time_point sent, done;
  std::string answer;  // "" for a transport failure
};

struct Notification {
  std::string id;
  std::vector<Attempt> attempts;  // in order
  bool Succeeded() const { return !attempts.empty() && attempts.back().answer == "success"; }
};

// What the load threads saw, shared with the test body.
struct Load {
  std::mutex m;
  std::vector<Request> requests;
  std::vector<Notification> notifications;
  std::atomic<bool> stop{false};

  size_t Answered() {
    std::lock_guard lk(m);
    size_t n = 0;
    for (const auto& r : requests) n += r.answered;
    return n;
  }
  size_t Notified() {
    std::lock_guard lk(m);
    size_t n = 0;
    for (const auto& x : notifications) n += x.Succeeded();
    return n;
  }
};

// Waits until both kinds of load have moved on by these counts.
bool Progress(Load& load, size_t requests, size_t notifications, std::chrono::seconds limit = 60s) {
  const size_t r0 = load.Answered();
  const size_t n0 = load.Notified();
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (load.Answered() >= r0 + requests && load.Notified() >= n0 + notifications) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

struct Stored {
  uint64_t seq = 0;
  int64_t time_ns = 0;
  std::string msg_id;
  std::string body;
};

// Every message of the stream, by sequence.
std::vector<Stored> StreamBodies(natsConnection* nc, const std::string& stream, int64_t* replicas) {
  jsCtx* raw_js = nullptr;
  if (natsConnection_JetStream(&raw_js, nc, nullptr) != NATS_OK) throw std::runtime_error("JetStream context");
  comm::JsCtxPtr js(raw_js);
  jsStreamInfo* raw_si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (js_GetStreamInfo(&raw_si, js.get(), stream.c_str(), nullptr, &jerr) != NATS_OK) {
    throw std::runtime_error("no stream " + stream);
  }
  comm::JsStreamInfoPtr si(raw_si);
  *replicas = si->Config->Replicas;
  std::vector<Stored> bodies;
  for (uint64_t seq = si->State.FirstSeq; si->State.Msgs > 0 && seq <= si->State.LastSeq; ++seq) {
    natsMsg* raw = nullptr;
    if (js_GetMsg(&raw, js.get(), stream.c_str(), seq, nullptr, &jerr) != NATS_OK) continue;  // a gap
    comm::NatsMsgPtr msg(raw);
    Stored s;
    s.seq = natsMsg_GetSequence(msg.get());
    s.time_ns = natsMsg_GetTime(msg.get());
    const char* id = nullptr;
    if (natsMsgHeader_Get(msg.get(), "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) s.msg_id = id;
    s.body.assign(natsMsg_GetData(msg.get()), static_cast<size_t>(natsMsg_GetDataLength(msg.get())));
    bodies.push_back(std::move(s));
  }
  return bodies;
}

TEST(ClusterTest, TwoInstancesRideOutANodeCrashAndAnInstanceCrash) {
  auto stack = testing::Stack::StartCluster();
  testing::AlipayGateway gateway;
  const std::string dir = MakeTempDir("paysvc-e2e-cluster");
  const auto pki = testing::TestPki::Shared().WriteFiles(dir + "/pki");
  const std::string point = utils::ObjectId::New().Hex();
  InsertDocument(stack->MongoUri() + kDatabase + "?appname=cluster-seed", kDatabase, "points",
                 R"({"_id":{"$oid":")" + point + R"("},"project":"cluster","price":19.9})");
  auto configer =
      StartConfiger(stack->NatsUrl(), stack->MongoUri() + kDatabase + "?appname=cluster", stack->RedisAddr() + "#0");

  std::vector<ServiceConfig> configs(2);
  std::vector<std::string> dirs;
  std::vector<std::unique_ptr<testing::Process>> services;
  for (int i = 0; i < 2; ++i) {
    auto& c = configs[i];
    c.nats_url = stack->NatsUrl();
    c.port = testing::FreePort();
    c.alipay_gateway = gateway.Url();
    c.pki_files = pki;
    c.stream_replicas = 3;
    dirs.push_back(dir + "/instance" + std::to_string(i));
    fs::create_directories(dirs.back());
    WriteConfig(dirs.back(), c);
    services.push_back(StartPaysvc(dirs.back()));
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(WaitServing(*services[i], configs[i].port, 60s)) << services[i]->Stdout() << services[i]->Stderr();
  }
  NatsClient probe(stack->NatsUrl());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(WaitServing(*services[i], configs[i].port, 60s, &probe));
  }
  // Instance 0 loses its node; the callers sit on another one.
  const int crashed_node = NodeOf(*stack, services[0]->Pid());
  ASSERT_NE(crashed_node, 0);
  const int caller_node = crashed_node % 3 + 1;

  Load load;
  const std::string app = "clusterapp" + std::to_string(::getpid());
  std::vector<std::thread> threads;
  for (int t = 0; t < kRequesters; ++t) {
    threads.emplace_back([&, t] {
      NatsClient client(stack->NodeUrl(caller_node));
      const std::string body = R"({"pointId":")" + point + R"(","quantity":3})";
      while (!load.stop) {
        Request r;
        r.requester = t;
        r.sent = Clock::now();
        try {
          const auto env = utils::ParseJson(client.Request("pay.point.amount", body,
                                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               kRequestTimeout)))
                               .value()
                               .as_object();
          r.answered = true;
          r.correct = env.at("ErrorNo").to_number<int64_t>() == 200 && env.at("Result").as_string() == "59.7";
        } catch (const std::exception&) {
          // No answer within the time-out.
        }
        std::lock_guard lk(load.m);
        load.requests.push_back(r);
      }
    });
  }
  // The provider's side: each notification goes to one instance in turn; a
  // refused or unanswered one is posted again, to the next instance, until
  // it is answered "success", as a provider retrying through a balancer.
  threads.emplace_back([&] {
    int next = 0;
    while (!load.stop) {
      Notification n;
      n.id = utils::ObjectId::New().Hex();
      const std::string body = gateway.MakeNotification({{"out_trade_no", app + "_" + n.id},
                                                         {"trade_status", "TRADE_SUCCESS"},
                                                         {"trade_no", "2026122022001400000000000001"},
                                                         {"app_id", "2021000000000001"},
                                                         {"total_amount", "12.50"}});
      for (int attempt = 0; attempt < 50 && !n.Succeeded(); ++attempt) {
        Attempt a;
        a.target = next++ % 2;
        a.sent = Clock::now();
        try {
          a.answer = Http(configs[a.target].port, "POST", "/pay/single/alipay/callback", body,
                          "application/x-www-form-urlencoded")
                         .body;
        } catch (const std::exception&) {
          // The instance is gone or closed the connection.
        }
        a.done = Clock::now();
        n.attempts.push_back(std::move(a));
      }
      std::lock_guard lk(load.m);
      load.notifications.push_back(std::move(n));
    }
  });

  struct Fault {
    std::string what;
    Clock::time_point before, after;
  };
  std::vector<Fault> faults;
  auto fault = [&](const std::string& what, auto&& act) {
    Fault f{what, Clock::now(), {}};
    act();
    f.after = Clock::now();
    faults.push_back(f);
  };
  const auto t0 = Clock::now();
  const auto wall0 = std::chrono::system_clock::now();
  auto ms = [&](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count(); };

  EXPECT_TRUE(Progress(load, 40, 20)) << "no load before the faults";
  const std::string node = "nats" + std::to_string(crashed_node);
  fault("kill -9 " + node, [&] { stack->KillService(node); });
  EXPECT_TRUE(services[0]->WaitForOutput("Got reconnected to", 30s)) << services[0]->Stdout();
  const auto reconnected = Clock::now();
  EXPECT_TRUE(Progress(load, 40, 20)) << "no load after the node crash";
  // Not a crash: nothing is connected to the node, so nothing may be lost.
  Fault restart{"restart " + node, Clock::now(), {}};
  stack->StartService(node);
  restart.after = Clock::now();
  EXPECT_TRUE(Progress(load, 40, 20)) << "no load after the node restart";
  fault("kill -9 instance 1", [&] { services[1]->Kill(); });
  EXPECT_TRUE(Progress(load, 40, 20)) << "no load after the instance crash";
  load.stop = true;
  for (auto& t : threads) t.join();

  std::ostringstream timeline;
  timeline << "timeline (ms): reconnected " << ms(reconnected);
  for (const auto* f : {&faults[0], &restart, &faults[1]}) {
    timeline << "; " << f->what << " " << ms(f->before) << ".." << ms(f->after);
  }

  // Requests: a lost one was sent to a copy that a crash took before it
  // answered, or before the cluster learned the copy was gone. Its caller
  // waits out the time-out then, so it loses at most one to each crash. The
  // crashes can come closer together than a time-out, so that a request may
  // have met either: each caller's lost requests, in the order sent, are
  // charged to the first crash they could have met that has none of that
  // caller's yet. Every other request was answered, and answered right.
  size_t answered = 0, lost = 0, wrong = 0;
  std::map<std::string, int> lost_at;
  std::set<std::pair<size_t, int>> charged;  // (crash, caller)
  for (const auto& r : load.requests) {  // in the order each caller sent them
    if (r.answered) {
      ++answered;
      wrong += !r.correct;
      continue;
    }
    ++lost;
    timeline << "; lost by " << r.requester << " sent " << ms(r.sent);
    size_t crash = 0;
    while (crash < faults.size() &&
           (r.sent + kRequestTimeout < faults[crash].before || r.sent > faults[crash].after + 1s ||
            charged.count({crash, r.requester}) > 0)) {
      ++crash;
    }
    EXPECT_LT(crash, faults.size()) << "a request lost away from any crash, or a second one at a crash";
    if (crash == faults.size()) continue;
    charged.insert({crash, r.requester});
    ++lost_at[faults[crash].what];
  }
  EXPECT_EQ(wrong, 0u);

  // Events: every order answered "success" is on the stream, exactly once.
  NatsClient reader(stack->NodeUrl(caller_node));
  int64_t replicas = 0;
  std::map<std::string, std::vector<Stored>> stored;
  size_t unmarked = 0;  // events the server could not tell from a copy of theirs
  for (auto& m : StreamBodies(reader.get(), app + "-pay-succ", &replicas)) {
    const std::string id(utils::ParseJson(m.body).value().as_object().at("_id").as_string());
    unmarked += m.msg_id != app + "_" + id + ":paid";
    stored[id].push_back(std::move(m));
  }
  EXPECT_EQ(replicas, 3);
  EXPECT_EQ(unmarked, 0u);
  size_t succeeded = 0, retried = 0, missing = 0, twice = 0, unreachable = 0;
  std::map<std::string, int> refusals;
  for (const auto& n : load.notifications) {
    retried += n.attempts.size() > 1;
    for (const auto& a : n.attempts) {
      if (a.answer.empty()) ++unreachable;
      else if (a.answer != "success") ++refusals[a.answer];
    }
    if (!n.Succeeded()) continue;
    ++succeeded;
    missing += stored.count(n.id) == 0;
  }
  for (const auto& [id, copies] : stored) twice += copies.size() > 1;
  // A copy stored twice, or a refusal (an instance that may have stored the
  // event before it gave up) followed by a retry: where each copy came from.
  for (const auto& n : load.notifications) {
    const auto copies = stored.find(n.id);
    if (copies == stored.end()) continue;
    const bool refused = std::any_of(n.attempts.begin(), n.attempts.end(),
                                     [](const Attempt& a) { return !a.answer.empty() && a.answer != "success"; });
    if (copies->second.size() < 2 && !refused) continue;
    timeline << "; " << n.id << " stored";
    for (const auto& c : copies->second) {
      const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(c.time_ns));
      timeline << " at " << std::chrono::duration_cast<std::chrono::milliseconds>(at - wall0).count() << " seq "
               << c.seq << " id " << c.msg_id;
    }
    for (const auto& a : n.attempts) {
      timeline << " | to " << a.target << " " << ms(a.sent) << ".." << ms(a.done) << " " << a.answer;
    }
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(twice, 0u);
  EXPECT_GT(succeeded, 60u);

  std::ostringstream summary;
  summary << "cluster: requests " << load.requests.size() << " answered " << answered << " lost " << lost
          << "; notifications " << load.notifications.size() << " succeeded " << succeeded << " retried " << retried
          << " stored " << stored.size() << " missing " << missing << " twice " << twice << "; attempts to a dead instance "
          << unreachable << ", refused";
  for (const auto& [text, n] : refusals) summary << " " << n << " x " << text;
  for (const auto& [what, n] : lost_at) summary << "; lost at " << what << ": " << n;
  std::cout << summary.str() << "\n" << timeline.str() << "\n";
  RecordProperty("summary", summary.str());
  services.clear();
  configer.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace paysvc::e2e
