#include "api/router.hpp"

#include <fmt/format.h>

#include <iterator>

#include "api/callback.hpp"
#include "api/console.hpp"
#include "api/point.hpp"
#include "utils/time.hpp"

namespace paysvc::api {

void ApiRouter::GET(const std::string& path, Handler handler) {
  group->GET(path, {ResultWrapper(std::move(handler), *svc)});
}

void ApiRouter::POST(const std::string& path, Handler handler) {
  group->POST(path, {ResultWrapper(std::move(handler), *svc)});
}

void ApiRouter::GETJWT(const std::string& path, JWTHander handler) {
  group->GET(path, {svc->JWT->MiddleFunc(), ResultJWTWrapper(std::move(handler), *svc)});
}

void ApiRouter::POSTJWT(const std::string& path, JWTHander handler) {
  group->POST(path, {svc->JWT->MiddleFunc(), ResultJWTWrapper(std::move(handler), *svc)});
}

void ApiRouter::DeleteJWT(const std::string& path, JWTHander handler) {
  group->DELETE(path, {svc->JWT->MiddleFunc(), ResultJWTWrapper(std::move(handler), *svc)});
}

void ApiRouter::GETJWTTest(const std::string& path, JWTHander handler) {
  group->GET(path, {ResultJWTTestWrapper(std::move(handler), *svc)});
}

void ApiRouter::POSTJWTTest(const std::string& path, JWTHander handler) {
  group->POST(path, {ResultJWTTestWrapper(std::move(handler), *svc)});
}

void ApiRouter::DeleteJWTTEST(const std::string& path, JWTHander handler) {
  group->DELETE(path, {ResultJWTTestWrapper(std::move(handler), *svc)});
}

HandlerFunc Logger() {
  return [](Context& c) {
    c.Next();
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "{:>15}=> {}", c.ClientIP(), c.Path());
    PrintLine(std::string_view(line.data(), line.size()));
  };
}

HandlerReply PrintParam(Context&, ApiSession&) {
  return RawJson::String(utils::FormatRfc3339(utils::Time::Now()));
}

void PaySingle(ApiRouter& router) {
  router.POST("/single/alipay/callback", SingleAliCallBack);
  router.POST("/single/wechat/callback", SingleWechatCallBack);
}

void PayMulti(ApiRouter& router) {
  router.POST("/multi/alipay/callback", MultiAliCallBack);
  router.POST("/multi/wechat/callback", MultiWechatCallBack);
}

void PayPoint(ApiRouter& router) {
  router.POSTJWT("/point/create", CreatePay);
  router.POSTJWT("/point/delete/:id", DeletePay);
  router.GET("/point/list", PayList);
  router.GET("/point/detail/:id", PayDetail);
  router.POSTJWT("/point/update", UpdatePay);
}

void RegRouters(Service& service) {
  ApiRouter router = service.NewApiRouter("/pay");
  router.Group().Use(Logger());
  PaySingle(router);
  PayMulti(router);
  PayPoint(router);
  router.GET("/print", PrintParam);
  service.Engine->SetNonBlocking("GET", JoinPaths(router.Group().BasePath(), "/print"));
}

}  // namespace paysvc::api
