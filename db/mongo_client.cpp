#include "db/mongo_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace paysvc::db {

utils::Error MongoError(std::string_view call, const bson_error_t& error) {
  return utils::Error{fmt::format("{}: {}", call, error.message), static_cast<int>(error.code), utils::Domain::kStore, nullptr};
}

utils::Error StoreError(const bson_error_t& error) {
  return utils::Error{error.message, static_cast<int>(error.code), utils::Domain::kStore, nullptr};
}

MongoClientOptions MongoClientOptions::FromSetting(int64_t serverSelectionTimeoutMS) {
  MongoClientOptions o;
  // The driver keeps the value as a 32-bit number of milliseconds.
  if (serverSelectionTimeoutMS > 0) {
    o.ServerSelectionTimeout = std::chrono::milliseconds(std::min<int64_t>(serverSelectionTimeoutMS, INT32_MAX));
  }
  return o;
}

// What the callers of one pool know of its store, and the pool whose
// selection fails at once.
struct MongoClient::Gate {
  std::shared_ptr<mongoc_client_pool_t> fast;
  std::mutex mu;
  // The store was found once: a store not known now is an outage, not the
  // discovery of a fresh pool, and only kStoreProbes callers wait for it.
  bool seen = false;
  int probing = 0;  // callers waiting for a selection now
};

namespace {

// Whether the pool's monitor knows a server that takes this service's
// operations (the primary of a replica set) right now; no I/O.
bool PrimaryKnown(mongoc_client_t* client) {
  size_t n = 0;
  mongoc_server_description_t** all = mongoc_client_get_server_descriptions(client, &n);
  bool known = false;
  for (size_t i = 0; i < n && !known; ++i) {
    const std::string_view type = mongoc_server_description_type(all[i]);
    known = type == "Standalone" || type == "RSPrimary" || type == "Mongos" || type == "LoadBalancer";
  }
  mongoc_server_descriptions_destroy_all(all, n);
  return known;
}

}  // namespace

PooledClient MongoClient::Pop() const {
  PooledClient client(pool_);
  if (!gate_) return client;  // a default-made client: no pool, no gate
  Gate& gate = *gate_;
  if (PrimaryKnown(client.get())) {
    std::lock_guard lk(gate.mu);
    gate.seen = true;
    return client;
  }
  {
    std::lock_guard lk(gate.mu);
    if (gate.seen && gate.probing >= kStoreProbes) return PooledClient(gate.fast);
    ++gate.probing;
  }
  bson_error_t error;
  mongoc_server_description_t* sd = mongoc_client_select_server(client.get(), false, nullptr, &error);
  const bool found = sd != nullptr;
  mongoc_server_description_destroy(sd);
  {
    std::lock_guard lk(gate.mu);
    --gate.probing;
    gate.seen = gate.seen || found;
  }
  // The selection time-out is spent: the operation must not wait it again.
  if (!found) return PooledClient(gate.fast);
  return client;
}

utils::Result<UriPtr> MongoClient::ParseUri(const std::string& uri, const MongoClientOptions& options) {
  InitMongoc();
  bson_error_t error;
  UriPtr parsed(mongoc_uri_new_with_error(uri.c_str(), &error));
  if (!parsed) return std::unexpected(MongoError("mongoc_uri_new", error));
  if (!mongoc_uri_has_option(parsed.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS)) {
    const auto ms = std::clamp<int64_t>(options.ServerSelectionTimeout.count(), 1, INT32_MAX);
    mongoc_uri_set_option_as_int32(parsed.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, static_cast<int32_t>(ms));
  }
  return parsed;
}

utils::Result<MongoClient> MongoClient::Connect(const std::string& uri, const MongoClientOptions& options) {
  auto parsed = ParseUri(uri, options);
  if (!parsed) return std::unexpected(parsed.error());
  bson_error_t error;
  ClientPoolPtr pool(mongoc_client_pool_new_with_error(parsed->get(), &error));
  if (!pool) return std::unexpected(MongoError("mongoc_client_pool_new", error));
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  // The same store with a selection that gives up at once (the driver's
  // least, 1 ms); its own monitor keeps the reason of the last failure.
  mongoc_uri_set_option_as_int32(parsed->get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 1);
  ClientPoolPtr fast(mongoc_client_pool_new_with_error(parsed->get(), &error));
  if (!fast) return std::unexpected(MongoError("mongoc_client_pool_new", error));
  mongoc_client_pool_set_error_api(fast.get(), MONGOC_ERROR_API_VERSION_2);
  MongoClient client;
  client.pool_ = std::shared_ptr<mongoc_client_pool_t>(pool.release(), ClientPoolDeleter{});
  client.gate_ = std::make_shared<Gate>();
  client.gate_->fast = std::shared_ptr<mongoc_client_pool_t>(fast.release(), ClientPoolDeleter{});
  // The monitor of a pool starts with its first client: this one is watching
  // the store before it is needed.
  { PooledClient start(client.gate_->fast); }
  return client;
}

utils::Result<void> MongoClient::PingPrimary() const {
  PooledClient client = Pop();
  codec::BsonPtr cmd(BCON_NEW("ping", BCON_INT32(1)));
  ReadPrefsPtr primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_client_command_simple(client.get(), "admin", cmd.get(), primary.get(), &reply, &error);
  // The driver initialises reply on failure too, so it is destroyed before ok is tested.
  bson_destroy(&reply);
  if (!ok) return std::unexpected(MongoError("ping", error));
  return utils::Ok();
}

MongoCollection MongoDatabase::GetCollection(std::string_view name) const {
  PooledClient client = client_.Pop();
  CollectionPtr coll(mongoc_client_get_collection(client.get(), name_.c_str(), std::string(name).c_str()));
  // A collection handle must not outlive its client, so both move into the result together.
  return MongoCollection(std::move(client), std::move(coll));
}

utils::Result<void> MongoDatabase::Drop() const {
  PooledClient client = client_.Pop();
  // Declared after client, so it is destroyed before the client is given back.
  DatabasePtr db(mongoc_client_get_database(client.get(), name_.c_str()));
  bson_error_t error;
  if (!mongoc_database_drop(db.get(), &error)) return std::unexpected(MongoError("drop database", error));
  return utils::Ok();
}

}  // namespace paysvc::db
