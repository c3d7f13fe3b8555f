#include "comm/nats_config.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/mask.hpp"
#include "utils/printer.hpp"
#include "utils/redis_mask.hpp"

namespace paysvc::comm {
namespace {

// Our own example of the expected MongoDB form, shown in the format error.
constexpr std::string_view kMongoExample = "mongodb://user:password@127.0.0.1:27017/comm?authSource=admin";
constexpr std::string_view kRedisExample = "127.0.0.1:16379";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

utils::Error Fatal(utils::Error e) {
  e.code = kAbortCode;
  return e;
}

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

void WriteJson(utils::JsonWriter& w, const ReqConfiger& r) { w.BeginObject().Field("Name", r.Name).EndObject(); }

void WriteJson(utils::JsonWriter& w, const SetConfiger& r) {
  w.BeginObject().Field("Name", r.Name).Field("Value", r.Value).Field("DevValue", r.DevValue).EndObject();
}

namespace {

utils::Result<void> ReadText(const boost::json::object& obj, std::string_view key, std::string& out) {
  auto v = utils::GetString(obj, key);
  if (!v) return std::unexpected(v.error());
  if (*v) out = std::move(**v);
  return utils::Ok();
}

}  // namespace

utils::Result<void> ReadJson(const boost::json::value& jv, ReqConfiger& out) {
  if (!jv.is_object()) return utils::Fail("json: cannot unmarshal into ReqConfiger");
  return ReadText(jv.get_object(), "Name", out.Name);
}

utils::Result<void> ReadJson(const boost::json::value& jv, SetConfiger& out) {
  if (!jv.is_object()) return utils::Fail("json: cannot unmarshal into SetConfiger");
  const auto& obj = jv.get_object();
  if (auto r = ReadText(obj, "Name", out.Name); !r) return r;
  if (auto r = ReadText(obj, "Value", out.Value); !r) return r;
  return ReadText(obj, "DevValue", out.DevValue);
}

utils::Result<std::string> RequestConfigFor(NatsBus& bus, std::string_view subject, std::string_view key,
                                            Duration timeout) {
  std::string value;
  auto r = bus.RequestApi(subject, ReqConfiger{std::string(key)}, timeout, value);
  if (!r) return std::unexpected(r.error());
  return value;
}

utils::Result<std::string> SetConfigFor(NatsBus& bus, std::string_view key, std::string_view value, bool dev,
                                        Duration timeout) {
  SetConfiger req{std::string(key), "", ""};
  (dev ? req.DevValue : req.Value) = std::string(value);
  std::string result;
  auto r = bus.RequestApi(kSubjectSetConfig, req, timeout, result);
  if (!r) return std::unexpected(r.error());
  return result;
}

void AbortStartup(const utils::Error& e) {
  (void)utils::WriteAll(2, e.text + "\n");
  std::fflush(nullptr);
  std::quick_exit(2);
}

utils::Result<MongoDB> TryCreateMongo(const std::string& dns) {
  const auto slash = dns.rfind('/');
  const auto question = dns.rfind('?');
  const auto format_error = [] { return utils::Fail("config is not format of " + std::string(kMongoExample)); };
  if (question == std::string::npos || (slash != std::string::npos && question < slash)) return format_error();
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::string name = dns.substr(name_start, question - name_start);
  utils::Println("mongo-format database => ", name);
  if (name.empty()) return format_error();

  const std::string secret = MongoPassword(dns);
  auto client = db::MongoClient::Connect(dns);
  if (!client) return std::unexpected(Fatal(Scrubbed(client.error(), secret)));
  if (auto ping = client->PingPrimary(); !ping) return std::unexpected(Fatal(Scrubbed(ping.error(), secret)));
  return MongoDB{*client, db::MongoDatabase(*client, name)};
}

utils::Result<MongoDB> createMongo(const std::string& dns) { return AbortOnFatal(TryCreateMongo(dns)); }

utils::Result<std::shared_ptr<db::RedisClient>> createRedisClient(const std::string& conf) {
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
  db::RedisOptions options{parts[0], db_number, "", ""};
  if (parts.size() == 4) {
    options.Username = parts[2];
    options.Password = parts[3];
  }
  return std::make_shared<db::RedisClient>(std::move(options));
}

utils::Result<MongoDB> TryNewMongoDBFromConfigFor(NatsBus& bus, std::string_view subject,
                                                  std::string_view mongoConfKey, Duration timeout) {
  auto value = RequestConfigFor(bus, subject, mongoConfKey, timeout);
  if (!value) return std::unexpected(value.error());
  const std::string env = Env("MONGO");
  const std::string dns = env.empty() ? *value : env;
  utils::Println("config mongodns => ", utils::MaskMongoPassword(dns));
  utils::Println("env mongodns => ", utils::MaskMongoPassword(env));
  return TryCreateMongo(dns);
}

utils::Result<std::shared_ptr<db::RedisClient>> TryNewRedisFromConfigFor(NatsBus& bus, std::string_view subject,
                                                                         std::string_view redisConfKey,
                                                                         Duration timeout) {
  auto value = RequestConfigFor(bus, subject, redisConfKey, timeout);
  if (!value) return std::unexpected(Fatal(value.error()));
  const std::string env = Env("REDIS");
  const std::string conf = env.empty() ? *value : env;
  utils::Println("config rediscnf => ", utils::MaskRedisPassword(conf));
  utils::Println("env rediscnf => ", utils::MaskRedisPassword(env));
  return createRedisClient(conf);
}

}  // namespace paysvc::comm
