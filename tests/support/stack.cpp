#include "tests/support/stack.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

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

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed: " + command);
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = ::pclose(p);
  if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command + "\n" + out);
  return out;
}

std::unique_ptr<Stack> Stack::InNewDir(const std::string& verb, const std::vector<std::string>& services) {
  std::unique_ptr<Stack> s(new Stack());
  char tmpl[] = "/tmp/paysvc-test-stack.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  s->dir_ = tmpl;
  s->owned_ = true;
  s->Run(verb, services);
  return s;
}

std::unique_ptr<Stack> Stack::Start(const std::vector<std::string>& services) { return InNewDir("start", services); }

std::unique_ptr<Stack> Stack::StartCluster(const std::vector<std::string>& services) {
  return InNewDir("cluster", services);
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
    std::filesystem::remove_all(dir_);
  } catch (const std::exception&) {
    // Nothing sensible to do while tearing down; the folder stays for inspection.
  }
}

void Stack::Run(const std::string& verb, const std::vector<std::string>& services) {
  std::string cmd = ScriptPath() + " " + verb + " --dir " + Quote(dir_);
  for (const auto& s : services) cmd += " " + s;
  std::string out = RunCommand(cmd + " 2>&1");
  if (verb == "start" || verb == "cluster") env_ = ParseEnv(out);
}

void Stack::StopService(const std::string& service) {
  if (!owned_) throw std::logic_error("StopService needs a private stack");
  Run("stop", {service});
}

void Stack::StartService(const std::string& service) {
  if (!owned_) throw std::logic_error("StartService needs a private stack");
  Run("start", {service});
}

void Stack::KillService(const std::string& service) {
  if (!owned_) throw std::logic_error("KillService needs a private stack");
  Run("kill", {service});
}

std::string Stack::Get(const std::string& key) const {
  auto it = env_.find(key);
  if (it == env_.end()) throw std::runtime_error("stack has no " + key);
  return it->second;
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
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
