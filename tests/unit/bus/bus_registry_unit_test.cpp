// The parts of the bus services that need no server: the query decoding,
// the two-decimal amounts, the success-stream callback's failure path and the
// duplicate window taken from the settings.
#include <gtest/gtest.h>

#include "bus/nats.hpp"
#include "bus/point.hpp"
#include "bus/succ_pay_stream.hpp"
#include "db/mongo_db.hpp"
#include "tests/support/log_capture.hpp"

namespace paysvc::bus {
namespace {

TEST(QueryDecoderTest, ObjectsOnlyWithEveryNumberADouble) {
  auto decode = QueryDecoder();
  auto q = decode(R"({"level":1,"price":19.9,"tags":[2,{"n":3}],"project":"mall"})").value();
  EXPECT_TRUE(q.at("level").is_double());
  EXPECT_EQ(q.at("level").as_double(), 1.0);
  EXPECT_EQ(q.at("price").as_double(), 19.9);
  EXPECT_TRUE(q.at("tags").as_array()[0].is_double());
  EXPECT_TRUE(q.at("tags").as_array()[1].as_object().at("n").is_double());
  EXPECT_EQ(q.at("project").as_string(), "mall");
  EXPECT_TRUE(decode("{}").value().empty());
  for (const char* body : {"[]", "null", "1", "\"x\"", "{", ""}) {
    EXPECT_FALSE(decode(body)) << body;
  }
}

TEST(TwoDecimalsTest, FormatsThenReadsBack) {
  const struct {
    double in;
    double out;
  } cases[] = {
      {3 * 19.9, 59.7}, {2.675, 2.67}, {0.125, 0.12}, {0.375, 0.38}, {12.5, 12.5}, {0, 0}, {1.005, 1.0}, {-2.675, -2.67},
  };
  for (const auto& c : cases) EXPECT_EQ(TwoDecimals(c.in).value(), c.out) << c.in;
}

TEST(SuccPayCallbackTest, FailureIsLoggedAtInfoLevel) {
  const pay::Deps no_store;
  testing::LogCapture logs;
  comm::StreamMsg msg(nullptr);
  ::testing::internal::CaptureStdout();
  SuccPayCallback(no_store, msg, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const auto info = logs.Messages("info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], "[系统异常 the store holder is not set]");
  EXPECT_FALSE(msg.Settled());
}

TEST(DuplicateWindowTest, SecondsWinOverHoursAndAYearIsTheMost) {
  using std::chrono::hours;
  using std::chrono::seconds;
  const struct {
    const char* yaml;
    comm::Duration want;
  } cases[] = {
      {"", hours(48)},
      {"Nats:\n  DuplicateWindowHour: 72\n", hours(72)},
      {"Nats:\n  DuplicateWindowSecond: 3\n", seconds(3)},
      {"Nats:\n  DuplicateWindowHour: 72\n  DuplicateWindowSecond: 5\n", seconds(5)},
      {"Nats:\n  DuplicateWindowHour: 0\n", hours(0)},
      {"Nats:\n  DuplicateWindowHour: -1\n  DuplicateWindowSecond: -1\n", hours(0)},
      {"Nats:\n  DuplicateWindowSecond: 0\n", hours(48)},
      {"Nats:\n  DuplicateWindowHour: 100000\n", hours(24 * 366)},
      {"Nats:\n  DuplicateWindowSecond: 999999999999\n", hours(24 * 366)},
  };
  for (const auto& c : cases) {
    conf::KeyReport keys;
    auto got = conf::ParseConf(c.yaml, &keys);
    ASSERT_TRUE(got) << c.yaml;
    EXPECT_TRUE(keys.Unknown.empty()) << c.yaml;
    EXPECT_EQ(DuplicateWindow(got->Nats), c.want) << c.yaml;
  }
}

}  // namespace
}  // namespace paysvc::bus
