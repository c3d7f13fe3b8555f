// The envelope and pack request records, the value codec and the hand-over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "comm/nats_bus.hpp"
#include "comm/event_queue.hpp"

namespace paysvc::comm {
namespace {

using namespace std::chrono_literals;

TEST(NatsResponseTest, WritesAllThreeKeysInOrderWithHtmlEscaping) {
  struct Case {
    NatsResponse in;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{200, "", ""}, R"({"ErrorNo":200,"ErrorDesc":"","Result":""})"},
      {{200, "", EncodeJson(std::string("<a&b>")).value()},
       R"({"ErrorNo":200,"ErrorDesc":"","Result":"\"\\u003ca\\u0026b\\u003e\""})"},
      {{400, "订单 <1> & 2", ""}, R"({"ErrorNo":400,"ErrorDesc":"订单 \u003c1\u003e \u0026 2","Result":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJson(c.in), c.json);
}

TEST(NatsResponseTest, ReadsStrictlyWithCaseInsensitiveKeys) {
  struct Case {
    std::string json;
    bool ok;
    int64_t no;
    std::string desc;
    std::string result;
  };
  const std::vector<Case> cases = {
      {R"({"ErrorNo":200,"ErrorDesc":"","Result":"\"x\""})", true, 200, "", "\"x\""},
      {R"({"errorno":400,"errordesc":"bad","Extra":1})", true, 400, "bad", ""},
      {R"({})", true, 0, "", ""},
      {R"({"ErrorNo":null,"Result":null})", true, 0, "", ""},
      {R"({"ErrorNo":"200"})", false, 0, "", ""},
      {R"({"ErrorNo":200.5})", false, 0, "", ""},
      {R"({"Result":{"a":1}})", false, 0, "", ""},
      {R"([1])", false, 0, "", ""},
      {"+TERM", false, 0, "", ""},
      {"", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = NatsResponseFromJson(c.json);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(r.error().text.empty());
      continue;
    }
    EXPECT_EQ(r->ErrorNo, c.no);
    EXPECT_EQ(r->ErrorDesc, c.desc);
    EXPECT_EQ(r->Result, c.result);
  }
}

TEST(ReqPackApiTest, RoundTrip) {
  ReqPackApi req{RawJson{R"({"a":[1,2.5,"\u003c"]})"}, "pay.x", 5000000000};
  const std::string json = ToJson(req);
  EXPECT_EQ(json, R"({"Payload":{"a":[1,2.5,"\u003c"]},"Subject":"pay.x","Timeout":5000000000})");
  ReqPackApi back;
  ASSERT_TRUE(DecodeJson(json, back).has_value());
  EXPECT_EQ(back.Payload.text, R"({"a":[1,2.5,"\u003c"]})");
  EXPECT_EQ(back.Subject, "pay.x");
  EXPECT_EQ(back.Timeout, 5000000000);
}

TEST(CodecTest, EncodesBuiltInKinds) {
  EXPECT_EQ(EncodeJson(std::string("a<b")).value(), R"("a\u003cb")");
  EXPECT_EQ(EncodeJson(59.7).value(), "59.7");
  EXPECT_EQ(EncodeJson(int64_t{-3}).value(), "-3");
  EXPECT_EQ(EncodeJson(true).value(), "true");
  EXPECT_EQ(EncodeJson(std::optional<int>()).value(), "null");
  EXPECT_EQ(EncodeJson(std::vector<std::optional<int>>{1, std::nullopt}).value(), "[1,null]");
  EXPECT_EQ(EncodeJson(kNoData).value(), "null");
  EXPECT_FALSE(EncodeJson(std::numeric_limits<double>::quiet_NaN()).has_value());
}

TEST(CodecTest, DecodesStrictly) {
  int32_t i = 7;
  EXPECT_TRUE(DecodeJson("12", i).has_value());
  EXPECT_EQ(i, 12);
  EXPECT_FALSE(DecodeJson("1.5", i).has_value());
  EXPECT_FALSE(DecodeJson("\"12\"", i).has_value());
  EXPECT_FALSE(DecodeJson("4294967296", i).has_value());
  EXPECT_TRUE(DecodeJson("null", i).has_value());
  EXPECT_EQ(i, 12);
  std::string s;
  EXPECT_FALSE(DecodeJson("", s).has_value());
  EXPECT_FALSE(DecodeJson("\"abc", s).has_value());
  EXPECT_TRUE(DecodeJson("\"abc\"", s).has_value());
  EXPECT_EQ(s, "abc");
  std::vector<int64_t> v;
  EXPECT_TRUE(DecodeJson("[1,2]", v).has_value());
  EXPECT_THAT(v, ::testing::ElementsAre(1, 2));
  EXPECT_FALSE(DecodeJson("[1,\"2\"]", v).has_value());
  std::optional<double> d;
  EXPECT_TRUE(DecodeJson("2.5", d).has_value());
  EXPECT_EQ(d, 2.5);
}

TEST(EntityTest, TypedEntityAndReplyerWrapTheHandler) {
  auto replyer = MakeReplyer<std::string, int64_t>("s", [](const Msg&, std::string& req) -> utils::Result<int64_t> {
    if (req.empty()) return utils::Fail("empty");
    return static_cast<int64_t>(req.size());
  });
  EXPECT_EQ(replyer.Subject, "s");
  ASSERT_TRUE(replyer.Entity);
  auto e = replyer.Entity();
  ASSERT_TRUE(e->Decode("\"abcd\"").has_value());
  auto r = replyer.Cb2(Msg{}, e.get());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Json().value(), "4");
  auto fresh = replyer.Entity();
  ASSERT_TRUE(fresh->Decode("\"\"").has_value());
  auto err = replyer.Cb2(Msg{}, fresh.get());
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text, "empty");
  // A handler given the wrong kind of value throws for the request guard.
  EXPECT_THROW(replyer.Cb2(Msg{}, nullptr), std::invalid_argument);
  TypedEntity<int32_t> other(JsonDecoder<int32_t>());
  EXPECT_THROW(replyer.Cb2(Msg{}, &other), std::bad_cast);
}

TEST(EventQueueTest, PushNeverWaitsAndPopKeepsTheOrder) {
  EventQueue<int> q;
  // No receiver yet: every push returns at once.
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(q.Push(i));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  std::thread later([&] { EXPECT_TRUE(q.Push(4)); });
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), 4);
  later.join();
}

TEST(EventQueueTest, CloseReleasesTheReceiverAndRefusesPushes) {
  EventQueue<int> q;
  std::thread receiver([&] { EXPECT_EQ(q.Pop(), std::nullopt); });
  std::this_thread::sleep_for(30ms);
  q.Close();
  receiver.join();
  EXPECT_FALSE(q.Push(2));
  EXPECT_EQ(q.Pop(), std::nullopt);
}

}  // namespace
}  // namespace paysvc::comm
