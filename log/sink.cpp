#include "log/sink.hpp"

#include "utils/printer.hpp"

namespace paysvc::log {

utils::Result<void> FdSink::Write(std::string_view line) { return utils::WriteAll(fd_, line); }

}  // namespace paysvc::log
