// The process-wide MongoDB holder and the store constructors of start-up.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "db/client/mongo_client.hpp"
#include "db/client/redis_client.hpp"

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

}  // namespace paysvc::db
