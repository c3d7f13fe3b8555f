// The configuration-service client and the store constructors, against a
// configuration service made here with the bus library, a private NATS server,
// and the shared MongoDB-compatible and Redis servers.
#include <gtest/gtest.h>

#include <nats/nats.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "app/stores.hpp"
#include "db/mongo_db.hpp"
#include "db/repo/repo.hpp"
#include "tests/support/stack.hpp"

namespace paysvc::db {
namespace {

using namespace std::chrono_literals;
using namespace comm;
// Start-up asks the configuration service for the strings the stores are built from.
using namespace app;

// One configured answer of the service.
struct Answer {
  enum class Kind { kEnvelope, kSilent } kind = Kind::kEnvelope;
  NatsResponse envelope;
  std::chrono::milliseconds delay{0};
};

Answer Value(const std::string& v) { return Answer{Answer::Kind::kEnvelope, NatsResponse{200, "", utils::JsonQuote(v)}, {}}; }
Answer Refusal(const std::string& desc) { return Answer{Answer::Kind::kEnvelope, NatsResponse{400, desc, ""}, {}}; }
Answer RawResult(const std::string& result) { return Answer{Answer::Kind::kEnvelope, NatsResponse{200, "", result}, {}}; }
Answer Silent() { return Answer{Answer::Kind::kSilent, {}, {}}; }

struct Seen {
  std::string subject;
  std::string body;
};

// The configuration service: answers by subject and key, records what it got.
class ConfigService {
 public:
  explicit ConfigService(const std::string& url) : bus_(NewNatsBus(url, 0, 1, {}).value()) {
    for (std::string_view subject : {kSubjectRequestConfig, kSubjectRequestConfigDev, kSubjectSetConfig}) {
      std::string subj(subject);
      cancels_.push_back(bus_->QueueSubscribe(SubOption{subj, nullptr, [this, subj](EntityValue*, const Msg& msg) {
                                                          return Handle(subj, msg);
                                                        }})
                             .value());
    }
    // The subscriptions must reach the server before the first request.
    natsConnection_Flush(bus_->GetNatsConn());
  }
  ~ConfigService() {
    for (auto& c : cancels_) c();
  }

  void Set(std::string_view subject, const std::string& key, Answer a) {
    std::lock_guard lock(mu_);
    answers_[{std::string(subject), key}] = std::move(a);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  ReplyValue Handle(const std::string& subject, const Msg& msg) {
    const std::string body(msg.Data);
    std::string key;
    if (auto jv = utils::ParseJson(body); jv && jv->is_object()) {
      if (auto name = utils::GetString(jv->get_object(), "Name"); name && *name) key = **name;
    }
    Answer a = Refusal("unknown key " + key);
    {
      std::lock_guard lock(mu_);
      seen_.push_back({subject, body});
      if (auto it = answers_.find({subject, key}); it != answers_.end()) a = it->second;
    }
    if (a.kind == Answer::Kind::kSilent) return {};
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    return ReplyValue::FromJson(ToJson(a.envelope));
  }

  std::unique_ptr<NatsBus> bus_;
  std::vector<CancelSubscribe> cancels_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Answer> answers_;
  std::vector<Seen> seen_;
};

// MONGO and REDIS are set for one test and removed again.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~EnvGuard() { ::unsetenv(name_); }

 private:
  const char* name_;
};

class ConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("MONGO");
    ::unsetenv("REDIS");
    nats_ = testing::Stack::Start({"nats"}).release();
  }
  static void TearDownTestSuite() {
    delete nats_;
    nats_ = nullptr;
  }
  void SetUp() override {
    service_ = std::make_unique<ConfigService>(nats_->NatsUrl());
    bus_ = NewNatsBus(nats_->NatsUrl(), 0, 1, {}).value();
  }
  void TearDown() override {
    bus_.reset();
    service_.reset();
  }

  // A reachable store; the database name is the test's own.
  static std::string MongoDns(const std::string& db) {
    return testing::Stack::Shared().MongoUri() + db + "?serverSelectionTimeoutMS=3000";
  }

  static testing::Stack* nats_;
  std::unique_ptr<ConfigService> service_;
  std::unique_ptr<NatsBus> bus_;
};

testing::Stack* ConfigTest::nats_ = nullptr;

