#include "api/api.hpp"

#include <fmt/format.h>

#include "api/callback.hpp"
#include "api/middleware.hpp"
#include "api/router.hpp"
#include "api/session.hpp"
#include "conf/app_conf.hpp"
#include "pay/alipay/sign.hpp"

namespace paysvc::api {

Service::~Service() {
  Shutdown();
  std::lock_guard lock(mu_);
  server_.reset();
}

void Service::Run() { RunAt(fmt::format(":{}", Port)); }

void Service::RunAt(const std::string& address) {
  HttpServer* server = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || server_) return;
    server_ = std::make_unique<HttpServer>(*Engine, Options);
    if (!server_->Listen(address)) {
      server_.reset();
      return;
    }
    listening_port_ = server_->Port();
    server = server_.get();
  }
  cv_.notify_all();
  // The server object lives until the service goes, so Shutdown may still reach it.
  server->Serve();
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
