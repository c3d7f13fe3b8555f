// Small process helpers the gateways and the tests share.
#pragma once

#include <string>

namespace paysvc::testing {

// A name unique in this process and among processes: for temporary files,
// and for a test's own subjects, streams and databases.
std::string UniqueName(const std::string& prefix);

// Runs a shell command and returns its standard output; throws when it fails.
std::string RunCommand(const std::string& command);

}  // namespace paysvc::testing
