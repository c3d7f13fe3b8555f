#include "comm/signal_task.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <cstring>
#include <thread>

#include "utils/thread_name.hpp"
namespace paysvc::comm {
namespace {

// Leaked on purpose: the waiting thread lives until the process ends and must
// never meet a destroyed registry during static destruction.
struct SignalState {
  std::mutex m;
  std::map<uint64_t, std::stop_source> terms;
  uint64_t next_id = 1;
  std::function<void()> end;
};

SignalState& State() {
  static SignalState* state = new SignalState();
  return *state;
}

int g_pipe_w = -1;

// Async-signal-safe: one byte into the pipe wakes the waiting thread. A full
// pipe means a wake-up is already pending.
void OnTermSignal(int) {
  const int saved = errno;
  const char b = 1;
  ssize_t n = ::write(g_pipe_w, &b, 1);
  (void)n;
  errno = saved;
}

// Cancels every context, then runs the program's action.
void Terminate() {
  std::function<void()> end;
  {
    std::lock_guard lk(State().m);
    for (auto& [id, term] : State().terms) term.request_stop();
    end = State().end;
  }
  if (end) end();
}

void WaitForSignal(int fd) {
  utils::NameThread("signal");
  char b = 0;
  for (;;) {
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) {
      Terminate();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is ours alone; losing it leaves no later signal a way in, so
    // the program ends as it would on one.
    std::perror("signal pipe");
    Terminate();
    return;
  }
}

void Install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_pipe_w = fds[1];
  std::thread(WaitForSignal, fds[0]).detach();
  struct sigaction sa{};
  sa.sa_handler = OnTermSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
    throw std::runtime_error(std::string("sigaction: ") + std::strerror(errno));
  }
}

}  // namespace

void OnTermSignals(std::function<void()> end) {
  std::lock_guard lk(State().m);
  State().end = std::move(end);
}

uint64_t WatchTermSignals(std::stop_source term) {
  static std::once_flag once;
  std::call_once(once, Install);
  std::lock_guard lk(State().m);
  const uint64_t id = State().next_id++;
  State().terms.emplace(id, std::move(term));
  return id;
}

void UnwatchTermSignals(uint64_t id) {
  std::lock_guard lk(State().m);
  State().terms.erase(id);
}

}  // namespace paysvc::comm