TEST_F(ConfigTest, RequestsCarryTheKeyOnTheirSubjects) {
  service_->Set(kSubjectRequestConfig, "k", Value("normal <&>"));
  service_->Set(kSubjectRequestConfigDev, "k", Value("dev"));
  service_->Set(kSubjectSetConfig, "k", Value("stored"));

  EXPECT_EQ(RequestConfig(*bus_, "k").value(), "normal <&>");
  EXPECT_EQ(RequestConfigDev(*bus_, "k", 2s).value(), "dev");
  EXPECT_EQ(SetConfig(*bus_, "k", "v1").value(), "stored");
  EXPECT_EQ(SetDevConfig(*bus_, "k", "v2", "not a duration", 1500ms).value(), "stored");

  const auto seen = service_->Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].subject, "request.configer");
  EXPECT_EQ(seen[0].body, R"({"Name":"k"})");
  EXPECT_EQ(seen[1].subject, "request.configer.dev");
  EXPECT_EQ(seen[1].body, R"({"Name":"k"})");
  EXPECT_EQ(seen[2].subject, "set.configer");
  EXPECT_EQ(seen[2].body, R"({"Name":"k","Value":"v1","DevValue":""})");
  EXPECT_EQ(seen[3].subject, "set.configer");
  EXPECT_EQ(seen[3].body, R"({"Name":"k","Value":"","DevValue":"v2"})");
}

