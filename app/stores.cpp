/*
 * Looks up a store's connection string, then hands the setting to the db factory, so a failed
 * lookup returns its error before any client is built.
 */
#include "app/stores.hpp"

#include <cstdlib>
#include <string>

namespace paysvc::app {

utils::Result<db::StoreSetting> StoreSettingFor(comm::NatsBus& bus, const char* env, std::string_view subject,
                                                std::string_view key, comm::Duration timeout) {
  // The variable, when set, is the whole answer: the configuration service is
  // then not needed for it.
  const char* set = std::getenv(env);
  // getenv gives null for an unset variable, and a std::string must not be built from null; unset
  // and set-but-empty both become "" and go on to the bus.
  const std::string from_env = set != nullptr ? set : "";
  if (!from_env.empty()) return db::StoreSetting{from_env, from_env};
  auto value = comm::RequestConfigFor(bus, subject, key, timeout);
  if (!value) return std::unexpected(value.error());
  // from_env is necessarily empty here, so an empty second field marks a value that came over the
  // bus; above, both fields hold the variable's text.
  return db::StoreSetting{std::move(*value), from_env};
}

utils::Result<std::shared_ptr<db::MongoDB>> NewMongoDBFromConfigFor(comm::NatsBus& bus, std::string_view subject,
                                                                    std::string_view mongoConfKey,
                                                                    comm::Duration timeout,
                                                                    const db::MongoClientOptions& options) {
  // The name is fixed, so when MONGO is set, calls with different keys or subjects all get that
  // same value.
  auto setting = StoreSettingFor(bus, "MONGO", subject, mongoConfKey, timeout);
  if (!setting) return std::unexpected(setting.error());
  return db::NewMongoDBFrom(*setting, options);
}

utils::Result<std::shared_ptr<db::RedisClient>> NewRedisFromConfigFor(comm::NatsBus& bus, std::string_view subject,
                                                                      std::string_view redisConfKey,
                                                                      comm::Duration timeout) {
  auto setting = StoreSettingFor(bus, "REDIS", subject, redisConfKey, timeout);
  if (!setting) return std::unexpected(setting.error());
  return db::NewRedisFrom(*setting);
}

utils::Result<std::shared_ptr<db::MongoDB>> NewConfigMongoDB(comm::NatsBus& bus, const db::MongoClientOptions& options) {
  return NewMongoDBFromConfigDev(bus, "mongo", options);
}

utils::Result<std::shared_ptr<db::RedisClient>> NewConfigRedisClient(comm::NatsBus& bus) {
  // No duration is passed, so TimeoutOf settles the time-out without one.
  return NewRedisFromConfig(bus, "redis");
}

}  // namespace paysvc::app
