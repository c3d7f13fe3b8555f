// The option form the development tools share: "-x v", "-x=v", "--x v" and
// "--x=v" alike.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace paysvc::tools {

// The option at argv[i] (which starts with '-') as its name without dashes
// and its value, taking the next argument as the value when there is no '=';
// none when the value is missing.
inline std::optional<std::pair<std::string, std::string>> TakeOption(int argc, char** argv, int& i) {
  const std::string arg = argv[i];
  std::string name = arg.starts_with("--") ? arg.substr(2) : arg.substr(1);
  if (const auto eq = name.find('='); eq != std::string::npos) {
    std::string value = name.substr(eq + 1);
    name.resize(eq);
    return std::pair{std::move(name), std::move(value)};
  }
  if (i + 1 >= argc) return std::nullopt;
  return std::pair{std::move(name), std::string(argv[++i])};
}

}  // namespace paysvc::tools
