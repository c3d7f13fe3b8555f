// Which server-selection time-out a client gets: the connection string's own
// wins, then the configured setting, then the short default.
#include <gtest/gtest.h>

#include <string>

#include "db/mongo_client.hpp"

namespace paysvc::db {
namespace {

TEST(SelectionTimeoutTest, ConnectionStringThenSettingThenDefault) {
  struct Case {
    std::string uri;
    int64_t setting;  // as in the configuration file
    int32_t want;
  };
  const Case cases[] = {
      {"mongodb://127.0.0.1:27017/comm?authSource=admin", 0, 3000},
      {"mongodb://127.0.0.1:27017/comm?authSource=admin", -5, 3000},
      {"mongodb://127.0.0.1:27017/comm?authSource=admin", 1500, 1500},
      {"mongodb://127.0.0.1:27017/comm?serverSelectionTimeoutMS=200", 1500, 200},
      {"mongodb://127.0.0.1:27017/comm?serverselectiontimeoutms=30000", 0, 30000},
      {"mongodb://127.0.0.1:27017/comm?authSource=admin", 1LL << 40, INT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + " setting " + std::to_string(c.setting));
    auto uri = MongoClient::ParseUri(c.uri, MongoClientOptions::FromSetting(c.setting));
    ASSERT_TRUE(uri) << uri.error().text;
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri->get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, -1), c.want);
  }
}

}  // namespace
}  // namespace paysvc::db
