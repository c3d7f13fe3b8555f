#include "db/mongo_db.hpp"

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

}  // namespace paysvc::db
