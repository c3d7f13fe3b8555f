// The development configuration service ends on the signals scripts send it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/support/process.hpp"
#include "tests/support/stack.hpp"

namespace paysvc {
namespace {

using namespace std::chrono_literals;

TEST(Configer, EndsOnSigintAndSigterm) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto p = testing::Process::Spawn(PAYSVC_BUILD_DIR "/tools/configer",
                                     {"-nats", testing::Stack::Shared().NatsUrl(), "-set", "k=v"});
    ASSERT_TRUE(p->WaitForOutput("configer ready", 20s)) << p->Stdout() << p->Stderr();
    p->Signal(sig);
    EXPECT_EQ(p->Wait(10s), 0) << p->Stdout() << p->Stderr();
  }
}

}  // namespace
}  // namespace paysvc
