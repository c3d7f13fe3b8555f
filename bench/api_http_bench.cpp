// The cost of the token check and of one keep-alive request through the
// whole middleware chain over loopback.
#include <benchmark/benchmark.h>

#include <thread>

#include "api/api.hpp"
#include "api/jwt.hpp"
#include "api/router.hpp"
#include "bench/keep_alive_gets.hpp"
#include "conf/app_conf.hpp"

namespace {

using namespace paysvc;

void BM_VerifyToken(benchmark::State& state) {
  auto jwt = api::MakeUtilsJwt("0123456789ab").value();
  std::string token = jwt->JwtCreateToken(api::JWTUser{"u1", "p1", "138", "admin", "", 1}).value().token;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (auto _ : state) {
    auto claims = api::ParseHs256Token(token, "0123456789ab", now);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_VerifyToken);

void BM_KeepAliveRequest(benchmark::State& state) {
  auto conf = std::make_shared<conf::AppConf>();
  conf->Jwt.Key = "0123456789ab";
  conf->SessionKey = "session-key!";
  auto deps = std::make_shared<pay::Deps>();
  deps->Conf = conf;
  auto svc = api::NewHttpService(deps).value();
  api::ApiRouter r = svc->NewApiRouter("/b");
  r.GET("/ok", [](api::Context&, api::ApiSession&) -> api::HandlerReply { return api::RawJson::Int(1); });
  api::Service* s = svc.get();
  std::thread server([s] { s->RunAt("127.0.0.1:0"); });
  int port = s->WaitListening(std::chrono::seconds(10));

  bench::KeepAliveGets(state, port, "/b/ok");
  svc->Shutdown();
  server.join();
}
BENCHMARK(BM_KeepAliveRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
