// The Redis client against the redis-server of the test stack.
#include <gtest/gtest.h>

#include "db/redis_client.hpp"
#include "tests/support/stack.hpp"

namespace paysvc::db {
namespace {

// Runs the client against a live server and checks both good replies and the ways a failure comes
// back as an error result of Do. Two tests talk to the shared stack and keep apart by unique key
// and user names. The third stops the server and later puts a password on it, so it starts a stack
// of its own.
std::string Addr() { return testing::Stack::Shared().RedisAddr(); }

TEST(RedisClientTest, ConnectsOnFirstUseAndSelectsTheDatabase) {
  const std::string key = testing::UniqueName("k");
  RedisClient db3(RedisOptions{Addr(), 3, "", ""});
  EXPECT_FALSE(db3.Connected());
  ASSERT_TRUE(db3.Do({"SET", key, "v3"}).has_value());
  EXPECT_TRUE(db3.Connected());

  RedisClient db0(RedisOptions{Addr(), 0, "", ""});
  // A missing key is a successful reply of type NIL, not an error. It shows that the SET above
  // went to database 3.
  EXPECT_EQ(db0.Do({"GET", key}).value().Type, REDIS_REPLY_NIL);
  EXPECT_EQ(db3.Do({"GET", key}).value().Str, "v3");
  (void)db3.Do({"DEL", key});
}

TEST(RedisClientTest, AuthenticatesWithUserNameAndPassword) {
  const std::string user = testing::UniqueName("user");
  RedisClient admin(RedisOptions{Addr(), 0, "", ""});
  // The rules enable the user, add the password after ">", and open every key and every command.
  ASSERT_TRUE(admin.Do({"ACL", "SETUSER", user, "on", ">s3cret", "~*", "+@all"}).has_value());

  RedisClient good(RedisOptions{Addr(), 0, user, "s3cret"});
  auto who = good.Do({"ACL", "WHOAMI"});
  ASSERT_TRUE(who.has_value()) << who.error().text;
  EXPECT_EQ(who->Str, user);

  RedisClient bad(RedisOptions{Addr(), 0, user, "wrong-pass"});
  auto r = bad.Do({"PING"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("WRONGPASS"), std::string::npos) << r.error().text;
  // The error may quote the server's reply but must not leak the password that was tried.
  EXPECT_EQ(r.error().text.find("wrong-pass"), std::string::npos);
  EXPECT_FALSE(bad.Connected());
  (void)admin.Do({"ACL", "DELUSER", user});
}

TEST(RedisClientTest, FailuresAreErrorsAndTheClientRecovers) {
  auto stack = testing::Stack::Start({"redis"});
  RedisClient client(RedisOptions{stack->RedisAddr(), 0, "", ""});
  EXPECT_EQ(client.Do({"PING"}).value().Str, "PONG");

  auto unknown = client.Do({"NOSUCHCOMMAND"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().text.find("unknown command"), std::string::npos);

  stack->StopService("redis");
  EXPECT_FALSE(client.Do({"PING"}).has_value());
  stack->StartService("redis");
  // The same client object reconnects by itself; no call is needed after the failed PING.
  EXPECT_EQ(client.Do({"PING"}).value().Str, "PONG");

  // A password without a user name is the default user's.
  ASSERT_TRUE(client.Do({"CONFIG", "SET", "requirepass", "def4ult"}).has_value());
  RedisClient with_password(RedisOptions{stack->RedisAddr(), 0, "", "def4ult"});
  EXPECT_EQ(with_password.Do({"ACL", "WHOAMI"}).value().Str, "default");
  RedisClient without(RedisOptions{stack->RedisAddr(), 0, "", ""});
  // The server answers NOAUTH to a command on a connection that has not logged in.
  auto refused = without.Do({"GET", "x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find("NOAUTH"), std::string::npos) << refused.error().text;

  struct Case {
    const char* name;
    std::string addr;
  };
  const Case cases[] = {
      {"nothing listens", "127.0.0.1:" + std::to_string(testing::FreePort())},
      {"no port", "127.0.0.1"},
      {"port not a number", "127.0.0.1:x"},
  };
  // Bad addresses are reported by Do, not by the constructor, with the same prefix as a refused
  // connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisClient none(RedisOptions{c.addr, 0, "", ""});
    auto r = none.Do({"PING"});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find("redis connect"), std::string::npos) << r.error().text;
  }
}

}  // namespace
}  // namespace paysvc::db
