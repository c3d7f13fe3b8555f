// SIGTERM and SIGINT end a serving process with status 1 about one second
// later, after its watchers saw the termination.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "comm/nats_bus.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stack.hpp"

namespace paysvc::comm::test {
namespace {

using namespace std::chrono_literals;
using paysvc::testing::Process;
using paysvc::testing::Stack;
using paysvc::testing::UniqueName;

class SignalTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalTest, EndsTheProcessWithStatusOneAboutASecondLater) {
  const std::string subject = UniqueName("sig");
  auto child = Process::Spawn(PAYSVC_SIGNAL_CHILD, {Stack::Shared().NatsUrl(), subject});
  ASSERT_TRUE(child->WaitForOutput("ready\n", 10s)) << child->Stderr();

  // Keep requests flowing while the signal arrives.
  auto client = NewNatsBus(Stack::Shared().NatsUrl(), -1, 1, {}).value();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread load([&] {
    while (!stop) {
      if (client->RequestBytes(subject, "", 500ms).has_value()) ++answered;
    }
  });
  while (answered.load() < 3) std::this_thread::sleep_for(5ms);

  auto t0 = std::chrono::steady_clock::now();
  child->Signal(GetParam());
  const std::optional<int> status = child->Wait(10s);
  auto waited = std::chrono::steady_clock::now() - t0;
  stop = true;
  load.join();

  ASSERT_EQ(status, 1) << child->Stderr();
  EXPECT_GE(waited, 950ms);
  EXPECT_LT(waited, 3s);
  EXPECT_THAT(child->Stdout(), ::testing::HasSubstr("watcher termed\n"));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGTERM, SIGINT));

}  // namespace
}  // namespace paysvc::comm::test
