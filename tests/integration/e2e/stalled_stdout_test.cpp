// Standard output that nobody reads: the service's console lines go to a FIFO
// whose reader never reads, and its notifications, bus requests and probes
// keep answering; the lines beyond the buffer are dropped, counted on
// /metrics, and said to be missing once the output is read again.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/stack.hpp"

namespace paysvc::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The value of an unlabelled sample of an exposition; -1 when absent.
double Sample(const std::string& text, const std::string& name) {
  for (const auto& line : Lines(text)) {
    if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

TEST(StalledStdoutTest, RequestsKeepAnsweringWhileNobodyReadsTheOutput) {
  auto& shared = testing::Stack::Shared();
  auto stack = testing::Stack::Start({"nats"});
  const std::string dir = MakeTempDir("paysvc-e2e-stalled");
  const std::string fifo = dir + "/stdout";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ServiceConfig config{stack->NatsUrl(), testing::FreePort(), {}, {}};
  const int ops = testing::FreePort();
  config.ops_listen = "127.0.0.1:" + std::to_string(ops);
  WriteConfig(dir, config);
  auto service = testing::Process::Spawn(
      "/bin/sh", {"-c", "exec \"$0\" -conf \"$1\" > \"$2\"", PAYSVC_BUILD_DIR "/paysvc", dir + "/app.yaml", fifo},
      {{"NATS", std::nullopt},
       {"MONGO", shared.MongoUri() + "e2e_stalled?serverSelectionTimeoutMS=3000"},
       {"REDIS", shared.RedisAddr() + "#0"}},
      dir);
  // The reader that never reads; its opening lets the shell's open for writing through.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  NatsClient client(stack->NatsUrl());
  ASSERT_TRUE(WaitServing(*service, config.port, 60s, &client)) << service->Stderr();

  // Each request writes its request log line with the query: about 3 KiB of
  // console output each, 3 MiB in all, well past the pipe and the buffer.
  const std::string target = "/pay/print?pad=" + std::string(3000, 'x');
  int answered = 0;
  for (int i = 0; i < 1000; ++i) {
    try {
      if (Http(config.port, "GET", target).status == 200) ++answered;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "request " << i << ": " << e.what();
      break;
    }
  }
  EXPECT_EQ(answered, 1000);
  const auto bus_start = Clock::now();
  EXPECT_NO_THROW(client.Request("pay.point.list", R"({"project":"none"})", 5s));
  EXPECT_LT(Clock::now() - bus_start, 5s);
  EXPECT_EQ(Http(ops, "GET", "/healthz").status, 200);
  // A notification: refused (no provider credentials), but answered.
  const auto notify = Http(config.port, "POST", "/pay/single/alipay/callback", "trade_status=TRADE_SUCCESS",
                           "application/x-www-form-urlencoded");
  EXPECT_GT(notify.status, 0);
  const double dropped = Sample(Http(ops, "GET", "/metrics").body, "paysvc_console_lines_dropped_total");
  EXPECT_GT(dropped, 0);

  // Reading again: what the buffer held comes out, then the notice of the gap.
  std::string seen;
  char buf[65536];
  const auto until = Clock::now() + 20s;
  while (seen.find("lines dropped while standard output was not read") == std::string::npos && Clock::now() < until) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(reader, buf, sizeof(buf));
    if (n > 0) seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_THAT(seen, ::testing::ContainsRegex("[0-9-]+ [0-9:]+ console: [0-9]+ lines dropped while standard output "
                                             "was not read\n"));
  ::close(reader);
  service.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace paysvc::e2e
