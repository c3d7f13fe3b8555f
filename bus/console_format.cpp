#include "bus/console_format.hpp"

#include "utils/printer.hpp"

namespace paysvc::bus {

std::string ConsoleFormatText(std::string_view subject, std::span<const std::string_view> options) {
  const std::string rule(83, '-');
  std::string out;
  if (options.empty() || options[0] != "stream") {
    out += std::string(32, '-') + "【Api】" + std::string(44, '-') + "\n";
    out += "\n";
    out += "[subject] => " + std::string(subject) + "\n";
  } else {
    out += std::string(32, '-') + "【Stream】" + std::string(41, '-') + "\n";
    out += "\n";
    // A stream banner without a name still prints, with the name empty.
    out += "[name] => " + std::string(options.size() > 1 ? options[1] : std::string_view()) + "\n";
    out += "[topic] => " + std::string(subject) + "\n";
    out += "[queue] => " + std::string(options.size() > 2 ? options[2] : std::string_view("queue-1")) + "\n";
  }
  out += "\n";
  out += rule + "\n";
  return out;
}

void ConsoleFormat(std::string_view subject, std::span<const std::string_view> options) {
  // Nowhere better to report a console that cannot be written.
  (void)utils::WriteAll(1, ConsoleFormatText(subject, options));
}

void ConsoleFormat(std::string_view subject, std::initializer_list<std::string_view> options) {
  ConsoleFormat(subject, std::span<const std::string_view>(options.begin(), options.size()));
}

}  // namespace paysvc::bus
