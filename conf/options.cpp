#include "conf/options.hpp"

#include <boost/program_options.hpp>

#include <limits>
#include <optional>
#include <vector>

#include "utils/hex.hpp"
#include "utils/mask.hpp"
#include "utils/printer.hpp"

namespace paysvc::conf {

namespace po = boost::program_options;

namespace {

struct OptionDef {
  const char* name;
  const char* type;
  const char* help;
  const char* default_text;  // nullptr: no default shown
};

// In name order, as the usage text lists them; a switch has no type.
constexpr OptionDef kOptions[] = {
    {"allow-example-key", nullptr, "with -check: a short or example Jwt.Key is a warning, not a failure", nullptr},
    {"check", nullptr, "check the configuration file and exit", nullptr},
    {"conf", "string", "conf file", "\"./app.yaml\""},
    {"hours", "int", "with -token: hours until the token expires", "24"},
    {"nats", "string", "nats url config", nullptr},
    {"port", "int", "http port monitor", nullptr},
    {"reconcile", "string", "reconcile the providers' statements of a date (YYYY-MM-DD) and exit", nullptr},
    {"role", "string", "with -token: the token's role claim", "\"admin\""},
    {"token", nullptr, "print a token signed with the file's Jwt.Key and exit", nullptr},
    {"version", nullptr, "print the version and exit", nullptr},
};

// The option's name without its dashes and "=value".
std::string BareName(std::string_view token) {
  while (!token.empty() && token.front() == '-') token.remove_prefix(1);
  // Without a '=' find gives npos and the whole rest is kept; "--port=80" and "-port" both give
  // "port".
  return std::string(token.substr(0, token.find('=')));
}

// An option of ours that takes a value.
bool IsOurs(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name && o.type) return true;
  }
  return false;
}

// An integer the way the option has always been read: a sign, then decimal
// digits, or 0x / 0o / 0b / 0 (octal) prefixed digits, '_' between digits.
std::optional<int64_t> ParsePort(std::string_view s, bool& out_of_range) {
  out_of_range = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" has one character, stays decimal and gives 0. With more after it the prefix picks
  // the base: "0x1F90" gives 8080, "017" gives 15.
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': base = 16; s.remove_prefix(2); break;
      case 'o': case 'O': base = 8; s.remove_prefix(2); break;
      case 'b': case 'B': base = 2; s.remove_prefix(2); break;
      default: base = 8; s.remove_prefix(1); break;
    }
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    if (c == '_') continue;
    const int d = utils::HexDigit(c);
    if (d < 0 || d >= base) return std::nullopt;
    // Tests before multiplying, so v cannot wrap. At limit 9223372036854775807 in base 10, digit 8
    // allows v up to 922337203685477579; the 922337203685477580 that precedes it in
    // 9223372036854775808 is over, while a leading minus raises the limit by one and lets it
    // through.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) out_of_range = true;
    else v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (out_of_range) return std::nullopt;
  // 2^63 does not fit int64_t, so the smallest value is returned directly instead of negating a
  // cast.
  if (neg) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& o : kOptions) {
    out += "  -" + std::string(o.name) + (o.type ? std::string(" ") + o.type : "") + "\n    \t" + o.help;
    if (o.default_text) out += std::string(" (default ") + o.default_text + ")";
    out += "\n";
  }
  return out;
}

