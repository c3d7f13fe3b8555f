#include "log/logger.hpp"

#include <boost/stacktrace.hpp>

#include <atomic>
#include <utility>

#include "log/rotating_file.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace paysvc::log {

namespace {

std::shared_ptr<Sink> Stdout() {
  static const auto s = std::make_shared<FdSink>(1);
  return s;
}

std::shared_ptr<Sink> Stderr() {
  static const auto s = std::make_shared<FdSink>(2);
  return s;
}

std::atomic<std::shared_ptr<const Logger>>& Global() {
  // Built on first use, which is at the latest the first log line, so the
  // initial logger exists before anything can log.
  static std::atomic<std::shared_ptr<const Logger>> g{NewInitialLogger()};
  return g;
}

// A frame of the logging call itself, which the trace leaves out: the
// function's name (return type and template arguments included, parameters
// not) names one of the logger's own functions.
bool IsLoggerFrame(std::string_view name) {
  static constexpr std::string_view kOwn[] = {
      "paysvc::log::Logger::Write", "paysvc::log::detail::Emit", "paysvc::log::Info",
      "paysvc::log::Error",         "paysvc::log::Debugf",       "paysvc::log::(anonymous namespace)::StackTrace",
  };
  const std::string_view head = name.substr(0, name.find('('));
  for (const auto own : kOwn) {
    if (head.find(own) != std::string_view::npos) return true;
  }
  return false;
}

// The calling code's frames, in Go's layout: "function\n\tfile:line" per frame.
// Frames of the logger itself are left out.
__attribute__((noinline)) std::string StackTrace() {
  const boost::stacktrace::stacktrace st(1, 64);
  std::string out;
  bool in_logger = true;
  for (const auto& frame : st) {
    std::string name = frame.name();
    if (in_logger && IsLoggerFrame(name)) continue;
    in_logger = false;
    if (!out.empty()) out.push_back('\n');
    out += name.empty() ? std::string("?") : name;
    out += "\n\t";
    const std::string file = frame.source_file();
    if (file.empty()) {
      out += "?";
    } else {
      out += file;
      out.push_back(':');
      out += std::to_string(frame.source_line());
    }
  }
  return out;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "unknown";
}

Logger::Logger(LoggerOptions options) : options_(std::move(options)) {}

utils::Result<void> Logger::OpenOutputs() const {
  for (const auto& out : options_.outputs) {
    if (auto ok = out->Open(); !ok) return ok;
  }
  return utils::Ok();
}

void Logger::Write(Level level, std::string_view message, const std::source_location& where) const {
  utils::JsonWriter w(/*html_escape=*/false);
  w.BeginObject();
  w.Field("level", LevelName(level));
  w.Field("timestamp", utils::ConsoleTimestamp());
  if (options_.with_caller) {
    w.Field("caller", std::string(where.file_name()) + ":" + std::to_string(where.line()));
  }
  w.Field("message", message);
  w.Field(options_.field_key, options_.field_value);
  if (options_.stacktrace_on_error && level >= Level::kError) w.Field("stacktrace", StackTrace());
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  for (const auto& out : options_.outputs) {
    if (auto r = out->Write(line); !r && options_.error_output) {
      // The line is lost for this output; say so where someone may look.
      (void)options_.error_output->Write(utils::ConsoleTimestamp() + " write error: " + r.error().text + "\n");
    }
  }
}

std::shared_ptr<const Logger> NewInitialLogger(std::shared_ptr<Sink> out) {
  if (!out) out = Stdout();
  LoggerOptions o;
  o.field_key = "service";
  o.field_value = "corvel";
  o.with_caller = true;
  o.stacktrace_on_error = true;
  o.outputs = {out};
  o.error_output = out;
  return std::make_shared<const Logger>(std::move(o));
}

std::shared_ptr<const Logger> CurrentLogger() { return Global().load(); }

void SetLogger(std::shared_ptr<const Logger> logger) { Global().store(std::move(logger)); }

utils::Result<void> NewLoggerSugar(std::string_view serviceName, std::string_view logFile, int32_t level) {
  LoggerOptions o;
  o.field_key = "service_name";
  o.field_value = std::string(serviceName);
  o.outputs.push_back(std::make_shared<RotatingFile>(std::string(logFile)));
  // The level counts as a signed 8-bit number: 255 is -1 (debug).
  if (static_cast<int8_t>(level) == static_cast<int8_t>(Level::kDebug)) o.outputs.push_back(Stdout());
  o.error_output = Stderr();
  SetLogger(std::make_shared<const Logger>(std::move(o)));
  return utils::Ok();
}

namespace detail {

void EmitList(Level level, FirstArg first, std::vector<utils::FormatArg> rest) {
  rest.insert(rest.begin(), std::move(first.arg));
  CurrentLogger()->Write(level, utils::detail::JoinList(rest), first.where);
}

void EmitEmptyList(Level level, const std::source_location& where) {
  CurrentLogger()->Write(level, "[]", where);
}

void EmitTemplate(Level level, const Template& tmpl, const std::vector<utils::FormatArg>& args) {
  // Without arguments the template is the message as it stands, '%' and all.
  CurrentLogger()->Write(level, args.empty() ? std::string(tmpl.text) : utils::FormatTemplate(tmpl.text, args),
                         tmpl.where);
}

}  // namespace detail

}  // namespace paysvc::log
