// Local servers for tests, started and stopped through scripts/stack, the one
// way this project starts servers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/gateways/command.hpp"

namespace paysvc::testing {

class Stack {
 public:
  // A private set of servers in a fresh temporary folder; stopped by the
  // destructor, and by a watcher when this process ends without it (a crash,
  // a kill, a time-out). services: any of "nats", "redis", "mongo".
  static std::unique_ptr<Stack> Start(const std::vector<std::string>& services = {"nats", "redis", "mongo"});

  // The servers of the whole suite: those started by scripts/test (found in the
  // PAYSVC_* variables), else one private set per test binary. Tests sharing
  // them must use names of their own (subjects, streams, databases).
  static Stack& Shared();

  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Stops and starts one server again on the same port (private stacks only).
  void StopService(const std::string& service);
  void StartService(const std::string& service);

  std::string NatsUrl() const { return Get("PAYSVC_NATS_URL"); }
  int NatsPort() const { return std::stoi(Get("PAYSVC_NATS_PORT")); }
  std::string NatsMonitorUrl() const { return Get("PAYSVC_NATS_MONITOR"); }
  std::string RedisAddr() const { return Get("PAYSVC_REDIS_ADDR"); }
  int RedisPort() const { return std::stoi(Get("PAYSVC_REDIS_PORT")); }
  std::string MongoUri() const { return Get("PAYSVC_MONGO_URI"); }
  int MongoPort() const { return std::stoi(Get("PAYSVC_MONGO_PORT")); }
  const std::string& Dir() const { return dir_; }

 private:
  Stack() = default;
  std::string Get(const std::string& key) const;
  void Run(const std::string& verb, const std::vector<std::string>& services);

  // Hands the folder's servers to a watcher that stops them once this end of
  // its pipe closes; the end is close-on-exec, so no child keeps it open.
  void Watch();

  std::string dir_;
  bool owned_ = false;
  int lifeline_ = -1;
  std::map<std::string, std::string> env_;
};

// A loopback TCP port that nothing listens on at the time of the call.
int FreePort();

}  // namespace paysvc::testing
