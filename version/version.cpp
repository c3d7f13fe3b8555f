/*
 * Hands out the build constants as views; Banner copies both into a string the caller owns.
 */
#include "version/version.hpp"

#include "version/version_info.hpp"

namespace paysvc::version {

std::string_view Version() { return kVersion; }

std::string_view GitCommit() { return kGitCommit; }

std::string Banner() { return "paysvc " + std::string(Version()) + " commit " + std::string(GitCommit()); }

}  // namespace paysvc::version
