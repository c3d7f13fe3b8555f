// Start-up failures of the built service against real servers: what it
// prints and the status it ends with when NATS, the configuration service or
// MongoDB is missing (3), the JWT key is empty, a port is taken or the log
// cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/stack.hpp"
#include "utils/json.hpp"

namespace paysvc::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("paysvc-e2e-start"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// The JSON log lines of the output with that message prefix.
std::vector<std::string> LogMessages(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : Lines(out)) {
    if (!line.starts_with("{")) continue;
    auto v = utils::ParseJson(line);
    if (!v || !v->is_object() || !v->as_object().contains("message")) continue;
    std::string m(v->as_object().at("message").as_string());
    if (m.starts_with(prefix)) found.push_back(m);
  }
  return found;
}

TEST_F(StartTest, UnreachableNatsIsAStartFailureWithStatusThree) {
  const std::string url = "nats://127.0.0.1:" + std::to_string(testing::FreePort());
  WriteConfig(dir_, ServiceConfig{url, testing::FreePort(), {}, {}});
  auto p = StartPaysvc(dir_);
  const auto status = p->Wait(60s);
  ASSERT_TRUE(status.has_value()) << "still running without NATS";
  EXPECT_EQ(*status, 3);  // restarted by the unit: the server may come up later

  const std::string out = p->Stdout();
  // The configuration's lines and the option line come before the bus tries.
  const auto option_at = out.find("\n 0\n");
  const auto conning_at = out.find("conning to nats ====>  " + url + "\n");
  ASSERT_NE(option_at, std::string::npos) << out;
  ASSERT_NE(conning_at, std::string::npos) << out;
  EXPECT_LT(out.find("pay NATS ADDR =>  " + url + "\n"), option_at) << out;
  EXPECT_LT(option_at, conning_at) << out;
  const auto failed_at = out.find("conn to nats failed ====> ");
  ASSERT_NE(failed_at, std::string::npos) << out;
  EXPECT_LT(conning_at, failed_at);
  EXPECT_THAT(out.substr(failed_at), HasSubstr(url));
  const auto fails = LogMessages(out, "the corvel service start fail ");
  ASSERT_EQ(fails.size(), 1u) << out;
  EXPECT_THAT(fails[0], HasSubstr("NatsBus"));
  // The connection failure comes first; nothing asks the configuration service.
  EXPECT_LT(failed_at, out.find("the corvel service start fail"));
  EXPECT_THAT(out, Not(HasSubstr("config mongodns")));
  EXPECT_FALSE(p->Stderr().empty());
}

TEST_F(StartTest, MissingConfigurationServiceEndsWithStatusThreeWithoutTheStartFailLine) {
  auto stack = testing::Stack::Start({"nats"});
  WriteConfig(dir_, ServiceConfig{stack->NatsUrl(), testing::FreePort(), {}, {}});
  auto p = StartPaysvc(dir_);
  const auto status = p->Wait(60s);
  ASSERT_TRUE(status.has_value()) << "still running without a configuration service";
  EXPECT_EQ(*status, 3);  // restarted by the unit: the server may come up later

  const std::string out = p->Stdout();
  EXPECT_THAT(out, HasSubstr("nats bus Connected"));
  EXPECT_TRUE(LogMessages(out, "the corvel service start fail").empty()) << out;
  EXPECT_THAT(out, Not(HasSubstr("config mongodns")));
  EXPECT_FALSE(p->Stderr().empty());
}

TEST_F(StartTest, UnreachableMongoEndsWithStatusThreeWithoutTheStartFailLine) {
  auto stack = testing::Stack::Start({"nats"});
  const std::string mongo = "mongodb://admin:Secr3t@127.0.0.1:" + std::to_string(testing::FreePort()) +
                            "/comm?serverSelectionTimeoutMS=200&connectTimeoutMS=200";
  auto configer = StartConfiger(stack->NatsUrl(), mongo, "127.0.0.1:1#0");
  WriteConfig(dir_, ServiceConfig{stack->NatsUrl(), testing::FreePort(), {}, {}});
  auto p = StartPaysvc(dir_);
  const auto status = p->Wait(60s);
  ASSERT_TRUE(status.has_value()) << "still running without MongoDB";
  EXPECT_EQ(*status, 3);  // restarted by the unit: the server may come up later

  const std::string out = p->Stdout();
  EXPECT_THAT(out, HasSubstr("mongo-format database =>  comm\n"));
  EXPECT_TRUE(LogMessages(out, "the corvel service start fail").empty()) << out;
  EXPECT_THAT(out, Not(HasSubstr("config rediscnf")));
  // The process ends with the bus still up: no disconnect lines.
  EXPECT_THAT(out, Not(HasSubstr("Got disconnected")));
  EXPECT_THAT(p->Stderr(), HasSubstr("ping: "));
  EXPECT_THAT(out + p->Stderr(), Not(HasSubstr("Secr3t")));
}

TEST_F(StartTest, EmptyJwtKeyEndsWithStatusOneAndItsReason) {
  auto& shared = testing::Stack::Shared();
  auto stack = testing::Stack::Start({"nats"});
  auto configer = StartConfiger(stack->NatsUrl(), shared.MongoUri() + "e2e_start?serverSelectionTimeoutMS=3000",
                                shared.RedisAddr() + "#0");
  ServiceConfig config{stack->NatsUrl(), testing::FreePort(), {}, {}};
  config.jwt_key = "";
  WriteConfig(dir_, config);
  auto p = StartPaysvc(dir_);
  const auto status = p->Wait(60s);
  ASSERT_TRUE(status.has_value()) << "still running without a JWT key";
  EXPECT_EQ(*status, 1);

  EXPECT_THAT(p->Stdout(), HasSubstr("redis-format addr => "));
  EXPECT_TRUE(LogMessages(p->Stdout(), "the corvel service start fail").empty()) << p->Stdout();
  EXPECT_THAT(p->Stderr(), ::testing::MatchesRegex(
                               "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} JWT Error:secret key is required\n"));
}

