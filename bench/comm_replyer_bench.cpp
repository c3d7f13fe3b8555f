// One request/reply round trip on loopback: to a trivial envelope service of
// the bus, and to a bare nats.c responder on the same server, in one run.
// The service's console lines go to /dev/null (as cheap as a write gets);
// the report goes to the original standard output.
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "comm/nats_bus.hpp"
#include "tests/support/stack.hpp"

namespace {

using namespace paysvc;

constexpr const char* kServiceSubject = "bench.cb2";
constexpr const char* kBareSubject = "bench.bare";

natsConnection* Connect(const std::string& url) {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK || natsOptions_SetURL(opts, url.c_str()) != NATS_OK ||
      natsOptions_SetSendAsap(opts, true) != NATS_OK || natsConnection_Connect(&nc, opts) != NATS_OK) {
    throw std::runtime_error("connect " + url);
  }
  natsOptions_Destroy(opts);
  return nc;
}

void BareRespond(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  static const std::string body = R"({"ErrorNo":200,"ErrorDesc":"","Result":"\"ok\""})";
  natsConnection_Publish(nc, natsMsg_GetReply(msg), body.data(), static_cast<int>(body.size()));
  natsMsg_Destroy(msg);
}

struct World {
  std::unique_ptr<testing::Stack> stack = testing::Stack::Start({"nats"});
  std::unique_ptr<comm::NatsBus> service;
  std::thread loop;
  natsConnection* bare = nullptr;
  natsSubscription* bare_sub = nullptr;
  natsConnection* client = nullptr;

  World() {
    comm::NatsMsgReplyer r;
    r.Subject = kServiceSubject;
    r.Cb2 = [](const comm::Msg&, comm::EntityValue*) -> utils::Result<comm::ReplyValue> {
      return comm::ReplyValue::Of(std::string("ok"));
    };
    service = comm::NewNatsBus2(stack->NatsUrl(), -1, 1, {}, {r}).value();
    loop = std::thread([this] { service->Run(); });
    bare = Connect(stack->NatsUrl());
    natsConnection_Subscribe(&bare_sub, bare, kBareSubject, BareRespond, nullptr);
    natsConnection_Flush(bare);
    client = Connect(stack->NatsUrl());
    // Wait until the service answers.
    for (int i = 0; i < 200; ++i) {
      natsMsg* reply = nullptr;
      if (natsConnection_RequestString(&reply, client, kServiceSubject, "", 100) == NATS_OK) {
        natsMsg_Destroy(reply);
        break;
      }
    }
  }
  ~World() {
    natsConnection_Destroy(client);
    natsSubscription_Destroy(bare_sub);
    natsConnection_Destroy(bare);
    service.reset();
    loop.join();
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void RoundTrip(benchmark::State& state, const char* subject) {
  natsConnection* client = TheWorld().client;
  for (auto _ : state) {
    natsMsg* reply = nullptr;
    if (natsConnection_RequestString(&reply, client, subject, "", 2000) != NATS_OK) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(natsMsg_GetData(reply));
    natsMsg_Destroy(reply);
  }
}

void BM_BareResponder(benchmark::State& state) { RoundTrip(state, kBareSubject); }
void BM_Cb2Service(benchmark::State& state) { RoundTrip(state, kServiceSubject); }

// Both round trips in turn, so that a loaded machine weighs on them alike;
// the counters give each one's mean and their ratio.
void BM_Interleaved(benchmark::State& state) {
  natsConnection* client = TheWorld().client;
  using Clock = std::chrono::steady_clock;
  Clock::duration bare{0};
  Clock::duration cb2{0};
  auto once = [&](const char* subject, Clock::duration& sum) {
    natsMsg* reply = nullptr;
    auto t0 = Clock::now();
    natsStatus s = natsConnection_RequestString(&reply, client, subject, "", 2000);
    sum += Clock::now() - t0;
    if (s != NATS_OK) return false;
    natsMsg_Destroy(reply);
    return true;
  };
  for (auto _ : state) {
    if (!once(kBareSubject, bare) || !once(kServiceSubject, cb2)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double bare_us = std::chrono::duration<double, std::micro>(bare).count() / n;
  const double cb2_us = std::chrono::duration<double, std::micro>(cb2).count() / n;
  state.counters["bare_us"] = bare_us;
  state.counters["cb2_us"] = cb2_us;
  state.counters["ratio"] = cb2_us / bare_us;
}

BENCHMARK(BM_BareResponder)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Cb2Service)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMicrosecond)->MinTime(4.0);

}  // namespace

int main(int argc, char** argv) {
  // The report keeps the terminal; the service's lines go to /dev/null.
  int report_fd = ::dup(1);
  int null_fd = ::open("/dev/null", O_WRONLY);
  if (report_fd < 0 || null_fd < 0 || ::dup2(null_fd, 1) < 0) return 2;
  ::close(null_fd);
  __gnu_cxx::stdio_filebuf<char> report(report_fd, std::ios::out);
  std::streambuf* old = std::cout.rdbuf(&report);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TheWorld();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::cout.flush();
  std::cout.rdbuf(old);
  return 0;
}
