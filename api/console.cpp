#include "api/console.hpp"

#include <boost/stacktrace.hpp>

#include <cstdio>
#include <mutex>

namespace paysvc::api {

namespace {

std::mutex& ConsoleMutex() {
  static std::mutex mu;
  return mu;
}

void Write(std::FILE* f, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(ConsoleMutex());
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fflush(f);
}

}  // namespace

void PrintLine(std::string_view line) { Write(stdout, line); }
void PrintErrLine(std::string_view line) { Write(stderr, line); }

std::string StackDump(std::size_t limit) {
  std::string dump = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (dump.size() > limit) dump.resize(limit);
  return dump;
}

}  // namespace paysvc::api
