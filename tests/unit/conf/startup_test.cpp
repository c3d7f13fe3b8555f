// The command line, NewAppConf and the configuration step with its overrides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "conf/options.hpp"
#include "log/logger.hpp"

namespace paysvc::conf {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::expected<Options, UsageError> Parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"paysvc"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return ParseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(OptionsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string conf, nats;
    int64_t port;
  };
  const Case cases[] = {
      {{}, "./app.yaml", "", 0},
      {{"-conf", "a.yaml"}, "a.yaml", "", 0},
      {{"--conf", "a.yaml"}, "a.yaml", "", 0},
      {{"-conf=a.yaml"}, "a.yaml", "", 0},
      {{"--conf=a.yaml", "-nats", "nats://h:1", "--port=9"}, "a.yaml", "nats://h:1", 9},
      {{"-port", "-5"}, "./app.yaml", "", -5},
      {{"-port=0x1f90"}, "./app.yaml", "", 8080},
      {{"-port", "4294975376"}, "./app.yaml", "", 4294975376},  // narrowed later, not here
      {{"-nats="}, "./app.yaml", "", 0},
      {{"-conf", "a", "-conf", "b"}, "b", "", 0},  // the last one counts
  };
  for (const auto& c : cases) {
    auto got = Parse(c.args);
    ASSERT_TRUE(got) << ::testing::PrintToString(c.args) << ": " << got.error().message;
    EXPECT_EQ(got->conf, c.conf);
    EXPECT_EQ(got->nats, c.nats);
    EXPECT_EQ(got->port, c.port);
    EXPECT_FALSE(got->check);
    EXPECT_FALSE(got->version);
  }
  auto both = Parse({"-check", "--conf=a.yaml", "--version"});
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->check);
  EXPECT_TRUE(both->version);
  EXPECT_EQ(both->conf, "a.yaml");
  EXPECT_FALSE(both->token);
  EXPECT_FALSE(both->allow_example_key);
  EXPECT_EQ(both->role, "admin");
  EXPECT_EQ(both->hours, 24);
  auto token = Parse({"-token", "-conf", "a.yaml", "-role", "viewer", "--hours=2", "-allow-example-key"});
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_TRUE(token->token);
  EXPECT_TRUE(token->allow_example_key);
  EXPECT_EQ(token->role, "viewer");
  EXPECT_EQ(token->hours, 2);
}

TEST(OptionsTest, RefusedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-co", "x"}, "flag provided but not defined: -co"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=8080x"}, "invalid value \"8080x\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-conf"}, "flag needs an argument: -conf"},
      {{"extra"}, "unexpected argument: extra"},
      {{"-check", "a.yaml"}, "unexpected argument: a.yaml"},  // a switch takes no value
      {{"-token", "-hours", "0"}, "invalid value \"0\" for flag -hours: not between 1 and 8784"},
      {{"-token", "-hours", "9999"}, "invalid value \"9999\" for flag -hours: not between 1 and 8784"},
      {{"-token", "-hours", "a day"}, "invalid value \"a day\" for flag -hours: parse error"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.args);
    ASSERT_FALSE(got) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_FALSE(got.error().help);
  }
  for (const char* help : {"-h", "-help", "--help"}) {
    auto got = Parse({help});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().help);
  }
  EXPECT_EQ(Usage("paysvc"),
            "Usage of paysvc:\n"
            "  -allow-example-key\n    \twith -check: a short or example Jwt.Key is a warning, not a failure\n"
            "  -check\n    \tcheck the configuration file and exit\n"
            "  -conf string\n    \tconf file (default \"./app.yaml\")\n"
            "  -hours int\n    \twith -token: hours until the token expires (default 24)\n"
            "  -nats string\n    \tnats url config\n"
            "  -port int\n    \thttp port monitor\n"
            "  -reconcile string\n    \treconcile the providers' statements of a date (YYYY-MM-DD) and exit\n"
            "  -role string\n    \twith -token: the token's role claim (default \"admin\")\n"
            "  -token\n    \tprint a token signed with the file's Jwt.Key and exit\n"
            "  -version\n    \tprint the version and exit\n");
}

