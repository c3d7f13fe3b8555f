#include "tests/support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace paysvc::testing {

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Decode(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return -WTERMSIG(ws);
  return -1000;
}

}  // namespace

std::unique_ptr<Process> Process::Spawn(const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<EnvChange>& env, const std::string& cwd) {
  std::unique_ptr<Process> p(new Process());
  std::string tmpl = (fs::temp_directory_path() / "paysvc-proc-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  p->dir_ = tmpl;
  p->out_path_ = p->dir_ + "/stdout";
  p->err_path_ = p->dir_ + "/stderr";

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const auto name = kv.substr(0, kv.find('='));
    bool changed = false;
    for (const auto& [k, v] : env) changed = changed || k == name;
    if (!changed) env_text.emplace_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (v) env_text.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Everything the child needs is made before the fork: between fork and exec
  // a threaded parent's child may only make system calls.
  const int out_fd = ::open(p->out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(p->err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int status_pipe[2] = {-1, -1};
  if (out_fd < 0 || err_fd < 0 || null_fd < 0 || ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {out_fd, err_fd, null_fd}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error(std::string("spawn set-up: ") + std::strerror(e));
  }
  const pid_t parent = ::getpid();
  const char* cwd_c = cwd.empty() ? nullptr : cwd.c_str();
  p->pid_ = ::fork();
  if (p->pid_ == 0) {
    // The child dies with the thread that started it, however that ends.
    auto fail = [&](int e) {
      (void)!::write(status_pipe[1], &e, sizeof e);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the call
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(errno);
    if (cwd_c != nullptr && ::chdir(cwd_c) != 0) fail(errno);
    // A clean signal state: the child's own handling of SIGINT and SIGTERM is under test.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  const int fork_errno = errno;
  for (int fd : {out_fd, err_fd, null_fd, status_pipe[1]}) ::close(fd);
  if (p->pid_ < 0) {
    ::close(status_pipe[0]);
    p->pid_ = -1;
    throw std::runtime_error(std::string("fork: ") + std::strerror(fork_errno));
  }
  // The status pipe closes at a successful exec; an errno on it is a failure.
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(status_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(status_pipe[0]);
  if (n > 0) {
    int ws = 0;
    while (::waitpid(p->pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    p->pid_ = -1;
    throw std::runtime_error("spawn " + program + ": " + std::strerror(child_errno));
  }
  return p;
}

Process::~Process() {
  if (pid_ > 0 && !status_) Kill();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int ws = 0;
    const pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      status_ = Decode(ws);
      break;
    }
    if (r < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool Process::Running() { return !Wait(std::chrono::milliseconds(0)); }

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void Process::Kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int ws = 0;
  while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
  }
  status_ = Decode(ws);
}

std::string Process::Stdout() const { return ReadAll(out_path_); }
std::string Process::Stderr() const { return ReadAll(err_path_); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool on_stderr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if ((on_stderr ? Stderr() : Stdout()).find(text) != std::string::npos) return true;
    // One last look after it ended: its final lines may have come with the exit.
    if (!Running()) return (on_stderr ? Stderr() : Stdout()).find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace paysvc::testing
