// The unit's restart rule applied to the built service's real exit statuses:
// the settings are read from the unit file itself, so the test and the unit
// cannot disagree. A server that is late at boot ends a start with a status
// the unit restarts after, and the next start comes up once the server is
// there; a configuration that cannot work ends with one the unit never
// restarts after.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/stack.hpp"

namespace paysvc::e2e {
namespace {

// The settings of a unit file: each key's assignments in order, as systemd
// reads them (an empty assignment resets a list).
using UnitSettings = std::map<std::string, std::vector<std::string>>;

UnitSettings ReadUnit(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  UnitSettings settings;
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    settings[section + "." + line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return settings;
}

// A list setting's words after every assignment.
std::set<std::string> Words(const UnitSettings& u, const std::string& key) {
  std::set<std::string> words;
  auto it = u.find(key);
  if (it == u.end()) return words;
  for (const auto& value : it->second) {
    if (value.empty()) words.clear();
    std::istringstream in(value);
    for (std::string w; in >> w;) words.insert(w);
  }
  return words;
}

std::string Last(const UnitSettings& u, const std::string& key) {
  auto it = u.find(key);
  return it == u.end() || it->second.empty() ? std::string() : it->second.back();
}

// A time span of systemd's forms used here ("10s", "5min", "300"), in seconds.
long Seconds(const std::string& span) {
  std::size_t used = 0;
  const long n = std::stol(span, &used);
  const std::string unit = span.substr(used);
  if (unit.empty() || unit == "s") return n;
  if (unit == "min") return n * 60;
  throw std::runtime_error("unread time span " + span);
}

// What systemd does when the main process exits with status (Restart=on-failure).
struct RestartRule {
  std::string restart;
  std::set<std::string> prevent;
  std::set<std::string> success;

  bool Restarts(int status) const {
    const std::string s = std::to_string(status);
    if (status == 0 || success.contains(s)) return false;  // a clean stop
    return restart == "on-failure" && !prevent.contains(s);
  }
};

class RestartRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("paysvc-e2e-restart");
    unit_ = ReadUnit(PAYSVC_SOURCE_DIR "/packaging/paysvc.service.in");
    rule_ = RestartRule{Last(unit_, "Service.Restart"), Words(unit_, "Service.RestartPreventExitStatus"),
                        Words(unit_, "Service.SuccessExitStatus")};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  UnitSettings unit_;
  RestartRule rule_;
};

TEST_F(RestartRuleTest, RetriesGoOnAtTheUnitsRateWithoutReachingItsStartLimit) {
  ASSERT_EQ(rule_.restart, "on-failure");
  const long every = Seconds(Last(unit_, "Service.RestartSec"));
  const long interval = Seconds(Last(unit_, "Unit.StartLimitIntervalSec"));
  const long burst = std::stol(Last(unit_, "Unit.StartLimitBurst"));
  EXPECT_GE(every, 5) << "restarts faster than a server can be expected to come up";
  // Starts one RestartSec apart never make StartLimitBurst within the interval,
  // or a server away for longer would leave the service failed for good.
  EXPECT_LT(interval / every + 1, burst);
}

// Each failure's real status against the rule.
TEST_F(RestartRuleTest, UnreachableServersAreRestartedAfterAndBadConfigurationsAreNot) {
  auto& shared = testing::Stack::Shared();
  auto nats = testing::Stack::Start({"nats"});
  const std::string absent_nats = "nats://127.0.0.1:" + std::to_string(testing::FreePort());
  const std::string absent_mongo = "mongodb://127.0.0.1:" + std::to_string(testing::FreePort()) +
                                   "/comm?serverSelectionTimeoutMS=200&connectTimeoutMS=200";
  struct Case {
    std::string name;
    std::string nats_url;  // empty: no configuration file at all
    std::string mongo_uri;  // empty: no configuration service
    bool restarted;
  };
  const std::vector<Case> cases = {
      {"NATS not there", absent_nats, "", true},
      {"no configuration service", nats->NatsUrl(), "", true},
      {"MongoDB not there", nats->NatsUrl(), absent_mongo, true},
      {"MongoDB address malformed", nats->NatsUrl(), "mongodb://127.0.0.1:1/comm-without-options", false},
      {"no configuration file", "", "", false},
      {"NATS address malformed", "nats://127.0.0.1:notaport", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testing::Process> configer;
    if (!c.mongo_uri.empty()) configer = StartConfiger(c.nats_url, c.mongo_uri, shared.RedisAddr() + "#0");
    const std::string dir = dir_ + "/" + std::to_string(&c - cases.data());
    std::filesystem::create_directories(dir);
    if (!c.nats_url.empty()) WriteConfig(dir, ServiceConfig{c.nats_url, testing::FreePort(), {}, {}});
    auto p = StartPaysvc(dir);
    const auto status = p->Wait(60s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_NE(*status, 0) << p->Stdout();
    EXPECT_EQ(rule_.Restarts(*status), c.restarted) << "status " << *status << "\n" << p->Stdout() << p->Stderr();
  }
}

// A supervisor with the unit's rule (without its pause): NATS comes up after the
// first start failed, and the restart brings the service up; systemctl stop
// then ends it cleanly, with no restart.
TEST_F(RestartRuleTest, ANatsServerLateAtBootBringsTheServiceUpOnARestart) {
  auto& shared = testing::Stack::Shared();
  auto stack = testing::Stack::Start({"nats"});
  stack->StopService("nats");
  const int port = testing::FreePort();
  WriteConfig(dir_, ServiceConfig{stack->NatsUrl(), port, {}, {}});

  auto first = StartPaysvc(dir_);
  const auto failed = first->Wait(60s);
  ASSERT_TRUE(failed.has_value()) << "still running without NATS";
  ASSERT_TRUE(rule_.Restarts(*failed)) << "status " << *failed << " is not restarted after\n" << first->Stdout();

  stack->StartService("nats");
  auto configer = StartConfiger(stack->NatsUrl(), shared.MongoUri() + "e2e_restart?serverSelectionTimeoutMS=3000",
                                shared.RedisAddr() + "#0");
  auto second = StartPaysvc(dir_);
  ASSERT_TRUE(WaitServing(*second, port, 60s)) << second->Stdout() << second->Stderr();
  second->Signal(SIGTERM);
  const auto stopped = second->Wait(30s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(rule_.Restarts(*stopped)) << "status " << *stopped << " after SIGTERM is restarted after";
}

}  // namespace
}  // namespace paysvc::e2e