// Each test gets its own folder for the configuration and the log file, a
// clean NATS variable, and the initial logger back at the end.
class ConfigStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("NATS")) saved_nats_ = v;
    ::unsetenv("NATS");
    std::string tmpl = (fs::temp_directory_path() / "confstep-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    log::SetLogger(log::NewInitialLogger());
    if (saved_nats_) ::setenv("NATS", saved_nats_->c_str(), 1);
    else ::unsetenv("NATS");
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& body) {
    const std::string path = dir_ + "/app.yaml";
    std::ofstream(path) << "Log: {FileName: " << dir_ << "/logs/pay.log, Level: 0, ServiceName: pay}\n" << body;
    return path;
  }

  // Runs the step with stdout captured; returns the printed lines.
  std::vector<std::string> Run(const Options& o, utils::Result<std::shared_ptr<AppConf>>& out) {
    ::testing::internal::CaptureStdout();
    out = ConfigStep(o);
    std::vector<std::string> lines;
    std::string printed = ::testing::internal::GetCapturedStdout();
    for (size_t p; (p = printed.find('\n')) != std::string::npos; printed.erase(0, p + 1)) {
      lines.push_back(printed.substr(0, p));
    }
    return lines;
  }

  std::string dir_;
  std::optional<std::string> saved_nats_;
};

TEST_F(ConfigStepTest, NatsUrlFromFileThenEnvironmentThenOption) {
  struct Case {
    const char* env;     // nullptr: unset
    const char* option;  // the -nats value
    const char* want_url;
    const char* want_env_line;
    const char* want_addr_line;
    const char* want_option_line;
  };
  const Case cases[] = {
      {nullptr, "", "nats://file:4222", "pay Env NATS=> ", "pay NATS ADDR =>  nats://file:4222", " 0"},
      {"", "", "nats://file:4222", "pay Env NATS=> ", "pay NATS ADDR =>  nats://file:4222", " 0"},
      {"nats://env:4222", "", "nats://env:4222", "pay Env NATS=> nats://env:4222",
       "pay NATS ADDR =>  nats://env:4222", " 0"},
      {"nats://env:4222", "nats://opt:4222", "nats://opt:4222", "pay Env NATS=> nats://env:4222",
       "pay NATS ADDR =>  nats://env:4222", "nats://opt:4222 0"},
      // Passwords never reach the console.
      {"nats://u:envpw@env:4222", "nats://u:optpw@opt:4222", "nats://u:optpw@opt:4222",
       "pay Env NATS=> nats://u:***@env:4222", "pay NATS ADDR =>  nats://u:***@env:4222",
       "nats://u:***@opt:4222 0"},
  };
  const std::string path = Write("Nats: {Url: \"nats://file:4222\"}\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " / " + c.option);
    if (c.env) ::setenv("NATS", c.env, 1);
    else ::unsetenv("NATS");
    Options o;
    o.conf = path;
    o.nats = c.option;
    utils::Result<std::shared_ptr<AppConf>> got = utils::Fail("not run");
    const auto lines = Run(o, got);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ((*got)->Nats.Url, c.want_url);
    EXPECT_THAT(lines, ::testing::ElementsAre(c.want_env_line, c.want_addr_line, c.want_option_line));
  }
}

TEST_F(ConfigStepTest, PortOptionOnlyWhenPositiveNarrowedTo32Bits) {
  struct Case {
    int64_t option;
    int32_t want;
  };
  const Case cases[] = {{0, 7000}, {-5, 7000}, {9090, 9090}, {(int64_t{1} << 32) + 8080, 8080}};
  const std::string path = Write("Port: 7000\n");
  for (const auto& c : cases) {
    Options o;
    o.conf = path;
    o.port = c.option;
    utils::Result<std::shared_ptr<AppConf>> got = utils::Fail("not run");
    const auto lines = Run(o, got);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ((*got)->Port, c.want) << c.option;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), " " + std::to_string(c.option));  // the option as given
  }
}

TEST_F(ConfigStepTest, LoadingSwitchesToTheConfiguredLogger) {
  Options o;
  o.conf = Write("");
  utils::Result<std::shared_ptr<AppConf>> got = utils::Fail("not run");
  Run(o, got);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(log::CurrentLogger()->Options().field_key, "service_name");
  log::Info("after");
  std::ifstream in(dir_ + "/logs/pay.log");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_THAT(line, HasSubstr(R"("message":"[after]","service_name":"pay")"));
}

TEST_F(ConfigStepTest, FailedLoadStillPrintsTheOptionLineAndKeepsTheInitialLogger) {
  Options o;
  o.conf = dir_ + "/missing.yaml";
  o.nats = "nats://x:1";
  o.port = 5;
  ::testing::internal::CaptureStdout();
  auto got = ConfigStep(o);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "open " + o.conf + ": no such file or directory");
  // The log line of the failed open (initial logger), then the option line.
  const auto nl = printed.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_THAT(printed.substr(0, nl), HasSubstr("can not open file:" + o.conf));
  EXPECT_THAT(printed.substr(0, nl), HasSubstr(R"("service":"corvel")"));
  EXPECT_EQ(printed.substr(nl + 1), "nats://x:1 5\n");
  EXPECT_EQ(log::CurrentLogger()->Options().field_key, "service");
}

}  // namespace
}  // namespace paysvc::conf
