// The payment service's entry point: parse the command line, build the
// long-lived objects in their dependency order, then run. Only this file
// decides how the process ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "app/deps.hpp"
#include "app/stores.hpp"
#include "bus/nats.hpp"
#include "bus/payment_sync.hpp"
#include "bus/refund_payment.hpp"
#include "bus/refund_sync.hpp"
#include "bus/start_status.hpp"
#include "check/check.hpp"
#include "comm/executor.hpp"
#include "comm/nats_bus.hpp"
#include "comm/signal_task.hpp"
#include "conf/app_conf.hpp"
#include "conf/options.hpp"
#include "db/mongo_db.hpp"
#include "log/logger.hpp"
#include "metrics/metrics.hpp"
#include "metrics/ops.hpp"
#include "pay/pay.hpp"
#include "reconcile/command.hpp"
#include "reconcile/scheduler.hpp"
#include "utils/clock.hpp"
#include "utils/component.hpp"
#include "utils/error.hpp"
#include "utils/printer.hpp"
#include "utils/thread_name.hpp"
#include "version/version.hpp"

namespace paysvc {

namespace {

// The WeChat Pay clients' certificate renewals, running since the clients
// were built.
class CertificateRenewals : public utils::Component {
 public:
  explicit CertificateRenewals(const pay::Registry& clients) : clients_(clients) {}
  bool Stop(std::chrono::steady_clock::time_point deadline) override {
    bool stopped = true;
    for (const auto& e : clients_.Entries()) {
      if (e.Wechat != nullptr) stopped = e.Wechat->StopRenewal(deadline) && stopped;
    }
    return stopped;
  }

