// The MongoDB holder and the store constructors of start-up: the MongoDB and
// Redis connection strings come from the configuration service over the bus.
//
//   auto mongo = db::NewMongoDBFromConfigDev(bus, "mongo");   // 5 s to ask
//   auto redis = db::NewRedisFromConfig(bus, "redis", std::chrono::seconds(1));
//
// The trailing options are passed on to the configuration request (the first
// duration among them is its time-out); the first MongoClientOptions among
// them sets up the MongoDB client. Every failure is returned: a value
// that cannot be asked for, a string of the wrong form, a MongoDB client that
// cannot connect or ping its primary. Start-up decides what ends the process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "comm/nats_config.hpp"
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

// The variable MONGO (REDIS) when it is set, else the value of the key asked
// on subject (the configuration service is asked only then), built as above.
utils::Result<std::shared_ptr<MongoDB>> NewMongoDBFromConfigFor(comm::NatsBus& bus, std::string_view subject,
                                                                std::string_view mongoConfKey, comm::Duration timeout,
                                                                const MongoClientOptions& options = {});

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
utils::Result<std::shared_ptr<RedisClient>> NewRedisFromConfigFor(comm::NatsBus& bus, std::string_view subject,
                                                                  std::string_view redisConfKey,
                                                                  comm::Duration timeout);

template <class... Opts>
utils::Result<std::shared_ptr<MongoDB>> NewMongoDBFromConfig(comm::NatsBus& bus, std::string_view mongoConfKey,
                                                             const Opts&... options) {
  return NewMongoDBFromConfigFor(bus, comm::kSubjectRequestConfig, mongoConfKey,
                                 comm::detail::TimeoutOf(options...), detail::ClientOptionsOf(options...));
}
template <class... Opts>
utils::Result<std::shared_ptr<MongoDB>> NewMongoDBFromConfigDev(comm::NatsBus& bus, std::string_view mongoConfKey,
                                                                const Opts&... options) {
  return NewMongoDBFromConfigFor(bus, comm::kSubjectRequestConfigDev, mongoConfKey,
                                 comm::detail::TimeoutOf(options...), detail::ClientOptionsOf(options...));
}
template <class... Opts>
utils::Result<std::shared_ptr<RedisClient>> NewRedisFromConfig(comm::NatsBus& bus, std::string_view redisConfKey,
                                                               const Opts&... options) {
  return NewRedisFromConfigFor(bus, comm::kSubjectRequestConfig, redisConfKey, comm::detail::TimeoutOf(options...));
}
template <class... Opts>
utils::Result<std::shared_ptr<RedisClient>> NewRedisFromConfigDev(comm::NatsBus& bus, std::string_view redisConfKey,
                                                                  const Opts&... options) {
  return NewRedisFromConfigFor(bus, comm::kSubjectRequestConfigDev, redisConfKey,
                               comm::detail::TimeoutOf(options...));
}

// The service's two stores: MongoDB from the development value of the key
// "mongo", Redis from the value of the key "redis".
utils::Result<std::shared_ptr<MongoDB>> NewConfigMongoDB(comm::NatsBus& bus, const MongoClientOptions& options = {});
utils::Result<std::shared_ptr<RedisClient>> NewConfigRedisClient(comm::NatsBus& bus);

}  // namespace paysvc::db
