// The HTTP service built as start-up builds it (without stores or bus), with
// a few extra routes, served on a loopback port for the length of a test suite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "api/api.hpp"
#include "api/router.hpp"
#include "app/deps.hpp"
#include "conf/app_conf.hpp"

namespace paysvc::api::testing {

inline constexpr std::string_view kJwtKey = "0123456789ab";

inline std::shared_ptr<conf::AppConf> TestConf() {
  auto conf = std::make_shared<conf::AppConf>();
  conf->Jwt.Key = std::string(kJwtKey);
  conf->SessionKey = "session-key!";
  conf->Debug.UserId = "dev-user";
  conf->Debug.UserPhone = "13900000000";
  conf->Debug.UserRole = "tester";
  return conf;
}

// The service as start-up builds it on these dependencies.
inline std::unique_ptr<Service> TestService(std::shared_ptr<const conf::AppConf> conf,
                                            std::shared_ptr<db::MongoDB> mongo = nullptr,
                                            comm::NatsBus* bus = nullptr, pay::Pay clients = {}) {
  auto deps = std::make_shared<pay::Deps>();
  deps->Conf = std::move(conf);
  deps->Mongo = std::move(mongo);
  deps->Bus = bus;
  deps->Clients = std::move(clients);
  return NewHttpService(std::move(deps)).value();
}

// Serves `svc` on 127.0.0.1 with a free port until destroyed.
class Running {
 public:
  explicit Running(std::unique_ptr<Service> svc) : svc_(std::move(svc)) {
    thread_ = std::thread([this] { svc_->RunAt("127.0.0.1:0"); });
    port_ = svc_->WaitListening(std::chrono::seconds(10));
  }
  ~Running() {
    svc_->Shutdown();
    thread_.join();
  }
  int Port() const { return port_; }
  Service& Svc() { return *svc_; }

 private:
  std::unique_ptr<Service> svc_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace paysvc::api::testing
