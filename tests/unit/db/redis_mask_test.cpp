#include <gtest/gtest.h>

#include "utils/redis_mask.hpp"

namespace paysvc::utils {
namespace {

TEST(MaskRedisPasswordTest, HidesTheFourthPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:6379#0#user#pw", "127.0.0.1:6379#0#user#***"},
      {"h:1#0#user#p@ss#w0rd#x", "h:1#0#user#***#w0rd#x"},
      {"h:1#0#user#", "h:1#0#user#***"},
      {"h:1#0#user", "h:1#0#user"},
      {"h:1#3", "h:1#3"},
      {"h:1", "h:1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskRedisPassword(in), want) << in;
}

}  // namespace
}  // namespace paysvc::utils
