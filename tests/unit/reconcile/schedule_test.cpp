/*
 * Checks which statement date is due at a given moment, with the clock read as Shanghai time, and
 * the HH:MM parser that supplies the daily run time.
 */
#include <gtest/gtest.h>

#include "reconcile/scheduler.hpp"
#include "reconcile/statement.hpp"

namespace paysvc::reconcile {
namespace {

std::chrono::system_clock::time_point At(const char* shanghai) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(ShanghaiSeconds(shanghai).value()));
}

// The run minute itself already counts: 10:29:59 gives nothing while 10:30:00 gives the previous
// date, also across a year end and back to 29 February.
TEST(Schedule, TheDayBeforeOnceTheShanghaiClockPassesAt) {
  const int at = MinutesOf("10:30").value();
  struct Case {
    const char* now;
    std::optional<std::string> due;
  } cases[] = {
      {"2027-01-03 10:29:59", std::nullopt},
      {"2027-01-03 10:30:00", "2027-01-02"},
      {"2027-01-03 23:59:59", "2027-01-02"},
      {"2027-01-01 11:00:00", "2026-12-31"},
      {"2024-03-01 10:30:00", "2024-02-29"},
  };
  for (const auto& c : cases) EXPECT_EQ(DueDate(At(c.now), at), c.due) << c.now;
  EXPECT_EQ(ShanghaiDate(At("2027-01-03 00:00:00")), "2027-01-03");  // 16:00 UTC the day before
  for (const char* bad : {"10:60", "24:00", "1030", "9:30", "ab:cd"}) EXPECT_FALSE(MinutesOf(bad)) << bad;
  EXPECT_EQ(MinutesOf("00:00").value(), 0);
  EXPECT_EQ(MinutesOf("23:59").value(), 23 * 60 + 59);
}

}  // namespace
}  // namespace paysvc::reconcile
