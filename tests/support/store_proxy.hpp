// A loopback TCP proxy in front of the MongoDB-compatible server that cuts the
// connection of a client as soon as it sends a chosen command: the store
// failing one call of an operation while the calls before it succeeded, as it
// does when it goes down between them.
//
//   testing::StoreProxy proxy(stack.MongoPort());
//   proxy.CutCommand("aggregate");      // every later "aggregate" meets a closed connection
//   uri = "mongodb://127.0.0.1:" + std::to_string(proxy.Port()) + "/db?...";
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace paysvc::testing {

class StoreProxy {
 public:
  explicit StoreProxy(int store_port);
  ~StoreProxy();
  StoreProxy(const StoreProxy&) = delete;
  StoreProxy& operator=(const StoreProxy&) = delete;

  int Port() const { return port_; }
  // Commands named here (the first key of the command document) close the
  // client's connection instead of reaching the store; empty: none.
  void CutCommand(std::string name);
  // How many connections were cut so far.
  int Cuts() const { return cuts_.load(); }

 private:
  void Accept();
  void Relay(int client);
  bool Cut(const std::string& message);

  int store_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> cuts_{0};
  mutable std::mutex mu_;
  std::string cut_;
  std::vector<int> fds_;  // every open socket, shut down by the destructor
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace paysvc::testing
