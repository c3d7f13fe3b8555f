// The process-wide MongoDB holder and the store constructors of start-up.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "db/client/mongo_client.hpp"
#include "db/client/redis_client.hpp"
#include "utils/error.hpp"

namespace paysvc::comm {
class NatsBus;
}

namespace paysvc::db {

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

 private:
  std::mutex mu_;  // no handler calls the cache today; the lock keeps later callers safe
  std::map<std::string, MongoDatabase, std::less<>> Databases;
};

// Set once by NewConfigMongoDB during start-up, read afterwards.
extern std::shared_ptr<MongoDB> GMongoDb;

// From the development value of the key "mongo" (MONGO replaces it); sets
// GMongoDb. Ends the process with status 2 when the store cannot be reached.
utils::Result<std::shared_ptr<MongoDB>> NewConfigMongoDB(comm::NatsBus& bus, const MongoClientOptions& options = {});
// From the value of the key "redis" (REDIS replaces it); the client connects
// on first use. Ends the process with status 2 when the value cannot be asked for.
utils::Result<std::shared_ptr<RedisClient>> NewConfigRedisClient(comm::NatsBus& bus);

}  // namespace paysvc::db
