// Amount conversions between the units callers send and the units the
// providers take. Every conversion goes through the two-decimal text on
// purpose: that text is what decides the cents, so 19.999 becomes 20 and
// 0.1 + 0.2 becomes 0.3 instead of carrying binary noise to a provider.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace paysvc::utils {

// "%.2f": rounded to the nearest, an exact tie of the double's value going
// to the even digit (what glibc's printf does with the exact binary value).
std::string FormatTwoDecimals(double v);

// The whole text as a double; an empty, partial or out-of-range text fails.
Result<double> ParseDouble(std::string_view text);

// Yuan as Alipay takes them: written with two decimals and read back.
Result<double> YuanTwoDecimals(double yuan);

// Whole fen as WeChat Pay takes them: the two-decimal yuan times 100,
// rounded to the nearest integer. Fails when the text does not read back or
// the result leaves the range in which a double holds every integer.
Result<int64_t> YuanToFen(double yuan);

// Fen to yuan: the number divided by 100, written with two decimals and read
// back (1999 -> 19.99, 5 -> 0.05, -100 -> -1).
Result<double> IntToDecimal(int32_t num);

// A double amount of fen cut toward zero to a 32-bit integer (199.9 -> 199).
// Fails for NaN and for values outside the 32-bit range, where a plain cast
// would be undefined.
Result<int32_t> TruncateFen(double fen);

}  // namespace paysvc::utils
