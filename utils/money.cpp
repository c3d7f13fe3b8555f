#include "utils/money.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace paysvc::utils {

std::string FormatTwoDecimals(double v) {
  // The largest double printed with %.2f has 309 integer digits.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

Result<double> ParseDouble(std::string_view text) {
  const std::string s(text);
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) != 0) {
    return Fail("cannot read \"" + s + "\" as a number");
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return Fail("cannot read \"" + s + "\" as a number");
  if (errno == ERANGE && std::isinf(v)) return Fail("\"" + s + "\" is out of the range of a double");
  return v;
}

Result<double> YuanTwoDecimals(double yuan) {
  if (!std::isfinite(yuan)) return Fail("amount is not a finite number");
  return ParseDouble(FormatTwoDecimals(yuan));
}

Result<int64_t> YuanToFen(double yuan) {
  auto two = YuanTwoDecimals(yuan);
  if (!two) return std::unexpected(two.error());
  const double fen = std::round(*two * 100);
  // Beyond 2^53 a double no longer tells neighbouring fen apart.
  constexpr double kExact = 9007199254740992.0;
  if (!(std::fabs(fen) <= kExact)) return Fail("amount " + FormatTwoDecimals(*two) + " is out of range");
  return static_cast<int64_t>(fen);
}

Result<double> IntToDecimal(int32_t num) { return ParseDouble(FormatTwoDecimals(static_cast<double>(num) / 100)); }

Result<int32_t> TruncateFen(double fen) {
  const double t = std::trunc(fen);
  if (!(t >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
        t <= static_cast<double>(std::numeric_limits<int32_t>::max()))) {
    return Fail("amount " + FormatTwoDecimals(fen) + " fen is outside the 32-bit range");
  }
  return static_cast<int32_t>(t);
}

}  // namespace paysvc::utils