 private:
  const pay::Registry& clients_;
};

// Every long-lived object, built once in BuildApp. deps holds what the bus
// services and the HTTP service share; the bus itself is owned here, since
// its services hold deps.
struct App {
  // The observers' one implementation, above every library it hears from;
  // none when Ops.Metrics is off, and then no library is observed.
  std::shared_ptr<metrics::Metrics> metrics;
  // The threads of the bus services' and the HTTP handlers, one budget.
  std::shared_ptr<comm::Executor> work;
  app::DepsPtr deps;
  std::shared_ptr<comm::NatsBus> bus;
  std::unique_ptr<api::Service> http;
  // /healthz, /readyz and /metrics on Ops.Listen; none when they share Port.
  std::unique_ptr<metrics::OpsServer> ops;
  std::unique_ptr<bus::PaymentSync> sync;  // asks the providers through deps' clients
  std::unique_ptr<bus::RefundSync> refund_sync;
  std::unique_ptr<reconcile::Scheduler> reconcile;  // none unless Reconcile.Enabled
  std::unique_ptr<CertificateRenewals> renewals;
};

// The components in the order they start; they stop in the reverse order.
// The bus connection is below them all: closed once they have stopped.
std::vector<utils::Component*> InStartOrder(const App& app) {
  std::vector<utils::Component*> all = {app.renewals.get(), app.sync.get(), app.refund_sync.get(),
                                        app.reconcile.get(), app.ops.get(),  app.bus.get(),
                                        app.http.get()};
  std::erase(all, nullptr);
  return all;
}

// A start-up that cannot go on: the status the process ends with, the line
// written to standard error and, for a failed configuration or bus, the
// error of the "start fail" log line written first.
struct StartFailure {
  int status = 2;
  std::string line;
  std::optional<utils::Error> logged;
};

// A listener that cannot be set up: logged as a "start fail" line, since
// a supervisor must not take it for a clean stop.
StartFailure ListenError(std::string text) {
  utils::Error e{std::move(text)};
  return StartFailure{bus::kStartConfigFailed, e.text, e};
}

// The wiring error of the "start fail" line: which object could not be built
// and why.
StartFailure BuildError(std::string_view object, std::string_view constructor, const utils::Error& cause,
                        int status = bus::kStartConfigFailed) {
  utils::Error e = cause;
  e.text = "could not build " + std::string(object) + ": " + std::string(constructor) + " failed: " + cause.text;
  return StartFailure{status, e.text, e};
}

// The operations endpoints, on the main port or on Ops.Listen. Added once
// the clients exist, since readiness asks them.
utils::Result<void> AddOps(App& app) {
  auto sources = std::make_shared<metrics::OpsSources>();
  sources->Meters = app.metrics;
  comm::NatsBus* bus = app.bus.get();
  api::Service* http = app.http.get();
  // A connection given up for good is a dead service even while its loop and
  // the HTTP server still run.
  sources->Alive = [bus, http] { return bus->Running() && !bus->Closed() && http->Serving(); };
  sources->Checks = metrics::ServiceChecks(*app.bus, app.deps->Mongo, app.deps->Clients);
  // The sync's own: a clock off the store's closes nothing.
  if (bus::PaymentSync* sync = app.sync.get()) sources->Checks.push_back({"clock", [sync] { return sync->ClockAgrees(); }});
  const std::string& listen = app.deps->Conf->Ops.Listen;
  if (listen.empty()) {
    metrics::RegisterOps(*app.http->Engine, std::move(sources));
    return utils::Ok();
  }
  app.ops = std::make_unique<metrics::OpsServer>(std::move(sources), app.metrics, app.work);
  if (auto ok = app.ops->Start(listen); !ok) {
    return utils::Fail("cannot listen on Ops.Listen " + listen + ": " + ok.error().text);
  }
  return utils::Ok();
}

// One executor for the handlers of both intakes: each keeps its own limit
// (Nats.MaxInFlight, Http.Workers), within their sum.
std::shared_ptr<comm::Executor> NewExecutor(const conf::AppConf& conf) {
  const auto limit = [](int64_t n, std::size_t otherwise) { return n > 0 ? static_cast<std::size_t>(n) : otherwise; };
  const std::size_t size = limit(conf.Nats.MaxInFlight, comm::kDefaultMaxInFlight) +
                           limit(conf.Http.Workers, api::ServerOptions{}.worker_threads);
  return std::make_shared<comm::Executor>("work", size);
}

// The constructors in dependency order, into app, in two steps: the
// configuration, the log and the bus connection; then the stores (their
// connection strings come over that bus), the provider clients and the
// record, whole, before any service, task or thread is given it. What was
// built stays built when a later step fails: the process then ends without
// taking it down (which would print the bus's disconnect lines and the store
// driver's).
std::optional<StartFailure> BuildApp(const conf::Options& options, App& app) {
  const auto started = std::chrono::system_clock::now();

  auto conf = conf::ConfigStep(options);
  if (!conf) return BuildError("AppConf", "the configuration step", conf.error());
  const std::shared_ptr<const conf::AppConf> settings = *conf;
  // Every later line goes to this log: one that cannot be written is a
  // start-up failure, not a service that runs without a trace.
  if (auto ok = log::CurrentLogger()->OpenOutputs(); !ok) {
    return StartFailure{bus::kStartConfigFailed, "cannot write the log file (Log.FileName): " + ok.error().text, std::nullopt};
  }
  if (settings->Ops.Metrics) app.metrics = std::make_shared<metrics::Metrics>(started);
  utils::SetConsoleObserver(app.metrics);
  // A line of its own, so that no existing line changes: the configured log
  // tells which build started.
  log::Info("paysvc", version::Version(), "commit", version::GitCommit());

  app.work = NewExecutor(*settings);
  comm::BusOptions bus_options;
  bus_options.Observer = app.metrics;
  bus_options.Work = app.work;
  bus::PrintServiceBanners();
  auto bus = bus::ConnectNatsBus(settings->Nats, {}, {}, std::move(bus_options));
  if (!bus) return BuildError("NatsBus", "bus.NewNatsBus", bus.error(), bus::NatsStartStatus(bus.error()));
  app.bus = *bus;

  // A store that cannot be set up ends start-up without the "start fail"
  // line: the configuration service is part of the stores' set-up.
  auto mongo = [&] {
    // The driver's server monitors.
    utils::ThreadNameScope named("mongoc");
    return app::NewConfigMongoDB(*app.bus, db::MongoClientOptions::FromSetting(settings->Mongo.ServerSelectionTimeoutMS));
  }();
  if (!mongo) return StartFailure{bus::StoreStartStatus(mongo.error()), mongo.error().text, std::nullopt};
  auto redis = app::NewConfigRedisClient(*app.bus);
  if (!redis) return StartFailure{bus::StoreStartStatus(redis.error()), redis.error().text, std::nullopt};
  pay::PayOptions pay_options;
  pay_options.Calls = app.metrics;
  app::Deps parts;
  parts.Conf = settings;
  parts.Bus = app.bus.get();
  parts.Mongo = *mongo;
  parts.Redis = *redis;
  parts.Clients = pay::NewPay(*settings, pay_options);
  parts.Outbox = std::make_shared<ledger::OutboxClearer>(*mongo);
  parts.LedgerEvents = app.metrics.get();
  parts.RefundEvents = app.metrics.get();
  // The refunder's own record: the same parts, without it.
  parts.SecondPaid = std::make_shared<bus::DuplicateRefunder>(std::make_shared<const app::Deps>(parts));
  app.deps = std::make_shared<const app::Deps>(std::move(parts));

  // Only the JWT holder can fail here; its reason carries no key.
  auto http = api::NewHttpService(app.deps);
  if (!http) {
    return StartFailure{1, utils::ConsoleTimestamp() + " JWT Error:" + http.error().text, std::nullopt};
  }
  app.http = std::move(*http);
  app.http->Options.observer = app.metrics;
  app.http->Options.executor = app.work;
  app.http->Notifications = app.metrics;
  // Before the bus loop runs: a second copy on a taken port must not join the
  // queue groups and take requests it will never answer.
  if (auto ok = app.http->Listen(":" + std::to_string(app.http->Port)); !ok) {
    return ListenError("cannot listen on Port " + std::to_string(app.http->Port) + ": " + ok.error().text);
  }
  bus::AddRegistry(*app.bus, app.deps, app.metrics);
  app.renewals = std::make_unique<CertificateRenewals>(app.deps->Clients);
  app.sync = bus::StartPaymentSync(app.deps, app.metrics);
  app.refund_sync = bus::StartRefundSync(app.deps);
  auto reconcile = reconcile::StartScheduler(app.deps, app.metrics);
  if (!reconcile) return StartFailure{bus::kStartConfigFailed, reconcile.error().text, std::nullopt};
  app.reconcile = std::move(*reconcile);
  if (auto ok = AddOps(app); !ok) return ListenError(ok.error().text);
  return std::nullopt;
}

// The status of the end after the NATS connection was given up for good: that
// of a start-up that found a server missing (NATS did not answer), which the
// unit restarts until it is back; not 1, the end after SIGTERM that the unit
// counts as a clean stop.
constexpr int kStatusBusClosed = bus::kStartUnreachable;

// How long an orderly stop may take in all before the process ends anyway,
// and the earliest end after the signal, which the unit and its operators
// have always seen one second after it.
constexpr auto kStopDeadline = std::chrono::seconds(5);
constexpr auto kStopEarliest = std::chrono::seconds(1);

// SIGINT and SIGTERM, on the signal thread: the components stop in the
// reverse order of their start, then the process ends with status 1. Intake
// first (HTTP takes no connection, the bus services no request), then the
// requests already taken are answered, the background tasks stop, and the bus
// flushes and closes last, since handlers publish on it to the end. Each
// waits at most until half a second before the deadline.
[[noreturn]] void StopInOrder(App& app) {
  const auto signalled = std::chrono::steady_clock::now();
  const auto deadline = signalled + kStopDeadline;
  // Whatever hangs past the deadline, the process still ends.
  std::thread([deadline] {
    utils::NameThread("stop-deadline");
    std::this_thread::sleep_until(deadline);
    std::fflush(nullptr);
    std::quick_exit(1);
  }).detach();
  const auto by = deadline - std::chrono::milliseconds(500);
  const auto components = InStartOrder(app);
  for (auto c = components.rbegin(); c != components.rend(); ++c) (*c)->StopIntake();
  for (auto c = components.rbegin(); c != components.rend(); ++c) (void)(*c)->Stop(by);
  if (app.deps->Outbox) app.deps->Outbox->Flush();
  app.bus->Terminate();
  app.bus->Quit();
  std::this_thread::sleep_until(signalled + kStopEarliest);
  std::fflush(nullptr);
  // No static destructors while client and store threads still run.
  std::quick_exit(1);
}

// Runs the built service until the HTTP server stops, then ends the process
// with status 0 (2 when its listener failed). SIGINT and SIGTERM stop it in
// order (StopInOrder) and end it with status 1; a NATS connection given up for
// good (Nats.MaxReconnect attempts used up) ends it with kStatusBusClosed one
// second later, /healthz answering 503 meanwhile.
[[noreturn]] void Start(App& app) {
  // The one listener of the signals: the bus loop leaves them to this.
  app.bus->SetTermOnSignals(false);
  comm::OnTermSignals([&app] { StopInOrder(app); });
  (void)comm::WatchTermSignals(std::stop_source());
  // A Quit of the bus's own (a watcher's) still lets the HTTP answers go out first.
  app.bus->SetQuitWait([&app](std::chrono::steady_clock::time_point deadline) { (void)app.http->WaitIdle(deadline); });
  // Nothing reconnects a closed connection: every push and bus request would
  // fail from here on, so a fresh process (the unit's restart) is the cure.
  app.bus->SetClosedHandler([](const utils::Error& reason) {
    log::Errorf("nats: the connection was given up after Nats.MaxReconnect attempts (%v): the service ends with status %d",
                reason.text, kStatusBusClosed);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fflush(nullptr);
    std::quick_exit(kStatusBusClosed);
  });
  std::thread note([&app] {
    utils::NameThread("connect");
    app.deps->Clients.Connect();
  });
  // The bus's loop, then the HTTP server on the listener BuildApp set up.
  for (utils::Component* c : InStartOrder(app)) {
    if (auto ok = c->Start(); !ok) {
      log::Errorf("the corvel service start fail %+v", ok.error());
      (void)utils::WriteAll(2, ok.error().text + "\n");
      std::fflush(nullptr);
      std::quick_exit(bus::kStartConfigFailed);
    }
  }
  const auto served = app.http->Wait();
  note.join();
  if (!served) {
    log::Errorf("the corvel service start fail %+v", served.error());
    (void)utils::WriteAll(2, served.error().text + "\n");
  }
  std::fflush(nullptr);
  // The bus loop and the client's threads are still running: end without
  // static destructors, as the signal path does.
  std::quick_exit(served ? 0 : bus::kStartConfigFailed);
}

// paysvc -token: a token for the pay point routes, signed the way the
// service checks it, on one line and nothing else (it goes into scripts).
int PrintToken(const conf::Options& options) {
  auto content = conf::ReadConfFile(options.conf, /*quiet=*/true);
  if (!content) {
    (void)utils::WriteAll(2, content.error().text + "\n");
    return 2;
  }
  auto conf = conf::ParseConf(*content);
  if (!conf) {
    (void)utils::WriteAll(2, conf.error().text + "\n");
    return 2;
  }
  auto holder = api::NewUitlsJwt(*conf);
  if (!holder) {
    (void)utils::WriteAll(2, "JWT Error:" + holder.error().text + "\n");
    return 2;
  }
  api::JwtMiddleware signer = (*holder)->Middleware();
  signer.Timeout = std::chrono::hours(options.hours);
  api::JWTUser user;
  user.ID = "dev";
  user.Role = options.role;
  user.State = 1;  // the routes refuse a state of 0 or less
  auto issued = signer.TokenGenerator(&user);
  if (!issued) {
    (void)utils::WriteAll(2, issued.error().text + "\n");
    return 2;
  }
  (void)utils::WriteAll(1, issued->token + "\n");
  return 0;
}

}  // namespace

}  // namespace paysvc

int main(int argc, char** argv) {
  using namespace paysvc;
  // Console lines leave in batches from here on; every exit path writes what is left.
  utils::BufferConsole();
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
  if (options->token) return PrintToken(*options);
  if (!options->reconcile.empty()) {
    const int status = reconcile::ReconcileCommand(*options);
    std::fflush(nullptr);
    // The bus client's threads may still run: no static destructors.
    std::quick_exit(status);
  }

  App app;
  if (auto failed = BuildApp(*options, app)) {
    const StartFailure& failure = *failed;
    if (failure.logged) log::Errorf("the corvel service start fail %+v", *failure.logged);
    (void)utils::WriteAll(2, failure.line + "\n");
    std::fflush(nullptr);
    // The bus client's threads may already run: no static destructors.
    std::quick_exit(failure.status);
  }
  Start(app);
}
