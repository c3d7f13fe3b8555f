// GET /pay/print over one keep-alive connection through the service's whole
// middleware chain, without the metrics and with them (the HTTP observer and
// the operations routes on the same engine), alternately in one run.
#include <benchmark/benchmark.h>

#include <thread>

#include "api/api.hpp"
#include "app/deps.hpp"
#include "bench/keep_alive_gets.hpp"
#include "conf/app_conf.hpp"
#include "metrics/metrics.hpp"
#include "metrics/ops.hpp"

namespace {

using namespace paysvc;

void Print(benchmark::State& state, bool with_metrics) {
  auto conf = std::make_shared<conf::AppConf>();
  conf->Jwt.Key = "0123456789ab";
  conf->SessionKey = "session-key!";
  auto deps = std::make_shared<pay::Deps>();
  deps->Conf = conf;
  auto svc = api::NewHttpService(deps).value();
  if (with_metrics) {
    auto meters = std::make_shared<metrics::Metrics>();
    svc->Options.observer = meters;
    svc->Notifications = meters;
    auto sources = std::make_shared<metrics::OpsSources>();
    sources->Meters = meters;
    metrics::RegisterOps(*svc->Engine, sources);
  }
  api::Service* s = svc.get();
  std::thread server([s] { s->RunAt("127.0.0.1:0"); });
  int port = s->WaitListening(std::chrono::seconds(10));

  bench::KeepAliveGets(state, port, "/pay/print");
  state.SetItemsProcessed(state.iterations());
  svc->Shutdown();
  server.join();
}

void BM_PrintWithoutMetrics(benchmark::State& state) { Print(state, false); }
void BM_PrintWithMetrics(benchmark::State& state) { Print(state, true); }
// What the metrics add to each HTTP request: the observer's call alone, from
// two threads as the I/O threads make it.
void BM_HttpObserver(benchmark::State& state) {
  static metrics::Metrics* const meters = new metrics::Metrics();
  for (auto _ : state) meters->Request("GET", "/pay/print", 200, std::chrono::microseconds(40));
}
BENCHMARK(BM_HttpObserver)->Threads(1)->Threads(2);

BENCHMARK(BM_PrintWithoutMetrics)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PrintWithMetrics)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
