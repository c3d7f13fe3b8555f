#include "api/api.hpp"

#include <fmt/format.h>

#include "api/callback.hpp"
#include "api/middleware.hpp"
#include "api/router.hpp"
#include "api/session.hpp"
#include "conf/app_conf.hpp"
#include "pay/alipay/sign.hpp"
#include "utils/thread_name.hpp"

namespace paysvc::api {

Service::~Service() {
  Shutdown();
  if (serving_.joinable()) serving_.join();
  std::lock_guard lock(mu_);
  server_.reset();
}

utils::Result<void> Service::Run() { return RunAt(fmt::format(":{}", Port)); }

utils::Result<void> Service::Start() {
  if (serving_.joinable()) return utils::Ok();
  serving_ = std::thread([this] {
    utils::NameThread("http-io");
    served_ = Run();
  });
  return utils::Ok();
}

utils::Result<void> Service::Wait() {
  if (serving_.joinable()) serving_.join();
  return served_;
}

utils::Result<void> Service::Listen(const std::string& address) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return utils::Fail("listen tcp " + address + ": the HTTP service is shut down");
    if (server_) return utils::Fail("listen tcp " + address + ": the HTTP service listens already");
    auto server = std::make_unique<HttpServer>(*Engine, Options);
    if (auto ok = server->Listen(address); !ok) return ok;
    server_ = std::move(server);
    listening_port_ = server_->Port();
  }
  cv_.notify_all();
  return utils::Ok();
}

utils::Result<void> Service::RunAt(const std::string& address) {
  bool listening = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return utils::Ok();
    listening = server_ != nullptr;
  }
  if (!listening) {
    if (auto ok = Listen(address); !ok) {
      std::lock_guard lock(mu_);
      // A Shutdown in between is no failure of the listener.
      if (stopped_) return utils::Ok();
      return ok;
    }
  }
  HttpServer* server = nullptr;
  {
    std::lock_guard lock(mu_);
    server = server_.get();
  }
  // The server object lives until the service goes, so Shutdown may still reach it.
  server->Serve();
  return utils::Ok();
}

void Service::Shutdown() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (server_) server_->Stop();
  cv_.notify_all();
}

void Service::Drain() {
  std::lock_guard lock(mu_);
  if (server_) server_->Drain();
}

bool Service::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  HttpServer* server = nullptr;
  {
    std::lock_guard lock(mu_);
    server = server_.get();
  }
  // The server object lives as long as the service.
  return server == nullptr || server->WaitIdle(deadline);
}

int Service::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return listening_port_ != 0 || stopped_; });
  return listening_port_;
}

bool Service::Serving() {
  std::lock_guard lock(mu_);
  return listening_port_ != 0 && !stopped_;
}

ApiRouter Service::NewApiRouter(const std::string& path) {
  return ApiRouter(std::make_shared<RouterGroup>(Engine->Group(path)), this);
}

repo::RepoSession ApiSession::CreateRepoCtx() const {
  repo::RepoSession s;
  s.Ctx = std::stop_token();  // a default token can never be stopped
  s.Client = Svc->Deps->Mongo;
  s.Redis = Svc->Deps->Redis;
  return s;
}

utils::Result<std::unique_ptr<Service>> NewHttpService(pay::DepsPtr deps) {
  const conf::AppConf* conf = deps->Conf.get();
  auto engine = NewEngine();
  // Signed, not encrypted; no handler reads or writes session values today.
  engine->Use(Sessions("dcsession", std::make_shared<CookieStore>(conf->SessionKey)));
  // Registered before CORS, so static files carry no CORS headers.
  engine->Static("/public", "static");
  engine->Use(Cors(ServiceCorsConfig()));
  auto jwt = NewUitlsJwt(*conf);
  if (!jwt) return std::unexpected(jwt.error());

  auto svc = std::make_unique<Service>();
  svc->AlipayKeyFiles = std::make_shared<pay::alipay::PublicKeyFiles>();
  svc->JWT = std::move(*jwt);
  svc->Engine = std::move(engine);
  svc->Port = conf->Port;
  svc->DebugUserId = conf->Debug.UserId;
  svc->DebugUserPhone = conf->Debug.UserPhone;
  svc->DebugUserRole = conf->Debug.UserRole;
  svc->Deps = std::move(deps);
  if (conf->Http.IoThreads > 0) svc->Options.io_threads = static_cast<std::size_t>(conf->Http.IoThreads);
  if (conf->Http.Workers > 0) svc->Options.worker_threads = static_cast<std::size_t>(conf->Http.Workers);
  RegRouters(*svc);
  return svc;
}

}  // namespace paysvc::api