TEST_F(StartTest, MongoAndRedisVariablesNeedNoConfigurationService) {
  auto& shared = testing::Stack::Shared();
  auto stack = testing::Stack::Start({"nats"});
  ServiceConfig config{stack->NatsUrl(), testing::FreePort(), {}, {}};
  WriteConfig(dir_, config);
  const std::string mongo = shared.MongoUri() + "e2e_start_env?serverSelectionTimeoutMS=3000";
  auto p = StartPaysvc(dir_, {}, {{"MONGO", mongo}, {"REDIS", shared.RedisAddr() + "#0"}});
  NatsClient client(stack->NatsUrl());
  ASSERT_TRUE(WaitServing(*p, config.port, 60s, &client)) << p->Stdout() << p->Stderr();
  const std::string out = p->Stdout();
  EXPECT_THAT(out, HasSubstr("env mongodns =>  " + mongo + "\n"));
  EXPECT_THAT(out, HasSubstr("mongo-format database =>  e2e_start_env\n"));
  EXPECT_THAT(out, HasSubstr("env rediscnf =>  " + shared.RedisAddr() + "#0\n"));
  const auto list = client.RequestResult("pay.point.list", R"({"project":"none"})");
  EXPECT_TRUE(list.is_null()) << boost::json::serialize(list);
}

// A port held by a listener on every IPv4 interface, as another program would.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A failure once the stores are set up: a listener that cannot listen, a log
// that cannot be written. Each used to end the process with status 0, or to
// run without a log, without a word.
TEST_F(StartTest, ATakenPortOrAnUnwritableLogEndsWithStatusTwoAndItsReason) {
  auto& shared = testing::Stack::Shared();
  auto stack = testing::Stack::Start({"nats"});
  auto configer = StartConfiger(stack->NatsUrl(), shared.MongoUri() + "e2e_start?serverSelectionTimeoutMS=3000",
                                shared.RedisAddr() + "#0");
  HeldPort held;
  const std::string taken = std::to_string(held.Port());
  // A folder nobody but root may write, and a file where a folder belongs.
  const std::string locked = dir_ + "/locked";
  std::filesystem::create_directory(locked);
  ::chmod(dir_.c_str(), 0755);
  ::chmod(locked.c_str(), 0555);
  std::ofstream(dir_ + "/file") << "x";
  const std::string logs = dir_ + "/logs";  // where anyone may write
  std::filesystem::create_directory(logs);
  ::chmod(logs.c_str(), 0777);
  // As root every mode allows: the service then runs as nobody, as the unit runs it as its own user.
  const bool as_nobody = ::geteuid() == 0;

  struct Case {
    const char* name;
    int port;             // 0: a free one
    std::string ops_listen;
    std::string log_file;
    std::string stderr_line;  // the whole line on standard error
    bool start_fail_line;     // also logged as "the corvel service start fail ..."
  };
  const std::vector<Case> cases = {
      {"the HTTP port is taken", held.Port(), "", "",
       "cannot listen on Port " + taken + ": listen tcp :" + taken + ": Address already in use", true},
      {"the Ops.Listen port is taken", 0, "127.0.0.1:" + taken, "",
       "cannot listen on Ops.Listen 127.0.0.1:" + taken + ": listen tcp 127.0.0.1:" + taken + ": Address already in use",
       true},
      {"a log in a folder the user cannot write", 0, "", locked + "/paysvc.log",
       "cannot write the log file (Log.FileName): open " + locked + "/paysvc.log: permission denied", false},
      {"a log whose folder is a file", 0, "", dir_ + "/file/paysvc.log",
       "cannot write the log file (Log.FileName): mkdir " + dir_ + "/file: not a directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig config{stack->NatsUrl(), c.port ? c.port : testing::FreePort(), {}, {}};
    config.ops_listen = c.ops_listen;
    config.log_file = c.log_file.empty() ? logs + "/paysvc.log" : c.log_file;
    WriteConfig(dir_, config);
    ::chmod((dir_ + "/app.yaml").c_str(), 0644);
    std::unique_ptr<testing::Process> p;
    if (as_nobody) {
      p = testing::Process::Spawn("/usr/bin/setpriv",
                                  {"--reuid=65534", "--regid=65534", "--clear-groups", PAYSVC_BUILD_DIR "/paysvc",
                                   "-conf", dir_ + "/app.yaml"},
                                  {{"NATS", std::nullopt}, {"MONGO", std::nullopt}, {"REDIS", std::nullopt}}, dir_);
    } else {
      p = StartPaysvc(dir_);
    }
    const auto status = p->Wait(60s);
    EXPECT_EQ(status, std::optional<int>(2)) << p->Stdout() << p->Stderr();
    EXPECT_EQ(p->Stderr(), c.stderr_line + "\n") << p->Stdout();
    const auto fails = LogMessages(p->Stdout(), "the corvel service start fail ");
    if (c.start_fail_line) {
      EXPECT_EQ(fails, std::vector<std::string>{"the corvel service start fail " + c.stderr_line}) << p->Stdout();
    } else {
      EXPECT_TRUE(fails.empty()) << p->Stdout();
    }
    // The bus loop never ran: no service was subscribed, nothing was served.
    EXPECT_THAT(p->Stdout(), Not(HasSubstr("初始化支付客户端")));
  }
}

}  // namespace
}  // namespace paysvc::e2e
