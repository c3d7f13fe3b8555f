// The Redis client: built at start-up and held; it connects on first use.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "db/redis_handles.hpp"
#include "utils/error.hpp"

namespace paysvc::db {

struct RedisOptions {
  std::string Addr;  // host:port
  int DB = 0;
  std::string Username;  // both empty: no AUTH
  std::string Password;
};

struct RedisReplyValue {
  int Type = 0;  // REDIS_REPLY_*
  std::string Str;
  long long Integer = 0;
  std::vector<RedisReplyValue> Elements;
};

class RedisClient {
 public:
  explicit RedisClient(RedisOptions options, std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : options_(std::move(options)), timeout_(timeout) {}
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Sends one command. The first call connects, authenticates when a user
  // name and password are set and selects the database; after a connection
  // failure the next call connects again. A Redis error reply is an error.
  utils::Result<RedisReplyValue> Do(const std::vector<std::string>& args);

  const RedisOptions& Options() const { return options_; }
  bool Connected() const;

 private:
  utils::Result<void> ConnectLocked();
  utils::Result<RedisReplyValue> CommandLocked(const std::vector<std::string>& args);

  const RedisOptions options_;
  const std::chrono::milliseconds timeout_;
  mutable std::mutex mu_;  // a hiredis context serves one caller at a time
  RedisContextPtr ctx_;
};

}  // namespace paysvc::db
