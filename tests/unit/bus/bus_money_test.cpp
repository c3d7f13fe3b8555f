// The amount conversions: the two-decimal text decides the cents, never the
// binary noise of a double.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/money.hpp"

namespace paysvc::utils {
namespace {

TEST(Money, FormatTwoDecimalsRoundsTheExactBinaryValueTiesToEven) {
  const struct {
    double in;
    const char* text;
  } cases[] = {
      {19.999, "20.00"},
      {0.1 + 0.2, "0.30"},
      {19.9, "19.90"},
      {0.125, "0.12"},    // exact tie in binary: to the even digit
      {0.375, "0.38"},    // exact tie: to the even digit
      {2.675, "2.67"},    // 2.67499999… in binary
      {1.005, "1.00"},    // 1.00499999… in binary
      {-0.004, "-0.00"},
      {-1.5, "-1.50"},
      {0, "0.00"},
      {1e15 + 0.3, "1000000000000000.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTwoDecimals(c.in), c.text) << c.in;
}

TEST(Money, YuanTwoDecimalsAndYuanToFen) {
  const struct {
    double yuan;
    double two;
    int64_t fen;
  } cases[] = {
      {19.999, 20, 2000},  {0.1 + 0.2, 0.3, 30}, {0.29, 0.29, 29},  {19.9, 19.9, 1990},
      {1.1, 1.1, 110},     {0.005, 0.01, 1},      {0.015, 0.01, 1},  {2.675, 2.67, 267},
      {0.001, 0, 0},       {-12.345, -12.35, -1235}, {99999999.99, 99999999.99, 9999999999},
  };
  for (const auto& c : cases) {
    auto two = YuanTwoDecimals(c.yuan);
    ASSERT_TRUE(two) << c.yuan;
    EXPECT_EQ(*two, c.two) << c.yuan;  // the very double that "%.2f" text reads back as
    auto fen = YuanToFen(c.yuan);
    ASSERT_TRUE(fen) << c.yuan;
    EXPECT_EQ(*fen, c.fen) << c.yuan;
  }
}

TEST(Money, NonFiniteAndHugeAmountsFailInsteadOfOverflowing) {
  EXPECT_FALSE(YuanTwoDecimals(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(YuanTwoDecimals(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(YuanToFen(1e300));
  EXPECT_FALSE(YuanToFen(-1e17));
  ASSERT_TRUE(YuanTwoDecimals(1e300));  // reads back; only the fen leave the range
}

TEST(Money, IntToDecimal) {
  const struct {
    int32_t fen;
    double yuan;
  } cases[] = {
      {1999, 19.99}, {5, 0.05}, {-100, -1}, {0, 0}, {1, 0.01}, {199, 1.99},
      {std::numeric_limits<int32_t>::max(), 21474836.47}, {std::numeric_limits<int32_t>::min(), -21474836.48},
  };
  for (const auto& c : cases) {
    auto y = IntToDecimal(c.fen);
    ASSERT_TRUE(y) << c.fen;
    EXPECT_EQ(*y, c.yuan) << c.fen;
  }
}

TEST(Money, TruncateFenCutsTowardZeroWithinThe32BitRange) {
  const struct {
    double in;
    int32_t out;
  } cases[] = {{199.9, 199}, {199, 199}, {0.5, 0}, {-0.5, 0}, {-199.9, -199}, {2147483647.9, 2147483647},
               {-2147483648.9, -2147483648}};
  for (const auto& c : cases) {
    auto t = TruncateFen(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(*t, c.out) << c.in;
  }
  for (double bad : {2147483648.0, -2147483649.0, 1e20, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(TruncateFen(bad)) << bad;
  }
}

TEST(Money, ParseDoubleReadsTheWholeTextOnly) {
  EXPECT_EQ(ParseDouble("19.99").value(), 19.99);
  EXPECT_EQ(ParseDouble("-0.00").value(), 0);
  for (const char* bad : {"", " 1", "1x", "1.2.3", "abc"}) EXPECT_FALSE(ParseDouble(bad)) << bad;
  EXPECT_FALSE(ParseDouble("1e999"));
}

}  // namespace
}  // namespace paysvc::utils
