#include "tests/support/stack.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace paysvc::testing {
namespace {

std::string ScriptPath() { return std::string(PAYSVC_SOURCE_DIR) + "/scripts/stack"; }

std::map<std::string, std::string> ParseEnv(const std::string& text) {
  std::map<std::string, std::string> env;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && line.rfind("PAYSVC_", 0) == 0) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::unique_ptr<Stack> Stack::Start(const std::vector<std::string>& services) {
  std::unique_ptr<Stack> s(new Stack());
  char tmpl[] = "/tmp/paysvc-test-stack.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  s->dir_ = tmpl;
  s->owned_ = true;
  s->Watch();
  s->Run("start", services);
  return s;
}

void Stack::Watch() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  std::vector<std::string> argv_text{ScriptPath(), "watch", "--dir", dir_, "--remove"};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    throw std::runtime_error(std::string("posix_spawn scripts/stack watch: ") + std::strerror(rc));
  }
  // The script returns once the detached watcher runs.
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
    ::close(fds[1]);
    throw std::runtime_error("scripts/stack watch failed");
  }
  lifeline_ = fds[1];
}

Stack& Stack::Shared() {
  static std::unique_ptr<Stack> shared = [] {
    if (const char* url = std::getenv("PAYSVC_NATS_URL"); url != nullptr && *url != '\0') {
      std::unique_ptr<Stack> s(new Stack());
      for (const char* key : {"PAYSVC_NATS_URL", "PAYSVC_NATS_PORT", "PAYSVC_NATS_MONITOR", "PAYSVC_REDIS_ADDR",
                              "PAYSVC_REDIS_PORT", "PAYSVC_MONGO_URI", "PAYSVC_MONGO_PORT", "PAYSVC_STACK_DIR"}) {
        if (const char* v = std::getenv(key)) s->env_[key] = v;
      }
      s->dir_ = s->env_["PAYSVC_STACK_DIR"];
      return s;
    }
    return Start();
  }();
  return *shared;
}

Stack::~Stack() {
  if (!owned_) return;
  try {
    RunCommand(ScriptPath() + " stop --dir " + Quote(dir_) + " >/dev/null 2>&1");
  } catch (const std::exception&) {
    // Nothing sensible to do while tearing down; the watcher tries again.
  }
  if (lifeline_ >= 0) ::close(lifeline_);
  // The watcher may be removing the folder at the same time.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Stack::Run(const std::string& verb, const std::vector<std::string>& services) {
  std::string cmd = ScriptPath() + " " + verb + " --dir " + Quote(dir_);
  for (const auto& s : services) cmd += " " + s;
  std::string out = RunCommand(cmd + " 2>&1");
  if (verb == "start") env_ = ParseEnv(out);
}

void Stack::StopService(const std::string& service) {
  if (!owned_) throw std::logic_error("StopService needs a private stack");
  Run("stop", {service});
}

void Stack::StartService(const std::string& service) {
  if (!owned_) throw std::logic_error("StartService needs a private stack");
  Run("start", {service});
}

std::string Stack::Get(const std::string& key) const {
  auto it = env_.find(key);
  if (it == env_.end()) throw std::runtime_error("stack has no " + key);
  return it->second;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace paysvc::testing
