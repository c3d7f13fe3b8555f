// The payment service's entry point: parse the command line, build the
// long-lived objects in their dependency order, then run.
#include <memory>
#include <string>
#include <string_view>

#include "conf/app_conf.hpp"
#include "conf/options.hpp"
#include "log/logger.hpp"
#include "utils/error.hpp"
#include "utils/printer.hpp"

namespace paysvc {

namespace {

// Every long-lived object, built once in BuildApp and shared by all users.
struct App {
  std::shared_ptr<conf::AppConf> conf;
  // Later: the bus (NatsBus), the MongoDB handle, the Redis client, the HTTP
  // service and the provider clients, in that order.
};

// The wiring error of the "start fail" line: which object could not be built
// and why.
utils::Error BuildError(std::string_view object, std::string_view constructor, const utils::Error& cause) {
  return utils::Error{"could not build " + std::string(object) + ": " + std::string(constructor) +
                          " failed: " + cause.text,
                      cause.code};
}

// The constructors in dependency order; the first failure stops the build.
utils::Result<App> BuildApp(const conf::Options& options) {
  App app;

  auto conf = conf::ConfigStep(options);
  if (!conf) return std::unexpected(BuildError("AppConf", "the configuration step", conf.error()));
  app.conf = *conf;

  // Next, each as one call that returns its object or the error:
  //   bus:   bus::NewNatsBus(*app.conf)          -> failure: BuildError("NatsBus", ...)
  //   mongo: db::NewConfigMongoDB(bus)           (aborts start-up itself, status 2)
  //   redis: db::NewConfigRedisClient(bus)       (aborts start-up itself, status 2)
  //   http:  api::NewHttpService(*app.conf, mongo, redis, bus)
  //   pay:   pay::NewPay(*app.conf)              (absent clients are left absent)
  return app;
}

// Runs the built service; returns the exit status. For now start-up ends
// after the configuration step.
int Start(App& app) {
  // Later: a thread for Pay::Connect, a thread for NatsBus::Run, then the
  // HTTP service's Run on this thread until the server stops.
  (void)app;
  return 0;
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

  auto app = BuildApp(*options);
  if (!app) {
    log::Errorf("the corvel service start fail %+v", app.error());
    (void)utils::WriteAll(2, app.error().text + "\n");
    return 2;
  }
  return Start(*app);
}
