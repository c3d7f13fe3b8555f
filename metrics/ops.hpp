// The operations endpoints, none behind a token and none writing a request
// log line:
//   GET /healthz  200 {"status":"ok"} while the HTTP server and the bus loop
//                 run and the NATS connection is not given up (OpsSources::Alive),
//                 else 503 {"status":"down"}; no dependency is asked.
//   GET /readyz   200 when every check passes, else 503; the body names each
//                 check with "ok" or why it failed.
//   GET /metrics  the Prometheus text exposition of Metrics; not served
//                 without them.
// Reasons are fixed texts of this service: no address, password or key.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/engine.hpp"
#include "api/server.hpp"
#include "metrics/metrics.hpp"
#include "utils/component.hpp"
#include "utils/error.hpp"

namespace paysvc::comm {
class NatsBus;
}
namespace paysvc::db {
class MongoDB;
}
namespace paysvc::pay {
class Registry;
}

namespace paysvc::metrics {

// One readiness check: its name in the /readyz body and the test; the
// error's text is the reason shown.
struct ReadyCheck {
  std::string Name;
  std::function<utils::Result<void>()> Check;
};

// The checks of the running service, in this order: "nats" (connected),
// "jetstream" (answers, and every stream the service published to keeps
// repeats for the duplicate window, see comm::StreamPublisher), "store" (MongoDB answers a ping), then one per
// provider account the configuration enables, in the registry's order, by the
// account's name ("single_alipay", "single_wechatpay", "multi_alipay",
// "multi_wechatpay"): built, and for WeChat Pay with its platform
// certificates loaded and fresh unless it verifies with the platform public
// key alone.
std::vector<ReadyCheck> ServiceChecks(comm::NatsBus& bus, std::shared_ptr<db::MongoDB> mongo,
                                      const pay::Registry& accounts);

struct OpsSources {
  std::shared_ptr<const Metrics> Meters;  // none: metrics are off
  std::function<bool()> Alive;  // the HTTP server and the bus loop run, the connection not given up
  std::vector<ReadyCheck> Checks;
};

// The /readyz answer: its status (200 or 503) and JSON body.
struct Readiness {
  int Status = 200;
  std::string Body;
};
Readiness CheckReadiness(const std::vector<ReadyCheck>& checks);

// Registers the three routes on the engine, outside its middleware.
void RegisterOps(api::Engine& engine, std::shared_ptr<const OpsSources> sources);

// The three routes on a listener of their own, served on a thread of their
// own from Start until Stop or until the object goes; the handlers run on
// work (none: an executor of the server's own).
class OpsServer : public utils::Component {
 public:
  OpsServer(std::shared_ptr<const OpsSources> sources, std::shared_ptr<api::HttpObserver> observer,
            std::shared_ptr<comm::Executor> work = nullptr);
  ~OpsServer() override;
  OpsServer(const OpsServer&) = delete;
  OpsServer& operator=(const OpsServer&) = delete;

  // Listens on "host:port" (":port" for every interface) and starts serving.
  utils::Result<void> Start(std::string_view address);
  // Ends serving; the answers under way are cut short, as a probe is asked again.
  bool Stop(std::chrono::steady_clock::time_point deadline) override;
  int Port() const;

 private:
  // Declared in this order so that the server goes before the routes it uses.
  api::Engine engine_;
  std::unique_ptr<api::HttpServer> server_;
  std::thread thread_;
};

}  // namespace paysvc::metrics
