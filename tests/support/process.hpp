// A child process for tests: spawned with its arguments, environment changes
// and working folder, its standard output and error captured in files, waited
// for with a time-out and stopped by its pid. It is killed when the thread
// that spawned it ends, however the process ends (PR_SET_PDEATHSIG), so spawn
// from a thread that outlives the child, such as the test's own.
//
//   auto p = Process::Spawn(PAYSVC_BUILD_DIR "/paysvc", {"-conf", path}, {{"NATS", std::nullopt}});
//   ASSERT_TRUE(p->WaitForOutput("nats bus Connected", 10s));
//   p->Signal(SIGTERM);
//   EXPECT_EQ(p->Wait(10s), 1);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace paysvc::testing {

// One change of the inherited environment: a value sets the variable, none removes it.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

class Process {
 public:
  // Throws when the program cannot be started. An empty cwd keeps ours.
  static std::unique_ptr<Process> Spawn(const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<EnvChange>& env = {}, const std::string& cwd = {});

  // Kills the child (SIGKILL) when it still runs, reaps it and removes the capture files.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // The exit status, or minus the signal number when a signal ended it;
  // none when it still runs after the time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  void Signal(int sig);
  // SIGKILL and reap; the status is then that of the kill.
  void Kill();

  // Everything written so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until standard output (or error) holds text; false when the time
  // runs out or the child ends first without writing it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool on_stderr = false);

 private:
  Process() = default;

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
  std::string out_path_;
  std::string err_path_;
};

}  // namespace paysvc::testing
