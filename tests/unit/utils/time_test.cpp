/*
 * Checks a time made of Unix seconds, nanoseconds and a zone offset, through RFC 3339 text, Unix
 * milliseconds and system_clock points. The offset changes how an instant is written, not which
 * instant it is, and the tests compare both aspects. The limits of each form are covered as well,
 * with parse failures returned as results and unrepresentable conversions thrown.
 */
#include "utils/time.hpp"

#include <gtest/gtest.h>

namespace paysvc::utils {
namespace {

TEST(Rfc3339, ParseAndFormatRoundTrip) {
  struct Case {
    const char* in;
    int64_t secs;
    int32_t nanos;
    int32_t offset;
    const char* out;  // nullptr: same as in
  };
  // The offset is subtracted to reach Unix seconds: 11:04:05+08:00 and 22:34:05-04:30 of the day
  // before are both 03:04:05Z. Nanoseconds count forward from the second below, so 1 ms before the
  // epoch is -1 s plus 999000000 ns. A tenth fraction digit is cut off, not rounded. Where the
  // output differs, trailing zeros were dropped or +00:00 became Z.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0, nullptr},
      {"1970-01-01T00:00:00Z", 0, 0, 0, nullptr},
      {"2024-01-02T03:04:05Z", 1704164645, 0, 0, nullptr},
      {"2024-01-02T11:04:05+08:00", 1704164645, 0, 8 * 3600, nullptr},
      {"2024-01-01T22:34:05-04:30", 1704164645, 0, -(4 * 3600 + 1800), nullptr},
      {"2024-01-02T03:04:05.5Z", 1704164645, 500000000, 0, nullptr},
      {"2024-01-02T03:04:05.123456789Z", 1704164645, 123456789, 0, nullptr},
      {"2024-01-02T03:04:05.120Z", 1704164645, 120000000, 0, "2024-01-02T03:04:05.12Z"},
      {"2024-01-02T03:04:05.000Z", 1704164645, 0, 0, "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.1234567891Z", 1704164645, 123456789, 0, "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05+00:00", 1704164645, 0, 0, "2024-01-02T03:04:05Z"},
      {"1969-12-31T23:59:59.999Z", -1, 999000000, 0, nullptr},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0, nullptr},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().text;
    EXPECT_EQ(t->UnixSeconds(), c.secs) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nanos) << c.in;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.in;
    EXPECT_EQ(FormatRfc3339(*t), c.out ? c.out : c.in);
  }
}

TEST(Rfc3339, RefusesMalformed) {
  // The parser is stricter than many: lower-case t and z, a space for the T, a leap second of 60
  // and an offset without a colon are refused. 2023-02-29 fails because 2023 is no leap year, and
  // surrounding text is not skipped.
  for (const char* bad : {"", "2024-01-02", "2024-01-02 03:04:05Z", "2024-01-02t03:04:05Z", "2024-01-02T03:04:05z",
                          "2024-01-02T03:04:05", "2024-01-02T03:04:05.Z", "2024-13-02T03:04:05Z",
                          "2023-02-29T03:04:05Z", "2024-01-02T24:00:00Z", "2024-01-02T03:60:00Z",
                          "2024-01-02T03:04:60Z", "2024-01-02T03:04:05+8:00", "2024-01-02T03:04:05+24:00",
                          "2024-01-02T03:04:05+08:00x", "2024-01-02T03:04:05+0800", "24-01-02T03:04:05Z",
                          "2024-01-02T03:04:05Z "}) {
    EXPECT_FALSE(ParseRfc3339(bad).has_value()) << bad;
  }
}

TEST(Time, ZeroAndConversions) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRfc3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(zero.In(3600).IsZero());
  // Year 1 is out of reach for a system_clock that counts nanoseconds in 64 bits, which spans
  // about 292 years either side of 1970.
  EXPECT_THROW((void)zero.TimePoint(), std::overflow_error);
  // Years 0 and 9999 are the limits, in the time's own offset.
  EXPECT_EQ(FormatRfc3339(zero.In(-3600)), "0000-12-31T23:00:00-01:00");
  EXPECT_EQ(FormatRfc3339(Time::FromUnix(-62167219200, 0)), "0000-01-01T00:00:00Z");
  // One second before year 0 begins. The next line is a valid instant in UTC, but its offset of
  // one hour moves the local date into year 10000.
  EXPECT_THROW(FormatRfc3339(Time::FromUnix(-62167219201, 0)), std::out_of_range);
  EXPECT_THROW(FormatRfc3339(Time::FromUnix(253402300799, 0, 3600)), std::out_of_range);

  struct Case {
    int64_t ms;
    const char* text;
  };
  const Case cases[] = {{0, "1970-01-01T00:00:00Z"},
                        {1704164645123, "2024-01-02T03:04:05.123Z"},
                        {-1, "1969-12-31T23:59:59.999Z"},
                        {-62135596800000, "0001-01-01T00:00:00Z"}};
  for (const auto& c : cases) {
    const Time t = Time::FromUnixMilli(c.ms);
    EXPECT_EQ(FormatRfc3339(t), c.text);
    EXPECT_EQ(t.UnixMilli(), c.ms);
  }
  EXPECT_TRUE(Time::FromUnixMilli(-62135596800000).IsZero());

  // Milliseconds round down, also before the epoch.
  EXPECT_EQ(ParseRfc3339("2024-01-02T03:04:05.1239Z")->UnixMilli(), 1704164645123);
  // This is 0.1 ms before the epoch, so rounding down gives -1 where truncation toward zero would
  // give 0.
  EXPECT_EQ(ParseRfc3339("1969-12-31T23:59:59.9999Z")->UnixMilli(), -1);

  const auto tp = std::chrono::system_clock::time_point(std::chrono::microseconds(1704164645123456));
  const Time t = Time::FromTimePoint(tp, 8 * 3600);
  EXPECT_EQ(FormatRfc3339(t), "2024-01-02T11:04:05.123456+08:00");
  EXPECT_EQ(t.TimePoint(), tp);
  EXPECT_TRUE(t.Equal(t.UTC()));
  // Equal compares the instant alone, while == also tells apart two offsets for the same instant.
  EXPECT_FALSE(t == t.UTC());
  EXPECT_FALSE(Time::Now().IsZero());
}

}  // namespace
}  // namespace paysvc::utils
