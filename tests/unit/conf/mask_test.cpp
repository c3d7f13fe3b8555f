// Passwords in connection strings, and sub-merchants' tokens in signed
// Alipay requests, shown on screen.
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

// An order string or URL as a reply's Result holds it: the bus writes '&'
// inside a JSON text as \u0026.
TEST(MaskAppAuthTokenTest, Table) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"app_id=2021&sign=abc", "app_id=2021&sign=abc"},
      {"alipay_root_cert_sn=x&app_auth_token=202401BB-tok.en_~1&app_cert_sn=y",
       "alipay_root_cert_sn=x&app_auth_token=***&app_cert_sn=y"},
      {R"("a=1\u0026app_auth_token=tok%2B+1\u0026b=2")", R"("a=1\u0026app_auth_token=***\u0026b=2")"},
      {"https://gw/gateway.do?app_auth_token=t1&x=1&app_auth_token=t2", "https://gw/gateway.do?app_auth_token=***&x=1&app_auth_token=***"},
      {"app_auth_token=", "app_auth_token=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskAppAuthToken(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace paysvc::utils
