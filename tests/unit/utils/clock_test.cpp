#include "utils/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace paysvc::utils {
namespace {

TEST(ConsoleTimestamp, LocalTimeLayout) {
  // A fixed zone makes the local time known: 2024-01-02T03:04:05Z is 11:04:05 in UTC+8.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "CST-8", 1);
  tzset();
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));
  EXPECT_EQ(ConsoleTimestamp(t), "2024-01-02 11:04:05");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_TRUE(std::regex_match(ConsoleTimestamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

}  // namespace
}  // namespace paysvc::utils
