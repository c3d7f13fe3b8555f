// paysvc -check: the configuration read the way start-up reads it (the file
// named by -conf, the variable NATS, then -nats and -port), and what the
// service would start with. It connects to nothing and prints no secret.
#pragma once

#include <string>

#include "conf/options.hpp"

namespace paysvc::check {

struct Report {
  std::string Text;  // plain lines, each ending in a line feed
  int Status = 0;    // 0: the service would start; 2: it would not
};

Report CheckConfiguration(const conf::Options& options);

// Prints the report on standard output and gives its status.
int RunCheck(const conf::Options& options);

}  // namespace paysvc::check
