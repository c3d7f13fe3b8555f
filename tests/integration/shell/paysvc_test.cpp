// The built executable's start-up failures: what it prints, where, in which
// order, and its exit status.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/jwt.hpp"
#include "utils/json.hpp"
#include "version/version.hpp"

extern char** environ;

namespace paysvc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;  // exit status, or -1 when killed
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the service with args; the environment is ours without NATS. Given a
// prefix ("setpriv", its options), that program runs the service.
Outcome RunPaysvc(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
  const std::string exe = prefix.empty() ? PAYSVC_BUILD_DIR "/paysvc" : prefix[0];
  std::string tmpl = (fs::temp_directory_path() / "paysvc-run-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string out_path = dir + "/out", err_path = dir + "/err";

  std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
  for (size_t k = 1; k < prefix.size(); ++k) argv.push_back(const_cast<char*>(prefix[k].c_str()));
  if (!prefix.empty()) argv.push_back(const_cast<char*>(PAYSVC_BUILD_DIR "/paysvc"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("NATS=")) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn " + exe + ": " + std::strerror(rc));

  // Start-up failures end at once; a hung process fails the test instead of the suite.
  Outcome o;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int ws = 0;
  while (::waitpid(pid, &ws, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
  o.out = ReadFile(out_path);
  o.err = ReadFile(err_path);
  fs::remove_all(dir);
  return o;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST(PaysvcStartTest, MissingConfigurationFile) {
  const auto o = RunPaysvc({"-conf", "/nonexistent"});
  EXPECT_EQ(o.status, 2);

  const auto lines = Lines(o.out);
  ASSERT_EQ(lines.size(), 3u) << o.out;
  // 1: the failed open, through the initial logger.
  const auto open_line = utils::ParseJson(lines[0]).value().as_object();
  EXPECT_EQ(open_line.at("level").as_string(), "error");
  EXPECT_EQ(open_line.at("message").as_string(), "can not open file:/nonexistent");
  EXPECT_EQ(open_line.at("service").as_string(), "corvel");
  EXPECT_TRUE(open_line.contains("caller"));
  EXPECT_TRUE(open_line.contains("stacktrace"));
  // 2: the option line: no -nats, no -port.
  EXPECT_EQ(lines[1], " 0");
  // 3: the start failure with the detailed error.
  const auto fail_line = utils::ParseJson(lines[2]).value().as_object();
  EXPECT_EQ(fail_line.at("level").as_string(), "error");
  const std::string message(fail_line.at("message").as_string());
  EXPECT_THAT(message, StartsWith("the corvel service start fail "));
  EXPECT_THAT(message, HasSubstr("AppConf"));
  EXPECT_THAT(message, HasSubstr("open /nonexistent: no such file or directory"));

  EXPECT_THAT(o.err, HasSubstr("open /nonexistent: no such file or directory"));
}

// A file that opens but does not load: no "can not open file" line, the
// option line, then the start failure naming the cause.
TEST(PaysvcStartTest, UnloadableConfigurationFile) {
  struct Case {
    const char* yaml;
    const char* cause;
  };
  const Case cases[] = {
      {"Port: [8080\n", "yaml-cpp"},
      {"Port: eighty\n", "'Port' cannot parse \"eighty\" as a 32-bit integer"},
      {"Single: [{AliPay: [1, 2]}]\n", "'Single[0].AliPay' expected a mapping, got a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string path =
        (fs::temp_directory_path() / ("paysvc-bad-" + std::to_string(::getpid()) + ".yaml")).string();
    std::ofstream(path) << c.yaml;
    const auto o = RunPaysvc({"--conf=" + path, "-port", "9"});
    fs::remove(path);
    EXPECT_EQ(o.status, 2);
    const auto lines = Lines(o.out);
    ASSERT_EQ(lines.size(), 2u) << o.out;
    EXPECT_EQ(lines[0], " 9");
    const auto fail_line = utils::ParseJson(lines[1]).value().as_object();
    const std::string message(fail_line.at("message").as_string());
    EXPECT_THAT(message, StartsWith("the corvel service start fail "));
    EXPECT_THAT(message, HasSubstr(c.cause));
    EXPECT_THAT(o.err, HasSubstr(c.cause));
  }
}

TEST(PaysvcStartTest, BadCommandLineGivesUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-unknown"}, "flag provided but not defined: -unknown"},
      {{"--port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "12ab"}, "invalid value \"12ab\" for flag -port: parse error"},
  };
  for (const auto& c : cases) {
    const auto o = RunPaysvc(c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_THAT(o.err, StartsWith(std::string(c.message) + "\nUsage of "));
    EXPECT_THAT(o.err, HasSubstr("-conf string"));
    EXPECT_EQ(o.out, "");  // nothing was loaded or printed
  }
}

// -version and -check answer and end without loading anything else: no
// option line, no log line, no connection (the NATS address is unreachable).
TEST(PaysvcStartTest, VersionAndCheckEndAtOnce) {
  const auto v = RunPaysvc({"-version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "paysvc " + std::string(version::Version()) + " commit " + std::string(version::GitCommit()) + "\n");
  EXPECT_EQ(v.err, "");
  EXPECT_THAT(std::string(version::GitCommit()), ::testing::MatchesRegex("[0-9a-f]{40}|unknown"));

  const std::string path = (fs::temp_directory_path() / ("paysvc-check-" + std::to_string(::getpid()) + ".yaml")).string();
  std::ofstream(path) << "Jwt: {Key: \"check-key-of-32-bytes-0123456789ab\"}\nNats: {Url: \"nats://127.0.0.1:1\"}\n";
  const auto good = RunPaysvc({"-check", "-conf", path});
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_THAT(good.out, StartsWith("configuration: " + path + "\n"));
  EXPECT_THAT(good.out, HasSubstr("\nthe service would start\n"));
  std::ofstream(path) << "Port: 8080\n";
  const auto bad = RunPaysvc({"-conf", path, "--check"});
  fs::remove(path);
  EXPECT_EQ(bad.status, 2) << bad.out;
  EXPECT_THAT(bad.out, HasSubstr("error: Jwt.Key is empty"));
  EXPECT_EQ(bad.err, "");
}

// -token: one line, a token the service's own checker takes, and nothing else.
TEST(PaysvcStartTest, TokenPrintsOnlyATokenSignedWithTheKey) {
  const std::string key = "token-key-of-32-bytes-0123456789";
  const std::string path = (fs::temp_directory_path() / ("paysvc-token-" + std::to_string(::getpid()) + ".yaml")).string();
  std::ofstream(path) << "Jwt: {Key: \"" << key << "\"}\nLog: {FileName: /nonexistent/dir/x.log, Level: -1}\n";
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto o = RunPaysvc({"-token", "-conf", path, "-role", "viewer", "-hours", "2"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  ASSERT_THAT(o.out, ::testing::MatchesRegex("[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\n"));
  auto claims = api::ParseHs256Token(o.out.substr(0, o.out.size() - 1), key, now);
  ASSERT_TRUE(claims.has_value()) << claims.error().text;
  EXPECT_EQ(claims->at("role").as_string(), "viewer");
  EXPECT_EQ(claims->at("id").as_string(), "dev");
  EXPECT_EQ(claims->at("phone").as_string(), "");
  EXPECT_EQ(claims->at("parent").as_string(), "");
  EXPECT_EQ(claims->at("state").to_number<int64_t>(), 1);
  EXPECT_NEAR(static_cast<double>(claims->at("exp").to_number<int64_t>()), static_cast<double>(now + 2 * 3600), 60);
  EXPECT_FALSE(api::ParseHs256Token(o.out.substr(0, o.out.size() - 1), "another-key", now).has_value());

  std::ofstream(path) << "Port: 8080\n";
  const auto keyless = RunPaysvc({"-token", "-conf", path});
  fs::remove(path);
  EXPECT_EQ(keyless.status, 2);
  EXPECT_EQ(keyless.out, "");
  EXPECT_EQ(keyless.err, "JWT Error:secret key is required\n");
}

// -check has the rights of the user that runs it: as the service's user it
// finds what that user may not write, and says whose rights it used.
TEST(PaysvcStartTest, CheckSaysWhichUserItCheckedAs) {
  std::string tmpl = (fs::temp_directory_path() / "paysvc-check-user-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string locked = dir + "/locked";  // like /usr/share/paysvc: root's, read-only for the service
  fs::create_directory(locked);
  ::chmod(dir.c_str(), 0755);
  ::chmod(locked.c_str(), 0555);
  const std::string path = dir + "/app.yaml";
  std::ofstream(path) << "Jwt: {Key: \"check-key-of-32-bytes-0123456789ab\"}\nLog: {FileName: " << locked
                      << "/logs/paysvc.log}\n";
  ::chmod(path.c_str(), 0644);
  // As root every mode allows: the check then runs as nobody, as an operator runs it as the service's user.
  const bool root = ::geteuid() == 0;
  const auto o = RunPaysvc({"-check", "-conf", path},
                           root ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}
                                : std::vector<std::string>{});
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  if (root) {
    EXPECT_THAT(o.out, HasSubstr("\nchecked as: nobody (uid 65534), group 65534\n"));
  }
  EXPECT_THAT(o.out, HasSubstr("\nlog: " + locked + "/logs/paysvc.log\nerror: Log.FileName: mkdir " + locked +
                               "/logs: permission denied: the service would stop at start-up\n"));
  EXPECT_THAT(o.out, HasSubstr("\nthe service would not start\n"));
  if (root) {
    // Root may write there: the same file passes, which is why the user matters.
    const auto as_root = RunPaysvc({"-check", "-conf", path});
    EXPECT_EQ(as_root.status, 0) << as_root.out;
    EXPECT_THAT(as_root.out, HasSubstr("\nchecked as: root (uid 0), group 0\n"));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace paysvc
