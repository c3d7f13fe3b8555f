// The payment service's entry point: parse the command line, build the
// long-lived objects in their dependency order, then run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/api.hpp"
#include "bus/nats.hpp"
#include "check/check.hpp"
#include "comm/nats_bus.hpp"
#include "comm/nats_config.hpp"
#include "conf/app_conf.hpp"
#include "conf/options.hpp"
#include "db/mongo_db.hpp"
#include "log/logger.hpp"
#include "metrics/metrics.hpp"
#include "metrics/ops.hpp"
#include "pay/pay.hpp"
#include "utils/error.hpp"
#include "utils/printer.hpp"
#include "version/version.hpp"

namespace paysvc {

namespace {

// Every long-lived object, built once in BuildApp and shared by all users.
struct App {
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<conf::AppConf> conf;
  std::shared_ptr<comm::NatsBus> bus;
  std::shared_ptr<db::MongoDB> mongo;
  std::shared_ptr<db::RedisClient> redis;
  std::unique_ptr<api::Service> http;
  pay::Pay pay;
  // /healthz, /readyz and /metrics on Ops.Listen; none when they share Port.
  std::unique_ptr<metrics::OpsServer> ops;
};

// The wiring error of the "start fail" line: which object could not be built
// and why.
utils::Error BuildError(std::string_view object, std::string_view constructor, const utils::Error& cause) {
  return utils::Error{"could not build " + std::string(object) + ": " + std::string(constructor) +
                          " failed: " + cause.text,
                      cause.code};
}

// A start-up that cannot go on: the status the process ends with, the error
// written to standard error, and whether the "start fail" line is logged first.
struct StartFailure {
  int status = 2;
  utils::Error error;
  bool logged = true;
};

// The operations endpoints, on the main port or on Ops.Listen. Built once
// the clients exist, since readiness asks them.
utils::Result<void> AddOps(App& app) {
  auto sources = std::make_shared<metrics::OpsSources>();
  sources->Meters = app.metrics;
  comm::NatsBus* bus = app.bus.get();
  api::Service* http = app.http.get();
  sources->Alive = [bus, http] { return bus->Running() && http->Serving(); };
  sources->Checks = metrics::ServiceChecks(*app.bus, app.mongo, app.pay, *app.conf);
  if (app.conf->Ops.Listen.empty()) {
    metrics::RegisterOps(*app.http->Engine, std::move(sources));
    return utils::Ok();
  }
  app.ops = std::make_unique<metrics::OpsServer>(std::move(sources), app.metrics);
  if (auto ok = app.ops->Start(app.conf->Ops.Listen); !ok) {
    return utils::Fail("cannot listen on Ops.Listen " + app.conf->Ops.Listen + ": " + ok.error().text);
  }
  return utils::Ok();
}

// The constructors in dependency order.
std::expected<App, StartFailure> BuildApp(const conf::Options& options) {
  App app;
  app.metrics = std::make_shared<metrics::Metrics>();

  auto conf = conf::ConfigStep(options);
  if (!conf) return std::unexpected(StartFailure{2, BuildError("AppConf", "the configuration step", conf.error())});
  app.conf = *conf;
  // A line of its own, so that no existing line changes: the configured log
  // tells which build started.
  log::Info("paysvc", version::Version(), "commit", version::GitCommit());

  auto bus = bus::NewNatsBus(*app.conf);
  if (!bus) return std::unexpected(StartFailure{2, BuildError("NatsBus", "bus.NewNatsBus", bus.error())});
  app.bus = *bus;
  app.bus->SetObserver(app.metrics);

  // A store that cannot be set up ends start-up without the "start fail"
  // line: the configuration service is part of the stores' set-up.
  auto mongo = db::NewConfigMongoDB(*app.bus);
  if (!mongo) return std::unexpected(StartFailure{2, mongo.error(), false});
  app.mongo = *mongo;
  auto redis = db::NewConfigRedisClient(*app.bus);
  if (!redis) return std::unexpected(StartFailure{2, redis.error(), false});
  app.redis = *redis;

  app.http = api::NewHttpService(app.conf, app.mongo, app.redis, app.bus.get());
  app.http->Options.observer = app.metrics;
  app.http->Notifications = app.metrics;
  pay::PayOptions pay_options;
  pay_options.Calls = app.metrics;
  app.pay = pay::NewPay(*app.conf, pay_options);
  if (auto ok = AddOps(app); !ok) return std::unexpected(StartFailure{2, ok.error(), false});
  return app;
}



// Runs the built service until the HTTP server stops, then ends the process
// with status 0. SIGINT and SIGTERM end it with status 1 from the bus loop.
[[noreturn]] void Start(App& app) {
  std::thread note([&app] { app.pay.Connect(); });
  std::thread loop([&app] { app.bus->Run(); });
  // Returns at once when the port cannot be listened on.
  app.http->Run();
  note.join();
  std::fflush(nullptr);
  // The bus loop and the client's threads are still running: end without
  // static destructors, as the signal path does.
  std::quick_exit(0);
}

}  // namespace

}  // namespace paysvc

int main(int argc, char** argv) {
  using namespace paysvc;
  // The initial logger exists before this line: it is built on first use.
  const std::string_view program = argc > 0 ? std::string_view(argv[0]) : std::string_view("paysvc");

  auto options = conf::ParseOptions(argc, argv);
  if (!options) {
    if (options.error().help) {
      (void)utils::WriteAll(2, conf::Usage(program));
      return 0;
    }
    (void)utils::WriteAll(2, options.error().message + "\n" + conf::Usage(program));
    return 2;
  }
  if (options->version) {
    (void)utils::WriteAll(1, version::Banner() + "\n");
    return 0;
  }
  if (options->check) return check::RunCheck(*options);

  auto app = BuildApp(*options);
  if (!app) {
    const StartFailure& failure = app.error();
    if (failure.logged) log::Errorf("the corvel service start fail %+v", failure.error);
    (void)utils::WriteAll(2, failure.error.text + "\n");
    std::fflush(nullptr);
    // The bus client's threads may already run: no static destructors.
    std::quick_exit(failure.status);
  }
  Start(*app);
}
