// Standard output of the test process captured while a test runs, readable
// at any moment, so that a test can wait for a line instead of sleeping.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace paysvc::testing {

// Standard output goes through a pipe while this lives; every line is kept
// and also passed on to the real standard output. A reader thread keeps the
// pipe from filling up; a look at the text first takes in whatever is still
// in the pipe, so that a line written before the look is always seen.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    // Close-on-exec, so that servers started meanwhile do not keep the pipes open.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    // Writers block as they would on a terminal; only our end never waits.
    ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) & ~O_NONBLOCK);
    saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
    ::dup2(fds_[1], 1);
    ::close(fds_[1]);
    reader_ = std::thread([this] {
      for (;;) {
        pollfd p{fds_[0], POLLIN, 0};
        (void)::poll(&p, 1, -1);
        std::lock_guard lock(mu_);
        if (!Drain()) return;
      }
    });
  }
  ~CapturedStdout() { Stop(); }

  void Stop() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);  // closes the last write end, so the reader ends
    reader_.join();
    ::close(fds_[0]);
    ::close(saved_);
    saved_ = -1;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Lines starting with prefix.
  std::vector<std::string> LinesWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  // Everything written so far.
  std::string Text() const {
    std::fflush(stdout);
    std::lock_guard lock(mu_);
    (void)Drain();
    return text_;
  }

  // Until a line starts with prefix.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return Until([&] { return !LinesWith(prefix).empty(); }, limit);
  }
  // Until the text holds part anywhere, n times.
  bool WaitForText(const std::string& part, size_t n = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return Until(
        [&] {
          const std::string text = Text();
          size_t count = 0;
          for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
          return count >= n;
        },
        limit);
  }

 private:
  // Takes in what the pipe holds now, under mu_; false once every writer is gone.
  bool Drain() const {
    if (done_) return false;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n > 0) {
        (void)!::write(saved_, buf, static_cast<size_t>(n));
        text_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) done_ = true;
      return !done_;
    }
  }

  template <class F>
  static bool Until(F cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }

  int fds_[2]{-1, -1};
  int saved_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::string text_;
  mutable bool done_ = false;
};

}  // namespace paysvc::testing
