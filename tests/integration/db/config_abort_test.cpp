// Start-up failures that end the process: status 2 and the error on standard error.
#include <gtest/gtest.h>

#include "comm/nats_config.hpp"
#include "tests/support/stack.hpp"

namespace paysvc::comm {
namespace {

TEST(StartupAbortTest, FatalErrorsEndTheProcessWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dns = "mongodb://admin:Secr3t@127.0.0.1:" + std::to_string(testing::FreePort()) +
                          "/comm?serverSelectionTimeoutMS=200&connectTimeoutMS=200";
  EXPECT_EXIT((void)createMongo(dns), ::testing::ExitedWithCode(2), "ping: ");
  EXPECT_EXIT((void)AbortOnFatal(utils::Result<int>(std::unexpected(utils::Error{"no config", kAbortCode}))),
              ::testing::ExitedWithCode(2), "no config");
}

TEST(StartupAbortTest, OtherErrorsAreReturned) {
  auto r = createMongo("mongodb://127.0.0.1:1/comm");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "config is not format of mongodb://user:password@127.0.0.1:27017/comm?authSource=admin");
  auto kept = AbortOnFatal(utils::Result<int>(std::unexpected(utils::Error{"refused", 2})));
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().text, "refused");
}

}  // namespace
}  // namespace paysvc::comm
