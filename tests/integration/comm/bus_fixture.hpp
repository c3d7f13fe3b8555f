// A bus serving its loop on a thread of the test, and the small records the
// comm tests send through it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/nats_bus.hpp"
#include "tests/support/stack.hpp"
#include "utils/json.hpp"

namespace paysvc::comm::test {

struct Item {
  std::string Name;
  int32_t Count = 0;
};

inline void WriteJson(utils::JsonWriter& w, const Item& v) {
  w.BeginObject().OmitEmpty("Name", v.Name).Field("Count", v.Count).EndObject();
}

inline utils::Result<void> ReadJson(const boost::json::value& jv, Item& out) {
  if (!jv.is_object()) return utils::Fail("json: cannot unmarshal " + std::string(to_string(jv.kind())) + " into Item");
  auto name = utils::GetString(jv.get_object(), "Name");
  if (!name) return std::unexpected(name.error());
  if (*name) out.Name = **name;
  auto count = utils::GetInt32(jv.get_object(), "Count");
  if (!count) return std::unexpected(count.error());
  if (*count) out.Count = **count;
  return utils::Ok();
}

// A bus whose loop runs on its own thread until the object goes away.
class RunningBus {
 public:
  explicit RunningBus(std::unique_ptr<NatsBus> bus, WatchStreamBody body = nullptr) : bus_(std::move(bus)) {
    if (body) bus_->SetWatchStreamBody(std::move(body));
    std::promise<void> ready;
    auto started = ready.get_future();
    loop_ = std::thread([this, &ready] {
      bus_->Run([this, &ready] {
        // The server has seen every subscription once the flush returns.
        (void)natsConnection_Flush(bus_->GetNatsConn());
        ready.set_value();
      });
    });
    started.wait();
  }
  ~RunningBus() {
    bus_.reset();
    loop_.join();
  }
  NatsBus* operator->() { return bus_.get(); }
  NatsBus& operator*() { return *bus_; }

 private:
  std::unique_ptr<NatsBus> bus_;
  std::thread loop_;
};

// Counts subscriptions per subject (and their queue group) of all client
// connections, from the server's monitoring endpoint.
struct SubInfo {
  int count = 0;
  std::vector<std::string> queues;
};
SubInfo SubsOf(const std::string& monitor_url, const std::string& subject);

// Polls cond every 20 ms until it holds or the time is up.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace paysvc::comm::test
