#include "db/mongo_db.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "utils/mask.hpp"
#include "utils/printer.hpp"
#include "utils/redis_mask.hpp"

namespace paysvc::db {
namespace {

// Our own example of the expected MongoDB form, shown in the format error.
constexpr std::string_view kMongoExample = "mongodb://user:password@127.0.0.1:27017/comm?authSource=admin";
constexpr std::string_view kRedisExample = "127.0.0.1:16379";

// The password of a connection string, for scrubbing error texts that might
// quote the string back.
std::string MongoPassword(std::string_view dns) {
  const auto scheme = dns.find("://");
  const auto start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto at = dns.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  const auto user = dns.substr(start, at - start);
  const auto colon = user.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(user.substr(colon + 1));
}

utils::Error Scrubbed(utils::Error e, const std::string& secret) {
  if (secret.empty()) return e;
  for (size_t pos = e.text.find(secret); pos != std::string::npos; pos = e.text.find(secret, pos + 3)) {
    e.text.replace(pos, secret.size(), "***");
  }
  return e;
}

std::vector<std::string> SplitHash(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t hash = s.find('#', start);
    parts.push_back(s.substr(start, hash == std::string::npos ? std::string::npos : hash - start));
    if (hash == std::string::npos) break;
    start = hash + 1;
  }
  return parts;
}

}  // namespace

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

utils::Result<std::shared_ptr<MongoDB>> createMongo(const std::string& dns, const MongoClientOptions& options) {
  const auto slash = dns.rfind('/');
  const auto question = dns.rfind('?');
  const auto format_error = [] { return utils::Fail("config is not format of " + std::string(kMongoExample)); };
  if (question == std::string::npos || (slash != std::string::npos && question < slash)) return format_error();
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::string name = dns.substr(name_start, question - name_start);
  utils::Println("mongo-format database => ", name);
  if (name.empty()) return format_error();

  const std::string secret = MongoPassword(dns);
  auto client = MongoClient::Connect(dns, options);
  if (!client) return std::unexpected(Scrubbed(client.error(), secret));
  if (auto ping = client->PingPrimary(); !ping) return std::unexpected(Scrubbed(ping.error(), secret));
  return std::make_shared<MongoDB>(*client, MongoDatabase(*client, name));
}

utils::Result<std::shared_ptr<RedisClient>> createRedisClient(const std::string& conf) {
  const auto parts = SplitHash(conf);
  if (parts.size() < 2) {
    return utils::Fail("无效redis地址 需要" + std::string(kRedisExample) + "#0#username#password当前 " + conf);
  }
  utils::Println("redis-format addr => ", parts[0]);
  // Read like strconv.Atoi: an optional sign, then decimal digits only.
  std::string_view digits = parts[1];
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int db_number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), db_number);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return utils::Fail("非法redis数据库 id");
  }
  RedisOptions options{parts[0], db_number, "", ""};
  if (parts.size() == 4) {
    options.Username = parts[2];
    options.Password = parts[3];
  }
  return std::make_shared<RedisClient>(std::move(options));
}

utils::Result<std::shared_ptr<MongoDB>> NewMongoDBFrom(const StoreSetting& setting, const MongoClientOptions& options) {
  utils::Println("config mongodns => ", utils::MaskMongoPassword(setting.Value));
  utils::Println("env mongodns => ", utils::MaskMongoPassword(setting.Env));
  return createMongo(setting.Value, options);
}

utils::Result<std::shared_ptr<RedisClient>> NewRedisFrom(const StoreSetting& setting) {
  utils::Println("config rediscnf => ", utils::MaskRedisPassword(setting.Value));
  utils::Println("env rediscnf => ", utils::MaskRedisPassword(setting.Env));
  return createRedisClient(setting.Value);
}

}  // namespace paysvc::db
