// The Go-style formatter behind log messages and console lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "utils/printer.hpp"

namespace paysvc::utils {

// A record printed through its JSON, as logs show records.
struct Probe {
  int n = 0;
};
std::string ToJson(const Probe& p) { return "{\"n\":" + std::to_string(p.n) + "}"; }

namespace {

TEST(FormatTest, VerbsAgainstArguments) {
  const Error err{"open x: no such file or directory", 2};
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {Sprintf("can not open file:%s", "/etc/x.yaml"), "can not open file:/etc/x.yaml"},
      {Sprintf("%d items", 42), "42 items"},
      {Sprintf("%d", -7LL), "-7"},
      {Sprintf("%d", 18446744073709551615ULL), "18446744073709551615"},
      {Sprintf("%v|%v|%v|%v", "t", 3, true, 59.7), "t|3|true|59.7"},
      {Sprintf("start fail %+v", err), "start fail open x: no such file or directory"},
      {Sprintf("%v", err), "open x: no such file or directory"},
      {Sprintf("%s", err), "open x: no such file or directory"},
      {Sprintf("%v %+v", Probe{5}, Probe{6}), "{\"n\":5} {\"n\":6}"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%v", static_cast<const char*>(nullptr)), "<nil>"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      // Named escapes, other control bytes as \xNN, valid UTF-8 as it is,
      // a byte outside any UTF-8 sequence as \xNN (Go's strconv.Quote).
      {Sprintf("%q", std::string("\a\b\f\v\t\r\\", 7)), R"("\a\b\f\v\t\r\\")"},
      {Sprintf("%q", std::string("\x01\x7f\x00", 3)), R"("\x01\x7f\x00")"},
      {Sprintf("%q", "read tcp 127.0.0.1:4222: 连接 reset"), R"("read tcp 127.0.0.1:4222: 连接 reset")"},
      {Sprintf("%q", "a\xff\xc3("), R"("a\xff\xc3(")"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("100%% of %d", 5), "100% of 5"},
      {Sprintf("%.2f", 12.5), "12.50"},
      {Sprintf("%05d|%-3d|%3d", 42, 7, 7), "00042|7  |  7"},
      // Verbs that do not fit, and missing or surplus arguments, as Go writes them.
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%s and %s", "one"), "one and %!s(MISSING)"},
      {Sprintf("%s", "a", 2), "a%!(EXTRA int=2)"},
      {Sprintf("tail %", 1), "tail %!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, FloatDefaultForm) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {59.7, "59.7"},      {12.5, "12.5"},         {0, "0"},          {-0.0, "-0"},
      {100, "100"},        {123456, "123456"},     {1e6, "1e+06"},    {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},  {0.00001, "1e-05"},     {1e21, "1e+21"},   {0.1 + 0.2, "0.30000000000000004"},
      {-2.5e-7, "-2.5e-07"}, {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatDefault(c.v), c.want) << c.v;
}

TEST(FormatTest, ListsAndPlainLines) {
  EXPECT_EQ(SprintList("初始化支付客户端"), "[初始化支付客户端]");
  EXPECT_EQ(SprintList("a", 1, false), "[a 1 false]");
  EXPECT_EQ(SprintList(), "[]");
  // Plain lines: single spaces between values, always, and one line feed.
  EXPECT_EQ(Sprintln("pay NATS ADDR => ", "nats://h:4222"), "pay NATS ADDR =>  nats://h:4222\n");
  EXPECT_EQ(Sprintln("", 0), " 0\n");
}

}  // namespace
}  // namespace paysvc::utils
