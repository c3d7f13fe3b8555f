// The command line and the configuration step of start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "conf/app_conf.hpp"
#include "utils/error.hpp"

namespace paysvc::conf {

// "conf", "nats" and "port", each with one or two dashes and its value after
// '=' or as the next argument; a repeated option keeps its last value.
// "check" and "version" are switches that take no value.
struct Options {
  std::string conf = "./app.yaml";
  std::string nats;
  int64_t port = 0;
  bool check = false;    // report what the configuration would start, then exit
  bool version = false;  // print the version line, then exit
  std::string reconcile;  // a date: reconcile its statements, print a table, then exit
  // With check: a Jwt.Key that is the example's or shorter than it should be
  // is a warning instead of a failure.
  bool allow_example_key = false;
  // Print a token for the pay point routes, signed with the file's Jwt.Key, then exit.
  bool token = false;
  std::string role = "admin";  // its "role" claim
  int64_t hours = 24;          // its lifetime
};

inline constexpr int64_t kMaxTokenHours = 24 * 366;

// Why the command line was refused: the message goes to standard error
// before the usage text; help is a request for the usage text alone.
struct UsageError {
  std::string message;
  bool help = false;
};

std::expected<Options, UsageError> ParseOptions(int argc, const char* const* argv);

// The usage text, one line per option with its help text and default.
std::string Usage(std::string_view program);

// Loads the configuration (NewAppConf), then lets "port" (when greater than
// 0, narrowed to 32 bits) and "nats" (when not empty) override it, and prints
// the option line "<nats> <port>" whether or not loading succeeded.
utils::Result<std::shared_ptr<AppConf>> ConfigStep(const Options& options);

}  // namespace paysvc::conf
