#include "db/mongo_db.hpp"

#include "comm/nats_config.hpp"

namespace paysvc::db {

std::shared_ptr<MongoDB> GMongoDb;

MongoCollection MongoDB::GetCollection(std::string_view name) const { return Database.GetCollection(name); }

MongoCollection MongoDB::GetDbCollection(std::string_view dbname, std::string_view name) {
  if (dbname.empty()) return GetCollection(name);
  return GetOrCreateDatabase(std::string(dbname)).GetCollection(name);
}

MongoDatabase MongoDB::GetOrCreateDatabase(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = Databases.find(name);
  if (it == Databases.end()) it = Databases.emplace(name, MongoDatabase(Client, name)).first;
  return it->second;
}

utils::Result<std::shared_ptr<MongoDB>> NewConfigMongoDB(comm::NatsBus& bus, const MongoClientOptions& options) {
  auto m = comm::NewMongoDBFromConfigDev(bus, "mongo", options);
  if (!m) return std::unexpected(m.error());
  GMongoDb = std::make_shared<MongoDB>(m->Client, m->Database);
  return GMongoDb;
}

utils::Result<std::shared_ptr<RedisClient>> NewConfigRedisClient(comm::NatsBus& bus) {
  return comm::NewRedisFromConfig(bus, "redis");
}

}  // namespace paysvc::db
