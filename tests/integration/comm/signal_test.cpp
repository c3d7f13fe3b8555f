// SIGTERM and SIGINT end a serving process with status 1 about one second
// later, after its watchers saw the termination.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "comm/nats_bus.hpp"
#include "tests/support/stack.hpp"

namespace paysvc::comm::test {
namespace {

using namespace std::chrono_literals;
using paysvc::testing::Stack;
using paysvc::testing::UniqueName;

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child Spawn(const std::string& url, const std::string& subject) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(PAYSVC_SIGNAL_CHILD, PAYSVC_SIGNAL_CHILD, url.c_str(), subject.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  return Child{pid, ::fdopen(fds[0], "r")};
}

std::string ReadUntil(FILE* f, const std::string& line) {
  std::string all;
  char buf[4096];
  while (std::fgets(buf, sizeof(buf), f) != nullptr) {
    all += buf;
    if (std::string(buf) == line + "\n") break;
  }
  return all;
}

class SignalTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalTest, EndsTheProcessWithStatusOneAboutASecondLater) {
  const std::string subject = UniqueName("sig");
  Child child = Spawn(Stack::Shared().NatsUrl(), subject);
  ASSERT_THAT(ReadUntil(child.out, "ready"), ::testing::HasSubstr("ready\n"));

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
  ASSERT_EQ(::kill(child.pid, GetParam()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  auto waited = std::chrono::steady_clock::now() - t0;
  stop = true;
  load.join();

  std::string rest = ReadUntil(child.out, "\x01");  // to the end
  std::fclose(child.out);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_GE(waited, 950ms);
  EXPECT_LT(waited, 3s);
  EXPECT_THAT(rest, ::testing::HasSubstr("watcher termed\n"));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGTERM, SIGINT));

}  // namespace
}  // namespace paysvc::comm::test
