// The buffered console: every line whole and in its writer's order under
// concurrent writers and concurrent HTTP requests, and nothing lost on any way
// out of the process. Buffering is process-wide and stays on, so these cases
// have a binary of their own; the exit cases run first, in children forked
// before this process turns buffering on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "api/console.hpp"
#include "api/router.hpp"
#include "conf/app_conf.hpp"
#include "tests/integration/api/http_client.hpp"
#include "tests/support/stack.hpp"
#include "utils/printer.hpp"

namespace paysvc::api::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Standard output into a file for the object's lifetime.
class StdoutToFile {
 public:
  StdoutToFile() : path_(fs::temp_directory_path() / paysvc::testing::UniqueName("console")) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToFile() {
    Restore();
    fs::remove(path_);
  }
  // Everything written so far, once the console has handed it over.
  std::string Take() {
    utils::FlushConsole();
    Restore();
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path path_;
  int saved_ = -1;
};

constexpr int kExitLines = 3000;

// The child: buffered lines, then the way out.
[[noreturn]] void BufferThenLeave(int out_fd, const std::string& how) {
  ::dup2(out_fd, 1);
  utils::BufferConsole();
  for (int i = 0; i < kExitLines; ++i) utils::Println("line", i);
  if (how == "exit") std::exit(0);
  if (how == "quick_exit") std::quick_exit(0);
  if (how == "abort") std::abort();
  if (how == "terminate") std::terminate();
  ::raise(SIGSEGV);
  ::_exit(3);
}

TEST(ConsoleExit, BufferedLinesAreWrittenOnEveryWayOut) {
  for (const std::string how : {"exit", "quick_exit", "abort", "terminate", "segv"}) {
    SCOPED_TRACE(how);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      BufferThenLeave(fds[1], how);
    }
    ::close(fds[1]);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (how.ends_with("exit")) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      // A signal, or the sanitizer's own report and exit.
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Other output (a runtime's report) may come after the lines, never among them.
    auto lines = SplitLines(out);
    ASSERT_GE(lines.size(), static_cast<size_t>(kExitLines));
    for (int i = 0; i < kExitLines; ++i) {
      ASSERT_EQ(lines[static_cast<size_t>(i)], "line " + std::to_string(i));
    }
  }
}

TEST(ConsoleOrder, LinesOfConcurrentWritersStayWholeAndInOrder) {
  StdoutToFile out;
  utils::BufferConsole();
  constexpr int kWriters = 12, kLines = 400;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kLines; ++i) {
        // Now and then a line far larger than a pipe's buffer, and a line on
        // standard error, which first waits for what standard output holds.
        const size_t len = i % 97 == 0 ? 200000 : static_cast<size_t>((w * 31 + i * 7) % 300);
        utils::Println("w" + std::to_string(w), i, len, std::string(len, static_cast<char>('a' + w)));
        if (i % 101 == 0) (void)utils::WriteAll(2, "");
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto lines = SplitLines(out.Take());

  std::map<int, int> next;
  int counted = 0;
  for (const auto& l : lines) {
    if (!l.starts_with("w")) continue;
    std::istringstream in(l);
    std::string tag, payload;
    int i = -1;
    size_t len = 0;
    in >> tag >> i >> len;
    std::getline(in, payload);
    const int w = std::stoi(tag.substr(1));
    ASSERT_EQ(i, next[w]) << "writer " << w << " out of order";
    ASSERT_EQ(payload, " " + std::string(len, static_cast<char>('a' + w))) << "a torn line of writer " << w;
    ++next[w];
    ++counted;
  }
  EXPECT_EQ(counted, kWriters * kLines);
}

TEST(ConsoleOrder, EachRequestsLinesAreWholeAndInOrder) {
  utils::BufferConsole();
  auto conf = std::make_shared<conf::AppConf>();
  conf->Jwt.Key = "0123456789ab";
  conf->SessionKey = "session-key!";
  auto deps = std::make_shared<pay::Deps>();
  deps->Conf = conf;
  auto svc = NewHttpService(deps).value();
  ApiRouter r = svc->NewApiRouter("/t");
  r.Group().Use(Logger());
  auto echo = [](Context& c, ApiSession&) -> HandlerReply { return RawJson::String(c.Param("n")); };
  // One route on the I/O threads, one on the workers: both print the same way.
  r.GET("/fast/:n", echo);
  r.GET("/slow/:n", echo);
  svc->Engine->SetNonBlocking("GET", "/t/fast/:n");
  svc->Options.io_threads = 3;

  StdoutToFile out;
  Service* s = svc.get();
  std::thread server([s] { s->RunAt("127.0.0.1:0"); });
  const int port = s->WaitListening(std::chrono::seconds(10));
  ASSERT_GT(port, 0);
  constexpr int kClients = 8, kRequests = 60;
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([k, port] {
      Client c(port);
      for (int i = 0; i < kRequests; ++i) {
        const std::string path = std::string(i % 2 == 0 ? "/t/fast/" : "/t/slow/") + std::to_string(k * kRequests + i);
        EXPECT_EQ(c.Send(bhttp::verb::get, path).status, 200);
      }
    });
  }
  for (auto& t : clients) t.join();
  svc->Shutdown();
  server.join();
  const auto lines = SplitLines(out.Take());

  const std::regex logger(R"( *127\.0\.0\.1=> (/t/(fast|slow)/\d+))");
  const std::regex request(
      R"re(\[HTTP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| +\S+ \| +127\.0\.0\.1 \| GET +"(/t/(fast|slow)/\d+)")re");
  std::map<std::string, size_t> logged, requested;
  for (size_t at = 0; at < lines.size(); ++at) {
    const std::string& l = lines[at];
    if (l.find("/t/") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_match(l, m, logger)) {
      EXPECT_TRUE(logged.emplace(m[1], at).second) << "twice: " << l;
    } else if (std::regex_match(l, m, request)) {
      EXPECT_TRUE(requested.emplace(m[1], at).second) << "twice: " << l;
    } else {
      ADD_FAILURE() << "not a whole line: " << l;
    }
  }
  ASSERT_EQ(logged.size(), static_cast<size_t>(kClients * kRequests));
  ASSERT_EQ(requested.size(), logged.size());
  for (const auto& [path, at] : logged) {
    ASSERT_TRUE(requested.contains(path)) << path;
    EXPECT_LT(at, requested.at(path)) << "the request line of " << path << " came before its route line";
  }
}

}  // namespace
}  // namespace paysvc::api::testing
