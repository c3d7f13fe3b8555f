#include "api/console.hpp"

#include <boost/stacktrace.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "utils/printer.hpp"

namespace paysvc::api {

// A console line that cannot be written has nowhere better to go.
void PrintLine(std::string_view line) { (void)utils::WriteLine(1, line); }
void PrintErrLine(std::string_view line) { (void)utils::WriteLine(2, line); }

std::string StackDump(std::size_t limit) {
  // The frames of the failing thread, then every other thread of the process
  // by id, name and state (their frames cannot be taken from outside safely).
  std::string dump = "thread " + std::to_string(::gettid()) + " [current]:\n" +
                     boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (dump.size() >= limit) break;
    std::string tid = entry.path().filename().string();
    if (tid == std::to_string(::gettid())) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "tid (name) S ...": the name may hold blanks, so cut at the last ')'.
    std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    dump += "\nthread " + tid + " (" + line.substr(open + 1, close - open - 1) + ") state " + line.substr(close + 2, 1);
  }
  if (dump.size() > limit) dump.resize(limit);
  return dump;
}

}  // namespace paysvc::api
