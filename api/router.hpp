// The route table under "/pay" and the ways a handler is registered.
#pragma once

#include <memory>
#include <string>

#include "api/api.hpp"
#include "api/controller.hpp"

namespace paysvc::api {

// A route group paired with its service; copies share the group.
class ApiRouter {
 public:
  ApiRouter(std::shared_ptr<RouterGroup> group, Service* svc) : group(std::move(group)), svc(svc) {}

  // Plain routes: ResultWrapper.
  void GET(const std::string& path, Handler handler);
  void POST(const std::string& path, Handler handler);
  // Token routes: the JWT middleware, then ResultJWTWrapper.
  void GETJWT(const std::string& path, JWTHander handler);
  void POSTJWT(const std::string& path, JWTHander handler);
  void DeleteJWT(const std::string& path, JWTHander handler);
  // Development routes: no token check, the debug identity (ResultJWTTestWrapper).
  void GETJWTTest(const std::string& path, JWTHander handler);
  void POSTJWTTest(const std::string& path, JWTHander handler);
  void DeleteJWTTEST(const std::string& path, JWTHander handler);

  RouterGroup& Group() { return *group; }
  Service& Svc() { return *svc; }

 private:
  std::shared_ptr<RouterGroup> group;
  Service* svc;
};

// Opens "/pay", attaches Logger, registers the notification routes, the pay
// point routes and GET "/print".
void RegRouters(Service& service);

void PaySingle(ApiRouter& router);
void PayMulti(ApiRouter& router);
void PayPoint(ApiRouter& router);

// The "/pay" group's middleware: after the chain, prints "%15s=> %s" with
// the client's address and the path without the query.
HandlerFunc Logger();

// The server's current time (RFC 3339 with the fraction and the local offset).
HandlerReply PrintParam(Context& c, ApiSession& session);

}  // namespace paysvc::api
