// The MongoDB client, database and collection handles shared by the store
// constructors and the repository. Copies of a client share one connection
// pool, so they are cheap and safe to use from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/mongoc_handles.hpp"
#include "utils/error.hpp"

namespace paysvc::db {

class MongoCollection;

class MongoClient {
 public:
  // Parses the connection string and makes the pool; no connection yet.
  static utils::Result<MongoClient> Connect(const std::string& uri);

  // Asks the primary for a ping; waits at most the server selection time-out.
  utils::Result<void> PingPrimary() const;

  PooledClient Pop() const { return PooledClient(pool_); }
  bool Valid() const { return pool_ != nullptr; }

 private:
  std::shared_ptr<mongoc_client_pool_t> pool_;
};

class MongoDatabase {
 public:
  MongoDatabase() = default;
  MongoDatabase(MongoClient client, std::string name) : client_(std::move(client)), name_(std::move(name)) {}

  MongoCollection GetCollection(std::string_view name) const;
  // Removes the database with all its collections.
  utils::Result<void> Drop() const;

  const std::string& Name() const { return name_; }
  const MongoClient& Client() const { return client_; }

 private:
  MongoClient client_;
  std::string name_;
};

// A collection handle together with the pooled client it was made from; the
// client goes back to the pool when the handle is destroyed.
class MongoCollection {
 public:
  MongoCollection(PooledClient client, CollectionPtr coll) : client_(std::move(client)), coll_(std::move(coll)) {}
  mongoc_collection_t* get() const { return coll_.get(); }

 private:
  PooledClient client_;  // declared first: the collection is destroyed before the client is returned
  CollectionPtr coll_;
};

// The text of a libmongoc error, naming the failed call.
utils::Error MongoError(std::string_view call, const bson_error_t& error);
// A refusal or failure of a store operation, in the store's own words: callers
// pass it on to their peers as it stands.
utils::Error StoreError(const bson_error_t& error);

}  // namespace paysvc::db