TEST_F(ConfigTest, BadAnswersAreErrors) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want_text;  // empty: any error text
  };
  const Case cases[] = {
      {"refusal", Refusal("no such key"), "no such key"},
      {"number in Result", RawResult("123"), ""},
      {"object in Result", RawResult(R"({"a":1})"), ""},
      {"empty Result", RawResult(""), ""},
      {"silent", Silent(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->Set(kSubjectRequestConfig, "bad", c.answer);
    auto r = RequestConfig(*bus_, "bad", 300ms);
    ASSERT_FALSE(r.has_value());
    if (!c.want_text.empty()) {
      EXPECT_EQ(r.error().text, c.want_text);
    }
    EXPECT_FALSE(r.error().text.empty());
  }
  // Nobody on the subject at all.
  service_.reset();
  EXPECT_FALSE(RequestConfig(*bus_, "bad", 300ms).has_value());
}

TEST_F(ConfigTest, TheFirstDurationIsTheTimeOut) {
  Answer slow = Value("late");
  slow.delay = 800ms;
  service_->Set(kSubjectRequestConfig, "slow", slow);
  EXPECT_FALSE(RequestConfig(*bus_, "slow", 200ms, 10s).has_value());
  EXPECT_EQ(RequestConfig(*bus_, "slow", 5s, 1ms).value(), "late");
  EXPECT_EQ(RequestConfig(*bus_, "slow").value(), "late");  // 5 seconds
}

TEST_F(ConfigTest, MongoFromTheDevelopmentValue) {
  const std::string db = testing::UniqueName("cfg");
  service_->Set(kSubjectRequestConfigDev, "mongo", Value(MongoDns(db)));
  service_->Set(kSubjectRequestConfig, "mongo", Value("mongodb://wrong/value?x=1"));

  ::testing::internal::CaptureStdout();
  auto m = NewMongoDBFromConfigDev(*bus_, "mongo");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(m.has_value()) << m.error().text;
  EXPECT_EQ((*m)->Database.Name(), db);
  EXPECT_NE(out.find("config mongodns =>  " + MongoDns(db) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("env mongodns =>  \n"), std::string::npos) << out;
  EXPECT_NE(out.find("mongo-format database =>  " + db + "\n"), std::string::npos) << out;

  // The handle works: a document goes into that database.
  auto coll = (*m)->GetCollection("docs");
  auto doc = codec::NewBson();
  BSON_APPEND_UTF8(doc.get(), "a", "b");
  bson_error_t error;
  EXPECT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
  EXPECT_TRUE((*m)->Database.Drop().has_value());
}

TEST_F(ConfigTest, MongoVariableIsUsedWithoutAskingTheService) {
  const std::string db = testing::UniqueName("env");
  EnvGuard env("MONGO", MongoDns(db));

  // Whatever the service would answer, or none at all, the variable wins.
  for (const auto& answer : {Value("not a connection string"), Refusal("mongo is not configured"), Silent()}) {
    service_->Set(kSubjectRequestConfig, "mongo", answer);
    ::testing::internal::CaptureStdout();
    auto m = NewMongoDBFromConfig(*bus_, "mongo", 200ms);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_EQ((*m)->Database.Name(), db);
    EXPECT_NE(out.find("config mongodns =>  " + MongoDns(db) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("env mongodns =>  " + MongoDns(db) + "\n"), std::string::npos) << out;
  }
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(ConfigTest, MongoStringsOfTheWrongFormAreReturnedWithThePasswordHidden) {
  const std::string format_error = "config is not format of mongodb://user:password@127.0.0.1:27017/comm?authSource=admin";
  struct Case {
    const char* name;
    std::string dns;
    std::string shown;  // the "config mongodns" line's value
  };
  const Case cases[] = {
      {"no options part", "mongodb://admin:Secr3t@127.0.0.1:1/comm", "mongodb://admin:***@127.0.0.1:1/comm"},
      {"no database", "mongodb://admin:Secr3t@127.0.0.1:1/?authSource=admin",
       "mongodb://admin:***@127.0.0.1:1/?authSource=admin"},
      {"question mark before the last slash", "mongodb://admin:Secr3t@127.0.0.1:1?authSource=a/b",
       "mongodb://admin:***@127.0.0.1:1?authSource=a/b"},
      {"empty", "", ""},
      // Only a password is hidden: a user name alone is shown.
      {"user without password", "mongodb://admin@127.0.0.1:1/comm", "mongodb://admin@127.0.0.1:1/comm"},
      {"user with an empty password", "mongodb://admin:@127.0.0.1:1/comm", "mongodb://admin:***@127.0.0.1:1/comm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->Set(kSubjectRequestConfigDev, "mongo", Value(c.dns));
    ::testing::internal::CaptureStdout();
    auto m = NewMongoDBFromConfigDev(*bus_, "mongo");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text, format_error);
    EXPECT_NE(out.find("config mongodns =>  " + c.shown + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Secr3t"), std::string::npos) << out;
  }
}

TEST_F(ConfigTest, MongoDatabaseNameSitsBetweenTheLastSlashAndTheLastQuestionMark) {
  struct Case {
    std::string dns;
    std::string name;
  };
  const std::string base = testing::Stack::Shared().MongoUri();  // mongodb://127.0.0.1:port/
  const Case cases[] = {
      {base + "comm?serverSelectionTimeoutMS=3000", "comm"},
      {base + "pay_db?serverSelectionTimeoutMS=3000&connectTimeoutMS=3000", "pay_db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dns);
    ::testing::internal::CaptureStdout();
    auto m = createMongo(c.dns);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_EQ((*m)->Database.Name(), c.name);
    EXPECT_EQ(out, "mongo-format database =>  " + c.name + "\n");
  }
}

TEST_F(ConfigTest, UnreachableMongoIsReturnedWithThePasswordHidden) {
  const std::string dns = "mongodb://admin:Secr3t@127.0.0.1:" + std::to_string(testing::FreePort()) +
                          "/comm?serverSelectionTimeoutMS=300&connectTimeoutMS=300";
  service_->Set(kSubjectRequestConfigDev, "mongo", Value(dns));
  ::testing::internal::CaptureStdout();
  auto m = NewMongoDBFromConfigDev(*bus_, "mongo");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().text.find("ping: "), std::string::npos) << m.error().text;
  EXPECT_EQ(m.error().text.find("Secr3t"), std::string::npos) << m.error().text;
  EXPECT_EQ(out.find("Secr3t"), std::string::npos) << out;

  ::testing::internal::CaptureStdout();
  auto bad_uri = createMongo("notmongo://h/comm?authSource=admin");
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bad_uri.has_value());
  EXPECT_FALSE(bad_uri.error().text.empty());
}

TEST_F(ConfigTest, RedisStrings) {
  const std::string usage = "无效redis地址 需要127.0.0.1:16379#0#username#password当前 ";
  struct Case {
    const char* name;
    std::string conf;
    std::string error;  // empty: success with the options below
    db::RedisOptions want;
  };
  const Case cases[] = {
      {"address only", "127.0.0.1:6379", usage + "127.0.0.1:6379", {}},
      {"empty", "", usage, {}},
      {"database", "127.0.0.1:6379#3", "", {"127.0.0.1:6379", 3, "", ""}},
      {"signed database", "127.0.0.1:6379#+2", "", {"127.0.0.1:6379", 2, "", ""}},
      {"three parts: no user", "127.0.0.1:6379#1#user", "", {"127.0.0.1:6379", 1, "", ""}},
      {"four parts", "127.0.0.1:6379#1#user#pw", "", {"127.0.0.1:6379", 1, "user", "pw"}},
      {"empty password", "127.0.0.1:6379#1#user#", "", {"127.0.0.1:6379", 1, "user", ""}},
      {"five parts: no user", "127.0.0.1:6379#1#user#pw#x", "", {"127.0.0.1:6379", 1, "", ""}},
      {"database not a number", "127.0.0.1:6379#one", "非法redis数据库 id", {}},
      {"database empty", "127.0.0.1:6379#", "非法redis数据库 id", {}},
      {"database with a tail", "127.0.0.1:6379#1x", "非法redis数据库 id", {}},
      {"database with two signs", "127.0.0.1:6379#+-1", "非法redis数据库 id", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    auto r = createRedisClient(c.conf);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(out, "redis-format addr =>  " + c.want.Addr + "\n");
    const auto& o = (*r)->Options();
    EXPECT_EQ(o.Addr, c.want.Addr);
    EXPECT_EQ(o.DB, c.want.DB);
    EXPECT_EQ(o.Username, c.want.Username);
    EXPECT_EQ(o.Password, c.want.Password);
    EXPECT_FALSE((*r)->Connected());
  }
}

TEST_F(ConfigTest, RedisFromTheNormalValue) {
  const std::string addr = testing::Stack::Shared().RedisAddr();
  const std::string user = testing::UniqueName("cfg");
  {
    db::RedisClient admin(db::RedisOptions{addr, 0, "", ""});
    ASSERT_TRUE(admin.Do({"ACL", "SETUSER", user, "on", ">Secr3t", "~*", "+@all"}).has_value());
  }
  service_->Set(kSubjectRequestConfig, "redis", Value(addr + "#2#" + user + "#Secr3t"));
  service_->Set(kSubjectRequestConfigDev, "redis", Value("dev-only:1#0"));

  ::testing::internal::CaptureStdout();
  auto r = NewRedisFromConfig(*bus_, "redis");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_NE(out.find("config rediscnf =>  " + addr + "#2#" + user + "#***\n"), std::string::npos) << out;
  EXPECT_NE(out.find("env rediscnf =>  \n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Secr3t"), std::string::npos) << out;
  auto who = (*r)->Do({"ACL", "WHOAMI"});
  ASSERT_TRUE(who.has_value()) << who.error().text;
  EXPECT_EQ(who->Str, user);

  // REDIS replaces the value without the service being asked (here it would
  // refuse); an unreachable server does not stop start-up.
  const std::string nowhere = "127.0.0.1:" + std::to_string(testing::FreePort()) + "#0";
  EnvGuard env("REDIS", nowhere);
  service_->Set(kSubjectRequestConfig, "redis", Refusal("redis is not configured"));
  auto lazy = NewRedisFromConfig(*bus_, "redis", 300ms);
  ASSERT_TRUE(lazy.has_value()) << lazy.error().text;
  EXPECT_EQ((*lazy)->Options().Addr, nowhere.substr(0, nowhere.find('#')));
  EXPECT_FALSE((*lazy)->Do({"PING"}).has_value());
}

TEST_F(ConfigTest, RedisFailuresAreReturned) {
  service_->Set(kSubjectRequestConfig, "redis", Refusal("redis is not configured"));
  auto r = NewRedisFromConfig(*bus_, "redis", 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "redis is not configured");

  service_->Set(kSubjectRequestConfig, "redis", Value("no-hash"));
  ::testing::internal::CaptureStdout();
  auto bad = NewRedisFromConfig(*bus_, "redis");
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "无效redis地址 需要127.0.0.1:16379#0#username#password当前 no-hash");
}

TEST_F(ConfigTest, StoreConstructorsOfStartUp) {
  const std::string db = testing::UniqueName("start");
  const std::string addr = testing::Stack::Shared().RedisAddr();
  service_->Set(kSubjectRequestConfigDev, "mongo", Value(MongoDns(db)));
  service_->Set(kSubjectRequestConfig, "redis", Value(addr + "#0"));

  ::testing::internal::CaptureStdout();
  auto mongo = app::NewConfigMongoDB(*bus_);
  auto redis = app::NewConfigRedisClient(*bus_);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(mongo.has_value()) << mongo.error().text;
  ASSERT_TRUE(redis.has_value()) << redis.error().text;
  EXPECT_EQ((*mongo)->Database.Name(), db);
  EXPECT_EQ((*redis)->Do({"PING"}).value().Str, "PONG");

  const auto seen = service_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].subject, "request.configer.dev");
  EXPECT_EQ(seen[0].body, R"({"Name":"mongo"})");
  EXPECT_EQ(seen[1].subject, "request.configer");
  EXPECT_EQ(seen[1].body, R"({"Name":"redis"})");

  // The holder serves the repository.
  repo::RepoSession ctx{{}, *mongo, *redis};
  const auto id = repo::RepoAddDoc(ctx, "points", repo::Map{{"project", "mall"}}).value();
  repo::Map found;
  EXPECT_TRUE(repo::RepoSeachDoc(ctx, repo::DocSearchOptions{"points", repo::Map{{"_id", id}}, {}, {}}, found).value());
  EXPECT_EQ((*mongo)->GetDbCollection("", "points").get() != nullptr, true);
  EXPECT_EQ((*mongo)->GetOrCreateDatabase(db).Name(), db);
  EXPECT_TRUE((*mongo)->Database.Drop().has_value());
}

}  // namespace
}  // namespace paysvc::db
