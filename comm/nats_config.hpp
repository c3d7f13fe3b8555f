// The configuration-service client: values asked by key over the bus, and the
// store handles built from the MongoDB and Redis connection strings it gives.
//
//   auto dns = comm::RequestConfigDev(bus, "mongo");              // 5 s
//   auto dns = comm::RequestConfig(bus, "mongo", std::chrono::seconds(1));
//   auto mongo = comm::NewMongoDBFromConfigDev(bus, "mongo");
//   auto redis = comm::NewRedisFromConfig(bus, "redis");
//
// The trailing options of every operation are any values; the first one that
// is a std::chrono::duration is the time-out, 5 seconds otherwise, and for the
// MongoDB constructors the first db::MongoClientOptions sets up the client.
//
// Start-up aborts (the process ends with status 2 after writing the error to
// standard error) where the store cannot be built at all: a MongoDB client
// that cannot connect or ping its primary, a Redis value that cannot be asked
// for. The Try* forms return those errors instead, with code kAbortCode, so
// that tests can check them; the plain forms are thin wrappers over them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "comm/nats_bus.hpp"
#include "db/client/mongo_client.hpp"
#include "db/client/redis_client.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace paysvc::comm {

inline constexpr std::string_view kSubjectRequestConfig = "request.configer";
inline constexpr std::string_view kSubjectRequestConfigDev = "request.configer.dev";
inline constexpr std::string_view kSubjectSetConfig = "set.configer";
inline constexpr Duration kConfigTimeout = std::chrono::seconds(5);
// Error code of the failures that end start-up (negative: no NATS status,
// HTTP status or errno takes it).
inline constexpr int kAbortCode = -2;

struct ReqConfiger {
  std::string Name;
};
struct SetConfiger {
  std::string Name;
  std::string Value;
  std::string DevValue;
};
void WriteJson(utils::JsonWriter& w, const ReqConfiger& r);
void WriteJson(utils::JsonWriter& w, const SetConfiger& r);
utils::Result<void> ReadJson(const boost::json::value& jv, ReqConfiger& out);
utils::Result<void> ReadJson(const boost::json::value& jv, SetConfiger& out);

// The MongoDB client and the database named in its connection string.
struct MongoDB {
  db::MongoClient Client;
  db::MongoDatabase Database;

  db::MongoCollection GetCollection(std::string_view name) const { return Database.GetCollection(name); }
};

namespace detail {

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class... Opts>
Duration TimeoutOf(const Opts&... opts) {
  Duration out = kConfigTimeout;
  bool found = false;
  (
      [&](const auto& o) {
        if constexpr (IsDuration<std::remove_cvref_t<decltype(o)>>::value) {
          if (!found) out = std::chrono::duration_cast<Duration>(o);
          found = true;
        }
      }(opts),
      ...);
  (void)found;
  return out;
}

template <class T, class... Opts>
T FirstOf(T fallback, const Opts&... opts) {
  bool found = false;
  (
      [&](const auto& o) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(o)>, T>) {
          if (!found) fallback = o;
          found = true;
        }
      }(opts),
      ...);
  (void)found;
  return fallback;
}

}  // namespace detail

utils::Result<std::string> RequestConfigFor(NatsBus& bus, std::string_view subject, std::string_view key,
                                            Duration timeout);
utils::Result<std::string> SetConfigFor(NatsBus& bus, std::string_view key, std::string_view value, bool dev,
                                        Duration timeout);

template <class... Opts>
utils::Result<std::string> RequestConfig(NatsBus& bus, std::string_view key, const Opts&... options) {
  return RequestConfigFor(bus, kSubjectRequestConfig, key, detail::TimeoutOf(options...));
}
template <class... Opts>
utils::Result<std::string> RequestConfigDev(NatsBus& bus, std::string_view key, const Opts&... options) {
  return RequestConfigFor(bus, kSubjectRequestConfigDev, key, detail::TimeoutOf(options...));
}
template <class... Opts>
utils::Result<std::string> SetConfig(NatsBus& bus, std::string_view key, std::string_view Value,
                                     const Opts&... options) {
  return SetConfigFor(bus, key, Value, false, detail::TimeoutOf(options...));
}
template <class... Opts>
utils::Result<std::string> SetDevConfig(NatsBus& bus, std::string_view key, std::string_view Value,
                                        const Opts&... options) {
  return SetConfigFor(bus, key, Value, true, detail::TimeoutOf(options...));
}

// The handle from a connection string of the form
// mongodb://user:password@host:port/database?options.
utils::Result<MongoDB> TryCreateMongo(const std::string& dns, const db::MongoClientOptions& options = {});
utils::Result<MongoDB> createMongo(const std::string& dns, const db::MongoClientOptions& options = {});

// The client from "host:port#db[#user#password]"; it connects on first use.
utils::Result<std::shared_ptr<db::RedisClient>> createRedisClient(const std::string& conf);

utils::Result<MongoDB> TryNewMongoDBFromConfigFor(NatsBus& bus, std::string_view subject,
                                                  std::string_view mongoConfKey, Duration timeout,
                                                  const db::MongoClientOptions& options = {});
utils::Result<std::shared_ptr<db::RedisClient>> TryNewRedisFromConfigFor(NatsBus& bus, std::string_view subject,
                                                                         std::string_view redisConfKey,
                                                                         Duration timeout);

// Ends the process with status 2 when the error is one that aborts start-up;
// otherwise hands the result back.
template <class T>
utils::Result<T> AbortOnFatal(utils::Result<T> r);
[[noreturn]] void AbortStartup(const utils::Error& e);

template <class T>
utils::Result<T> AbortOnFatal(utils::Result<T> r) {
  if (!r && r.error().code == kAbortCode) AbortStartup(r.error());
  return r;
}

template <class... Opts>
utils::Result<MongoDB> NewMongoDBFromConfig(NatsBus& bus, std::string_view mongoConfKey, const Opts&... options) {
  return AbortOnFatal(
      TryNewMongoDBFromConfigFor(bus, kSubjectRequestConfig, mongoConfKey, detail::TimeoutOf(options...),
                                            detail::FirstOf(db::MongoClientOptions{}, options...)));
}
template <class... Opts>
utils::Result<MongoDB> NewMongoDBFromConfigDev(NatsBus& bus, std::string_view mongoConfKey, const Opts&... options) {
  return AbortOnFatal(
      TryNewMongoDBFromConfigFor(bus, kSubjectRequestConfigDev, mongoConfKey, detail::TimeoutOf(options...),
                                            detail::FirstOf(db::MongoClientOptions{}, options...)));
}
template <class... Opts>
utils::Result<std::shared_ptr<db::RedisClient>> NewRedisFromConfig(NatsBus& bus, std::string_view redisConfKey,
                                                                   const Opts&... options) {
  return AbortOnFatal(
      TryNewRedisFromConfigFor(bus, kSubjectRequestConfig, redisConfKey, detail::TimeoutOf(options...)));
}
template <class... Opts>
utils::Result<std::shared_ptr<db::RedisClient>> NewRedisFromConfigDev(NatsBus& bus, std::string_view redisConfKey,
                                                                      const Opts&... options) {
  return AbortOnFatal(
      TryNewRedisFromConfigFor(bus, kSubjectRequestConfigDev, redisConfKey, detail::TimeoutOf(options...)));
}

}  // namespace paysvc::comm
