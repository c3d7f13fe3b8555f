// What this build is: the release version and the git commit it was built
// from. Read by -version, the start-up log line and anything that reports the
// build (a build-info metric carries the same two values as labels).
#pragma once

#include <string>
#include <string_view>

namespace paysvc::version {

// The release version, "MAJOR.MINOR.PATCH".
std::string_view Version();

// The full hash of the commit the binary was built from; "unknown" when it
// was built outside a git checkout (PAYSVC_GIT_COMMIT at configure time
// replaces it, for builds from a source archive).
std::string_view GitCommit();

// "paysvc <version> commit <commit>", the -version line without its line end.
std::string Banner();

}  // namespace paysvc::version
