// A bus serving its loop on a thread of the test, a capture of standard
// output, and a raw request that tells a missing reply from an answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comm/nats_bus.hpp"
#include "tests/support/stack.hpp"
#include "utils/json.hpp"

namespace paysvc::bus::test {

class RunningBus {
 public:
  explicit RunningBus(std::shared_ptr<comm::NatsBus> bus) : bus_(std::move(bus)) {
    std::promise<void> ready;
    auto started = ready.get_future();
    loop_ = std::thread([b = bus_.get(), &ready] {
      b->Run([b, &ready] {
        // The server has seen every subscription once the flush returns.
        (void)natsConnection_Flush(b->GetNatsConn());
        ready.set_value();
      });
    });
    started.wait();
  }
  // The caller drops its other references first, so this one is the last.
  ~RunningBus() {
    bus_.reset();
    loop_.join();
  }
  comm::NatsBus* operator->() { return bus_.get(); }
  comm::NatsBus& operator*() { return *bus_; }

 private:
  std::shared_ptr<comm::NatsBus> bus_;
  std::thread loop_;
};

// A private nats-server, a bus serving the given services on it, and a plain
// bus to call them with; they go in the reverse order.
struct ServingStack {
  explicit ServingStack(const std::vector<comm::NatsMsgReplyer>& services)
      : stack(paysvc::testing::Stack::Start({"nats"})),
        server(std::shared_ptr<comm::NatsBus>(comm::NewNatsBus2(stack->NatsUrl(), 0, 1, {}, services).value())),
        client(comm::NewNatsBus2(stack->NatsUrl(), 0, 1, {}, {}).value()) {}

  std::unique_ptr<paysvc::testing::Stack> stack;
  RunningBus server;
  std::unique_ptr<comm::NatsBus> client;
};

// Standard output between construction and Take(); one at a time.
class StdoutCapture {
 public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStdout();
  }
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// The reply body, or none when the request timed out.
inline std::optional<std::string> Ask(comm::NatsBus& bus, const std::string& subject, const std::string& body,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  auto r = bus.RequestBytes(subject, body, timeout);
  if (!r) return std::nullopt;
  return *r;
}

// The envelope of a reply; fails the test when it is not one.
inline comm::NatsResponse Envelope(const std::optional<std::string>& reply) {
  if (!reply) {
    ADD_FAILURE() << "no reply";
    return {};
  }
  auto env = comm::NatsResponseFromJson(*reply);
  if (!env) {
    ADD_FAILURE() << "not an envelope: " << *reply;
    return {};
  }
  return *env;
}

// A subject and a body its handler cannot decode.
struct BadBody {
  std::string subject;
  std::string body;
};

// Each body is refused with a terminating acknowledgement, not an envelope.
inline void ExpectTerminated(comm::NatsBus& bus, const std::vector<BadBody>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject + " " + c.body);
    EXPECT_EQ(Ask(bus, c.subject, c.body), "+TERM");
  }
}

// Polls cond every 20 ms until it holds or the time is up.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace paysvc::bus::test
