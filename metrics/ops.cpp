#include "metrics/ops.hpp"

#include "api/middleware.hpp"
#include "comm/nats_bus.hpp"
#include "comm/nats_stream.hpp"
#include "db/mongo_db.hpp"
#include "pay/pay.hpp"
#include "utils/json.hpp"
#include "utils/thread_name.hpp"

namespace paysvc::metrics {
namespace {

using namespace std::chrono_literals;

// A probe must answer well within the usual probe time-outs.
constexpr auto kJetStreamWait = 2s;

}  // namespace

std::vector<ReadyCheck> ServiceChecks(comm::NatsBus& bus, std::shared_ptr<db::MongoDB> mongo,
                                      const pay::Registry& accounts) {
  std::vector<ReadyCheck> out;
  comm::NatsBus* b = &bus;
  out.push_back({"nats", [b]() -> utils::Result<void> {
                   if (!b->Connected()) return utils::Fail("not connected");
                   return utils::Ok();
                 }});
  out.push_back({"jetstream", [b]() -> utils::Result<void> {
                   if (!b->Connected()) return utils::Fail("no connection");
                   if (!comm::JetStreamAnswers(*b, kJetStreamWait)) return utils::Fail("no answer");
                   return b->Publisher().DuplicateWindows();
                 }});
  out.push_back({"store", [mongo]() -> utils::Result<void> {
                   if (!mongo || !mongo->Client.PingPrimary()) return utils::Fail("no ping answer");
                   return utils::Ok();
                 }});
  // Only the accounts the configuration asks for: one without settings is
  // left disabled on purpose.
  for (const auto& e : accounts.Entries()) {
    if (!e.Enabled) continue;
    out.push_back({std::string(e.Account->Name()), [account = e.Account] { return account->Ready(); }});
  }
  return out;
}

Readiness CheckReadiness(const std::vector<ReadyCheck>& checks) {
  Readiness out;
  utils::JsonWriter checked;
  checked.BeginObject();
  for (const ReadyCheck& c : checks) {
    auto ok = c.Check();
    if (!ok) out.Status = 503;
    checked.Field(c.Name, ok ? std::string("ok") : ok.error().text);
  }
  checked.EndObject();
  utils::JsonWriter w;
  w.BeginObject().Field("status", out.Status == 200 ? "ready" : "not ready").Key("checks").Raw(checked.Take());
  w.EndObject();
  out.Body = w.Take();
  return out;
}

void RegisterOps(api::Engine& engine, std::shared_ptr<const OpsSources> sources) {
  api::RouterGroup root = engine.Bare({api::Recovery()});
  root.GET("/healthz", {[sources](api::Context& c) {
             const bool alive = !sources->Alive || sources->Alive();
             c.JSON(alive ? 200 : 503, alive ? R"({"status":"ok"})" : R"({"status":"down"})");
           }});
  root.GET("/readyz", {[sources](api::Context& c) {
             Readiness r = CheckReadiness(sources->Checks);
             c.JSON(r.Status, r.Body);
           }});
  if (!sources->Meters) return;
  root.GET("/metrics", {[sources](api::Context& c) { c.Data(200, Metrics::kContentType, sources->Meters->Text()); }});
}

OpsServer::OpsServer(std::shared_ptr<const OpsSources> sources, std::shared_ptr<api::HttpObserver> observer,
                     std::shared_ptr<comm::Executor> work) {
  RegisterOps(engine_, std::move(sources));
  api::ServerOptions options;
  options.io_threads = 1;
  options.worker_threads = 2;
  options.observer = std::move(observer);
  options.executor = std::move(work);
  server_ = std::make_unique<api::HttpServer>(engine_, options);
}

OpsServer::~OpsServer() { (void)Stop({}); }

bool OpsServer::Stop(std::chrono::steady_clock::time_point) {
  server_->Stop();
  if (thread_.joinable()) thread_.join();
  return true;
}

utils::Result<void> OpsServer::Start(std::string_view address) {
  if (auto ok = server_->Listen(address); !ok) return ok;
  thread_ = std::thread([this] {
    utils::NameThread("ops-http");
    server_->Serve();
  });
  return utils::Ok();
}

int OpsServer::Port() const { return server_->Port(); }

}  // namespace paysvc::metrics
