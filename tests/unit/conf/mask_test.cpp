// Passwords in connection strings shown on screen.
#include <gtest/gtest.h>

#include "utils/mask.hpp"

namespace paysvc::utils {
namespace {

TEST(MaskUrlPasswordTest, Table) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://user:secret@127.0.0.1:4222", "nats://user:***@127.0.0.1:4222"},
      {"nats://user:@h:4222", "nats://user:***@h:4222"},
      {"nats://s3cr3t-token@h:4222", "nats://***@h:4222"},  // a bare user part is a token
      {"mongodb://admin:pw@h1:27017,h2:27017/pay?authSource=admin",
       "mongodb://admin:***@h1:27017,h2:27017/pay?authSource=admin"},
      {"nats://a:x@h1:4222,nats://b:y@h2:4222", "nats://a:***@h1:4222,nats://b:***@h2:4222"},
      {"nats://h1:4222,nats://b:y@h2:4222", "nats://h1:4222,nats://b:***@h2:4222"},
      // Unescaped '@', '/' and ':' in a password are hidden with it.
      {"nats://u:p@ss/w:rd@h:4222", "nats://u:***@h:4222"},
      {"u:pw@h:4222", "u:***@h:4222"},
      {"redis://:pw@127.0.0.1:6379/0", "redis://:***@127.0.0.1:6379/0"},
      {"127.0.0.1:6379", "127.0.0.1:6379"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrlPassword(c.url), c.want) << c.url;
}

// A MongoDB user part without a colon is a user name, not a token.
TEST(MaskMongoPasswordTest, Table) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"mongodb://admin@h:27017/pay?authSource=admin", "mongodb://admin@h:27017/pay?authSource=admin"},
      {"mongodb://admin:pw@h1:27017,h2:27017/pay?x=1", "mongodb://admin:***@h1:27017,h2:27017/pay?x=1"},
      {"mongodb://admin:@h/pay?x=1", "mongodb://admin:***@h/pay?x=1"},
      {"mongodb://u:p@ss@h/pay?x=1", "mongodb://u:***@h/pay?x=1"},
      {"mongodb://h/pay?x=1", "mongodb://h/pay?x=1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskMongoPassword(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace paysvc::utils
