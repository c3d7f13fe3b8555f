// The process-wide JSON logger and its four operations.
//
// A line is one JSON object with its keys in this order: "level",
// "timestamp" (local time "YYYY-MM-DD HH:MM:SS"), "caller" (when the logger
// writes it: the calling file's full path, ':' and the line), "message", the
// logger's fixed field, "stacktrace" (when the logger writes it, on error
// lines). Strings are not HTML-escaped.
//
// Until NewLoggerSugar runs, the initial logger writes to standard output with
// "service":"corvel", the caller and, on error lines, a stack trace. After it,
// lines go to the rotating file (and also to standard output when the level is
// debug) with "service_name" and neither caller nor stack trace.
//
// Message forms: Info/Error write their arguments as one list, "[a b c]";
// Debugf/Errorf replace the verbs of a template (see utils/printer.hpp for the
// verbs and the default form of each kind of value; an error prints its text
// under %v and %+v, a record with a ToJson function its JSON); without
// arguments the template is the message as it stands.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "log/sink.hpp"
#include "utils/error.hpp"
#include "utils/printer.hpp"

namespace paysvc::log {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

std::string_view LevelName(Level level);

struct LoggerOptions {
  std::string field_key;    // "service" or "service_name"
  std::string field_value;
  bool with_caller = false;
  bool stacktrace_on_error = false;
  // Each line goes to every output, in this order.
  std::vector<std::shared_ptr<Sink>> outputs;
  // Where the logger reports that an output failed.
  std::shared_ptr<Sink> error_output;
};

class Logger {
 public:
  explicit Logger(LoggerOptions options);

  // Never fails the caller: a failed output is reported on the error output.
  void Write(Level level, std::string_view message, const std::source_location& where) const;

  const LoggerOptions& Options() const { return options_; }

  // Opens every output now (Sink::Open); the first failure.
  utils::Result<void> OpenOutputs() const;

 private:
  LoggerOptions options_;
};

// The initial logger's settings, writing to out (standard output by default).
std::shared_ptr<const Logger> NewInitialLogger(std::shared_ptr<Sink> out = nullptr);

// The process-wide logger: the initial one until replaced.
std::shared_ptr<const Logger> CurrentLogger();
void SetLogger(std::shared_ptr<const Logger> logger);

// Builds the configured logger on the rotating file logFile (level narrowed to
// a signed 8-bit number; -1 adds standard output) and makes it the
// process-wide logger. Always succeeds.
utils::Result<void> NewLoggerSugar(std::string_view serviceName, std::string_view logFile, int32_t level);

// The first argument of Info/Error, converted at the call site so that the
// call site's location comes along.
struct FirstArg {
  template <class T>
  FirstArg(const T& v, std::source_location loc = std::source_location::current())  // NOLINT: implicit on purpose
      : arg(utils::MakeFormatArg(v)), where(loc) {}
  utils::FormatArg arg;
  std::source_location where;
};

// A template of Debugf/Errorf, carrying the call site's location.
struct Template {
  Template(const char* t, std::source_location loc = std::source_location::current())  // NOLINT
      : text(t), where(loc) {}
  Template(std::string_view t, std::source_location loc = std::source_location::current())  // NOLINT
      : text(t), where(loc) {}
  Template(const std::string& t, std::source_location loc = std::source_location::current())  // NOLINT
      : text(t), where(loc) {}
  std::string_view text;
  std::source_location where;
};

namespace detail {
void EmitList(Level level, FirstArg first, std::vector<utils::FormatArg> rest);
void EmitEmptyList(Level level, const std::source_location& where);
void EmitTemplate(Level level, const Template& tmpl, const std::vector<utils::FormatArg>& args);
}  // namespace detail

template <class... Rest>
void Info(FirstArg first, const Rest&... rest) {
  detail::EmitList(Level::kInfo, std::move(first), utils::MakeFormatArgs(rest...));
}
inline void Info(std::source_location where = std::source_location::current()) {
  detail::EmitEmptyList(Level::kInfo, where);
}

template <class... Rest>
void Error(FirstArg first, const Rest&... rest) {
  detail::EmitList(Level::kError, std::move(first), utils::MakeFormatArgs(rest...));
}
inline void Error(std::source_location where = std::source_location::current()) {
  detail::EmitEmptyList(Level::kError, where);
}

template <class... Args>
void Debugf(Template tmpl, const Args&... args) {
  detail::EmitTemplate(Level::kDebug, tmpl, utils::MakeFormatArgs(args...));
}

template <class... Args>
void Errorf(Template tmpl, const Args&... args) {
  detail::EmitTemplate(Level::kError, tmpl, utils::MakeFormatArgs(args...));
}

}  // namespace paysvc::log
