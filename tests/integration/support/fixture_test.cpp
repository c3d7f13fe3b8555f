// The servers and children that the test support starts end with the process
// that started them, also when it is killed outright.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/stack.hpp"

namespace paysvc::testing {
namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gone, or a zombie waiting for a reaper: either way it serves nothing.
bool Alive(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::string Field(const std::string& out, const std::string& name) {
  const auto at = out.find(name + " ");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 1;
  return out.substr(start, out.find('\n', start) - start);
}

TEST(FixtureTest, ServersAndChildrenEndWithAKilledHolder) {
  auto holder = Process::Spawn(PAYSVC_STACK_HOLDER, {});
  ASSERT_TRUE(holder->WaitForOutput("ready\n", 60s)) << holder->Stdout() << holder->Stderr();
  const std::string out = holder->Stdout();
  const std::string dir = Field(out, "dir");
  ASSERT_FALSE(dir.empty()) << out;

  struct Watched {
    std::string what;
    pid_t pid;
  };
  std::vector<Watched> watched{{"child", static_cast<pid_t>(std::stoi(Field(out, "child")))}};
  for (const char* server : {"nats", "redis", "mongo"}) {
    const std::string pid = Slurp(dir + "/" + server + ".pid");
    ASSERT_FALSE(pid.empty()) << server;
    watched.push_back({server, static_cast<pid_t>(std::stoi(pid))});
  }
  for (const auto& w : watched) ASSERT_TRUE(Alive(w.pid)) << w.what;

  holder->Kill();
  ASSERT_EQ(holder->Wait(0ms), -SIGKILL);

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto settled = [&] {
    for (const auto& w : watched) {
      if (Alive(w.pid)) return false;
    }
    return !std::filesystem::exists(dir);
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  for (const auto& w : watched) EXPECT_FALSE(Alive(w.pid)) << w.what << " " << w.pid;
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

}  // namespace
}  // namespace paysvc::testing
