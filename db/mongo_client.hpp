// The MongoDB client, database and collection handles shared by the store
// constructors and the repository. Copies of a client share one connection
// pool, so they are cheap and safe to use from several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "db/mongoc_handles.hpp"
#include "utils/error.hpp"

namespace paysvc::db {

class MongoCollection;

// The driver's own server-selection time-out is 30 s: a store outage would
// hold every request that long, past the callers' own time-outs, so that
// they retry into the same wait. A short one makes them fail fast with the
// driver's error, and the next call after the store is back succeeds.
inline constexpr std::chrono::milliseconds kServerSelectionTimeout{3000};

struct MongoClientOptions {
  // Used unless the connection string sets serverSelectionTimeoutMS.
  std::chrono::milliseconds ServerSelectionTimeout = kServerSelectionTimeout;

  // The setting of the configuration file: 0 or less means the default.
  static MongoClientOptions FromSetting(int64_t serverSelectionTimeoutMS);
};

class MongoClient {
 public:
  // Parses the connection string and makes the pool; no connection yet.
  static utils::Result<MongoClient> Connect(const std::string& uri, const MongoClientOptions& options = {});
  // The parsed connection string with the options applied.
  static utils::Result<UriPtr> ParseUri(const std::string& uri, const MongoClientOptions& options = {});

  // Asks the primary for a ping; waits at most the server selection time-out.
  utils::Result<void> PingPrimary() const;

  // A client for one operation. Every call waits at most the server selection
  // time-out for the store, also when many come at once during an outage: in
  // the driver's pool each would wait the whole time-out for the server, so
  // that at a few tens of calls a second the callers pile up behind one
  // another (and behind the bus's limit of requests in flight). So while the
  // pool knows no primary (once it had found one), only kStoreProbes callers
  // at a time wait for it; the others get a client of a second pool whose
  // selection gives up at once, and their operation fails at once in the
  // driver's words ("No suitable servers found ..."). Once the store is found
  // again every caller goes through.
  PooledClient Pop() const;
  bool Valid() const { return pool_ != nullptr; }

 private:
  struct Gate;
  std::shared_ptr<mongoc_client_pool_t> pool_;
  std::shared_ptr<Gate> gate_;
};

// Callers that wait for the store's selection at once while it is down.
inline constexpr int kStoreProbes = 4;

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
