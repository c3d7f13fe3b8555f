// The HTTP service: the router engine with its middleware and routes, the
// stores and the bus it hands to handlers, and the per-request ApiSession.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/controller.hpp"
#include "api/engine.hpp"
#include "api/jwt.hpp"
#include "api/server.hpp"
#include "app/deps.hpp"
#include "db/repo/repo.hpp"
#include "utils/error.hpp"

namespace paysvc::pay::alipay {
class PublicKeyFiles;
}

namespace paysvc::api {

class ApiRouter;
class NotifyObserver;

// One per process, filled by NewHttpService and not changed afterwards
// (except the server options, which may be set before Run).
class Service {
 public:
  pay::DepsPtr Deps;  // the configuration, the bus, the stores and the provider clients
  std::unique_ptr<api::Engine> Engine;
  int32_t Port = 0;
  std::string DebugUserId;
  std::string DebugUserPhone;
  std::string DebugUserRole;
  std::shared_ptr<UtilsJwt> JWT;
  // The Alipay public keys of the notification checks, parsed once per file.
  std::shared_ptr<pay::alipay::PublicKeyFiles> AlipayKeyFiles;

  // Limits and time-outs of the server Run starts.
  ServerOptions Options;
  // Hears of every provider notification; set before Run (none: no one).
  std::shared_ptr<NotifyObserver> Notifications;

  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Binds and listens on address (":<Port>" is every interface), so that a
  // taken port is known before anything else starts; the reason when not.
  utils::Result<void> Listen(const std::string& address);
  // Serves plain HTTP on the listener of Listen, or first listens on every
  // interface at ":<Port>". Blocks while serving; returns the listener's
  // failure at once, or nothing after Shutdown.
  utils::Result<void> Run();
  // The same on another address ("127.0.0.1:0" for tests).
  utils::Result<void> RunAt(const std::string& address);
  // Ends a running Run. Run does not start after it.
  void Shutdown();
  // The graceful form, for a termination: no new connections, the requests
  // already read are answered (see HttpServer::Drain); Run keeps going until
  // the process ends. WaitIdle waits for those answers.
  void Drain();
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  // Waits until Run listens; the bound port, or 0 when it did not in time.
  int WaitListening(std::chrono::milliseconds timeout);
  // Whether Run listens and serves now.
  bool Serving();

  // A route group with the prefix `path`, no middleware of its own, paired with the service.
  ApiRouter NewApiRouter(const std::string& path);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<HttpServer> server_;
  int listening_port_ = 0;
  bool stopped_ = false;
};

// The context every handler receives; new for each request.
struct ApiSession {
  const Service* Svc = nullptr;
  std::optional<JWTUser> User;  // none on routes that carry no identity

  // A new store context: a background context (never cancelled), the
  // service's MongoDB and Redis clients.
  repo::RepoSession CreateRepoCtx() const;
};

// Builds the service on deps (deps->Conf is required): the engine with the
// request log and recovery, the cookie sessions "dcsession" keyed by
// SessionKey, the static files under "/public" from the folder "static",
// CORS, the JWT holder, then every route. Fails only when the JWT holder
// cannot be built, with its reason.
utils::Result<std::unique_ptr<Service>> NewHttpService(pay::DepsPtr deps);

}  // namespace paysvc::api
