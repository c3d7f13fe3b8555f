// The cost of the token check and of one keep-alive request through the
// whole middleware chain over loopback.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "api/api.hpp"
#include "api/jwt.hpp"
#include "api/router.hpp"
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

  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  boost::beast::flat_buffer buf;
  http::request<http::empty_body> req{http::verb::get, "/b/ok", 11};
  req.set(http::field::host, "127.0.0.1");
  // The request log line goes to standard output for every request; keep it
  // out of the report while measuring.
  std::fflush(stdout);
  int saved = ::dup(1);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  for (auto _ : state) {
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    benchmark::DoNotOptimize(res);
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(devnull);
  svc->Shutdown();
  server.join();
}
BENCHMARK(BM_KeepAliveRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
