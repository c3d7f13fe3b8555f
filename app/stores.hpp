// The stores' connection strings as start-up finds them: the variable MONGO
// (REDIS) when it is set, else the value of the key asked of the
// configuration service over the bus; then the stores built from them.
//
//   auto mongo = app::NewMongoDBFromConfigDev(bus, "mongo");   // 5 s to ask
//   auto redis = app::NewRedisFromConfig(bus, "redis", std::chrono::seconds(1));
//
// The trailing options are passed on to the configuration request (the first
// duration among them is its time-out); the first MongoClientOptions among
// them sets up the MongoDB client. Every failure is returned: a value that
// cannot be asked for, and those of db::NewMongoDBFrom and db::NewRedisFrom.
#pragma once

#include <memory>
#include <string_view>

#include "comm/nats_config.hpp"
#include "db/mongo_db.hpp"
#include "utils/error.hpp"

namespace paysvc::app {

// The variable `env` when it is set, else the value of key on subject.
utils::Result<db::StoreSetting> StoreSettingFor(comm::NatsBus& bus, const char* env, std::string_view subject,
                                                std::string_view key, comm::Duration timeout);

utils::Result<std::shared_ptr<db::MongoDB>> NewMongoDBFromConfigFor(comm::NatsBus& bus, std::string_view subject,
                                                                    std::string_view mongoConfKey,
                                                                    comm::Duration timeout,
                                                                    const db::MongoClientOptions& options);
utils::Result<std::shared_ptr<db::RedisClient>> NewRedisFromConfigFor(comm::NatsBus& bus, std::string_view subject,
                                                                      std::string_view redisConfKey,
                                                                      comm::Duration timeout);

template <class... Opts>
utils::Result<std::shared_ptr<db::MongoDB>> NewMongoDBFromConfig(comm::NatsBus& bus, std::string_view mongoConfKey,
                                                                 const Opts&... options) {
  return NewMongoDBFromConfigFor(bus, comm::kSubjectRequestConfig, mongoConfKey,
                                 comm::detail::TimeoutOf(options...), db::detail::ClientOptionsOf(options...));
}
template <class... Opts>
utils::Result<std::shared_ptr<db::MongoDB>> NewMongoDBFromConfigDev(comm::NatsBus& bus, std::string_view mongoConfKey,
                                                                    const Opts&... options) {
  return NewMongoDBFromConfigFor(bus, comm::kSubjectRequestConfigDev, mongoConfKey,
                                 comm::detail::TimeoutOf(options...), db::detail::ClientOptionsOf(options...));
}
template <class... Opts>
utils::Result<std::shared_ptr<db::RedisClient>> NewRedisFromConfig(comm::NatsBus& bus, std::string_view redisConfKey,
                                                                   const Opts&... options) {
  return NewRedisFromConfigFor(bus, comm::kSubjectRequestConfig, redisConfKey, comm::detail::TimeoutOf(options...));
}
template <class... Opts>
utils::Result<std::shared_ptr<db::RedisClient>> NewRedisFromConfigDev(comm::NatsBus& bus, std::string_view redisConfKey,
                                                                      const Opts&... options) {
  return NewRedisFromConfigFor(bus, comm::kSubjectRequestConfigDev, redisConfKey,
                               comm::detail::TimeoutOf(options...));
}

// The service's two stores: MongoDB from the development value of the key
// "mongo", Redis from the value of the key "redis".
utils::Result<std::shared_ptr<db::MongoDB>> NewConfigMongoDB(comm::NatsBus& bus,
                                                             const db::MongoClientOptions& options = {});
utils::Result<std::shared_ptr<db::RedisClient>> NewConfigRedisClient(comm::NatsBus& bus);

}  // namespace paysvc::app
