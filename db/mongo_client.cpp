/*
 * Opens a driver client pool from a URI and borrows clients from it for pings, collections and
 * database drops. Connect has to come first, as it sets the pool that the other calls draw on.
 * Driver failures become utils::Error values with the driver's code.
 */
#include "db/mongo_client.hpp"

#include <fmt/format.h>

namespace paysvc::db {

utils::Error MongoError(std::string_view call, const bson_error_t& error) {
  return utils::Error{fmt::format("{}: {}", call, error.message), static_cast<int>(error.code)};
}

// Keeps the driver's text bare, where MongoError puts the call's name in front.
utils::Error StoreError(const bson_error_t& error) {
  return utils::Error{error.message, static_cast<int>(error.code)};
}

utils::Result<MongoClient> MongoClient::Connect(const std::string& uri) {
  InitMongoc();
  bson_error_t error;
  UriPtr parsed(mongoc_uri_new_with_error(uri.c_str(), &error));
  if (!parsed) return std::unexpected(MongoError("mongoc_uri_new", error));
  // Creating the pool does not contact a server; PingPrimary does that.
  ClientPoolPtr pool(mongoc_client_pool_new_with_error(parsed.get(), &error));
  if (!pool) return std::unexpected(MongoError("mongoc_client_pool_new", error));
  // Must be set before the first client is popped.
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  MongoClient client;
  client.pool_ = std::shared_ptr<mongoc_client_pool_t>(pool.release(), ClientPoolDeleter{});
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
