// The console banner printed once for every bus service when it is built.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace paysvc::bus {

// The banner's text. With no options, or a first option other than "stream":
// the "【Api】" form naming the subject. With "stream" first: the "【Stream】"
// form with the name (second option), the subject as topic and the queue
// (third option, "queue-1" when there is none).
std::string ConsoleFormatText(std::string_view subject, std::span<const std::string_view> options);

// Prints the banner to standard output in one write.
void ConsoleFormat(std::string_view subject, std::initializer_list<std::string_view> options = {});
void ConsoleFormat(std::string_view subject, std::span<const std::string_view> options);

}  // namespace paysvc::bus
