// Plain lines on standard output and standard error, each handed to the
// console writer whole so that lines of concurrent requests do not interleave.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace paysvc::api {

void PrintLine(std::string_view line);
void PrintErrLine(std::string_view line);

// The calling thread's stack and a line for each other thread of the
// process, cut at `limit` bytes.
std::string StackDump(std::size_t limit);

}  // namespace paysvc::api