std::expected<Options, UsageError> ParseOptions(int argc, const char* const* argv) {
  // "-nats=" is an empty value, which Boost only takes as a separate argument.
  std::vector<std::string> args;
  for (int k = 1; k < argc; ++k) {
    const std::string_view a = argv[k];
    if (a.starts_with("-") && a.ends_with("=") && IsOurs(BareName(a))) {
      args.push_back("--" + BareName(a));
      args.emplace_back();
    } else {
      args.emplace_back(a);
    }
  }

  po::options_description desc;
  desc.add_options()
      ("conf", po::value<std::vector<std::string>>(), "conf file")
      ("nats", po::value<std::vector<std::string>>(), "nats url config")
      ("port", po::value<std::vector<std::string>>(), "http port monitor")
      ("hours", po::value<std::vector<std::string>>(), "")
      ("role", po::value<std::vector<std::string>>(), "")
      ("reconcile", po::value<std::vector<std::string>>(), "")
      ("check", "")
      ("token", "")
      ("allow-example-key", "")
      ("version", "")
      ("help", "")
      ("h", "");
  namespace style = po::command_line_style;
  po::variables_map vm;
  try {
    const po::parsed_options parsed =
        po::command_line_parser(args)
            .options(desc)
            .style(style::allow_long | style::long_allow_adjacent | style::long_allow_next |
                   style::allow_long_disguise)
            .run();
    // Without short options, "-x" and plain words come back unrecognised.
    for (const auto& extra : po::collect_unrecognized(parsed.options, po::include_positional)) {
      if (extra.size() > 1 && extra.front() == '-' && extra != "--") {
        return std::unexpected(UsageError{"flag provided but not defined: -" + BareName(extra)});
      }
      return std::unexpected(UsageError{"unexpected argument: " + extra});
    }
    po::store(parsed, vm);
  } catch (const po::unknown_option& e) {
    return std::unexpected(UsageError{"flag provided but not defined: -" + BareName(e.get_option_name())});
  } catch (const po::invalid_command_line_syntax& e) {
    if (e.kind() == po::invalid_syntax::missing_parameter) {
      return std::unexpected(UsageError{"flag needs an argument: -" + BareName(e.get_option_name())});
    }
    return std::unexpected(UsageError{e.what()});
  } catch (const po::error& e) {
    return std::unexpected(UsageError{e.what()});
  }

  if (vm.count("help") || vm.count("h")) return std::unexpected(UsageError{"", true});
  auto last = [&](const char* name) -> std::optional<std::string> {
    if (!vm.count(name)) return std::nullopt;
    return vm[name].as<std::vector<std::string>>().back();
  };
  Options o;
  o.check = vm.count("check") > 0;
  o.version = vm.count("version") > 0;
  o.token = vm.count("token") > 0;
  o.allow_example_key = vm.count("allow-example-key") > 0;
  if (auto v = last("role")) o.role = *v;
  if (auto v = last("hours")) {
    bool out_of_range = false;
    const auto hours = ParsePort(*v, out_of_range);
    if (!hours || *hours <= 0 || *hours > kMaxTokenHours) {
      return std::unexpected(UsageError{"invalid value \"" + *v + "\" for flag -hours: " +
                                        (!hours && !out_of_range ? "parse error" : "not between 1 and " + std::to_string(kMaxTokenHours))});
    }
    o.hours = *hours;
  }
  if (auto v = last("conf")) o.conf = *v;
  if (auto v = last("nats")) o.nats = *v;
  if (auto v = last("reconcile")) o.reconcile = *v;
  if (auto v = last("port")) {
    bool out_of_range = false;
    const auto port = ParsePort(*v, out_of_range);
    if (!port) {
      return std::unexpected(UsageError{"invalid value \"" + *v + "\" for flag -port: " +
                                        (out_of_range ? "value out of range" : "parse error")});
    }
    o.port = *port;
  }
  return o;
}

utils::Result<std::shared_ptr<AppConf>> ConfigStep(const Options& options) {
  auto conf = NewAppConf(options.conf);
  // Overrides need a loaded configuration. Port 0 or below and an empty URL mean no override, so
  // "-nats=" keeps the URL that NewAppConf gave.
  if (conf) {
    if (options.port > 0) (*conf)->Port = static_cast<int32_t>(options.port);
    if (!options.nats.empty()) (*conf)->Nats.Url = options.nats;
  }
  // The option values as given, not the effective settings; the URL masked.
  utils::Println(utils::MaskUrlPassword(options.nats), options.port);
  return conf;
}

}  // namespace paysvc::conf
