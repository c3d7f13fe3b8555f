// Where log lines go: each line is handed to an output in one call, so lines
// of different threads never interleave.
#pragma once

#include <string_view>

#include "utils/error.hpp"

namespace paysvc::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one whole line (with its line feed).
  virtual utils::Result<void> Write(std::string_view line) = 0;
  // Gets ready to write now, so that an output that cannot be written is
  // known at start-up rather than at its first line.
  virtual utils::Result<void> Open() { return utils::Ok(); }
};

// Standard output or standard error, through the same lock as the plain
// console lines so that a log line and a console line never mix.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  utils::Result<void> Write(std::string_view line) override;

 private:
  int fd_;
};

}  // namespace paysvc::log
