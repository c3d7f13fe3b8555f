// The MongoDB holder and the store constructors of start-up, from the
// connection strings start-up found (app/stores.hpp asks the configuration
// service for them).
//
//   auto mongo = db::NewMongoDBFrom({"mongodb://127.0.0.1:27017/comm?w=1", ""});
//
// Every failure is returned: a string of the wrong form, a MongoDB client
// that cannot connect or ping its primary. Start-up decides what ends the
// process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "db/mongo_client.hpp"
#include "db/redis_client.hpp"
#include "db/store_clock.hpp"
#include "utils/error.hpp"

namespace paysvc::db {

// The MongoDB client and the database named in its connection string.
class MongoDB {
 public:
  MongoDB(MongoClient client, MongoDatabase database) : Client(std::move(client)), Database(std::move(database)) {}

  // The named collection of the default database.
  MongoCollection GetCollection(std::string_view name) const;
  // An empty dbname means the default database.
  MongoCollection GetDbCollection(std::string_view dbname, std::string_view name);
  // The cached handle of that database, made and cached on first use.
  MongoDatabase GetOrCreateDatabase(const std::string& name);

  MongoClient Client;
  MongoDatabase Database;
  // The server's clock, which the ledger's times are read on.
  StoreClock Clock;

 private:
  std::mutex mu_;  // no handler calls the cache today; the lock keeps later callers safe
  std::map<std::string, MongoDatabase, std::less<>> Databases;
};

// The holder from a connection string of the form
// mongodb://user:password@host:port/database?options.
utils::Result<std::shared_ptr<MongoDB>> createMongo(const std::string& dns, const MongoClientOptions& options = {});

// The client from "host:port#db[#user#password]"; it connects on first use.
utils::Result<std::shared_ptr<RedisClient>> createRedisClient(const std::string& conf);

// A connection string as start-up found it: the variable MONGO (REDIS) when
// it is set, else the value the configuration service gave (start-up asks it
// only then).
struct StoreSetting {
  std::string Value;
  std::string Env;  // the variable's value, empty when unset
};

// Prints the setting's two lines (passwords masked) and builds the holder as
// createMongo (the client as createRedisClient) does.
utils::Result<std::shared_ptr<MongoDB>> NewMongoDBFrom(const StoreSetting& setting,
                                                       const MongoClientOptions& options = {});
utils::Result<std::shared_ptr<RedisClient>> NewRedisFrom(const StoreSetting& setting);

namespace detail {

template <class... Opts>
MongoClientOptions ClientOptionsOf(const Opts&... opts) {
  MongoClientOptions out;
  bool found = false;
  (
      [&](const auto& o) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(o)>, MongoClientOptions>) {
          if (!found) out = o;
          found = true;
        }
      }(opts),
      ...);
  (void)found;
  return out;
}

}  // namespace detail

}  // namespace paysvc::db
