#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "comm/nats_stream.hpp"
#include "comm/nats_watcher.hpp"

namespace paysvc::comm {
namespace {

struct AddressCase {
  std::string input;
  bool valid;
  std::string stream, topic, queue;
};

TEST(StreamAddress, SplitValidityAndQueue) {
  const AddressCase cases[] = {
      {"a#b", true, "a", "b", "b-queue"},
      {"a#b#q", true, "a", "b", "q"},
      {"a#x.y.z", true, "a", "x.y.z", "x-y-z-queue"},
      {"app#a.paysucc", true, "app", "a.paysucc", "a-paysucc-queue"},
      {"a#b#", true, "a", "b", ""},              // three parts, the queue empty
      {"a#b#q#extra#more", true, "a", "b", "q"},  // parts after the third ignored
      {"a#b##", true, "a", "b", ""},
      {"a", false, "", "", ""},
      {"#b", false, "", "", ""},
      {"a#", false, "", "", ""},
      {"", false, "", "", ""},
      {"#", false, "", "", ""},
      {"##q", false, "", "", ""},
      {"a##q", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("address \"" + c.input + "\"");
    auto a = ParseStreamAddress(c.input);
    ASSERT_EQ(a.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(a.error().text, "streamAndTopic should like stream#topic");
      continue;
    }
    EXPECT_EQ(a->Stream, c.stream);
    EXPECT_EQ(a->Topic, c.topic);
    EXPECT_EQ(a->Queue, c.queue);
  }
}

TEST(StreamAckWait, WholeAndFractionalMinutes) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    int64_t minute;
    double minuteFloat;
    std::optional<nanoseconds> want;
  };
  const Case cases[] = {
      {1, 0, seconds(60)},
      {0, 0.5, seconds(30)},
      {1, 0.5, seconds(30)},  // the fractional setting wins
      {0, 0, std::nullopt},   // the server's default
      {-3, -0.5, std::nullopt},
      {2, 0, seconds(120)},
      {0, 0.1, nanoseconds(6'000'000'000)},
      {0, 2.5e-11, nanoseconds(1)},  // 1.5 ns truncated, not rounded
      {0, 0.7 / 60, nanoseconds(699'999'999)},
      {0, 1e300, nanoseconds(std::numeric_limits<int64_t>::max())},
      {int64_t{1} << 62, 0, nanoseconds(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.minute) + " / " + std::to_string(c.minuteFloat));
    EXPECT_EQ(StreamAckWait(c.minute, c.minuteFloat), c.want);
  }
}

template <class T>
T Decode(std::string_view json) {
  T v{};
  auto r = DecodeJson(json, v);
  EXPECT_TRUE(r.has_value()) << json << ": " << r.error().text;
  return v;
}

TEST(PackRecords, JsonKeysAndRoundTrip) {
  ReqStreamApi push{"a#b", RawJson{R"({"Id":"x","N":1.5})"}, {}};
  EXPECT_EQ(ToJson(push), R"({"Subject":"a#b","Payload":{"Id":"x","N":1.5},"PubOpts":null})");
  push.PubOpts = {PubMsgId("m<1>"), PubExpectLastSeq(7), PubMaxWait(250), PubExpectStream("S")};
  const std::string json = ToJson(push);
  EXPECT_EQ(json,
            R"({"Subject":"a#b","Payload":{"Id":"x","N":1.5},"PubOpts":[{"MsgId":"m\u003c1\u003e"},)"
            R"({"ExpectLastSeq":7},{"MaxWait":250},{"ExpectStream":"S"}]})");
  auto back = Decode<ReqStreamApi>(json);
  EXPECT_EQ(back.Subject, "a#b");
  EXPECT_EQ(back.Payload.text, R"({"Id":"x","N":1.5})");
  EXPECT_EQ(ToJson(back), json);  // the options read back set the same fields
  jsPubOptions po = ToJsPubOptions(back.PubOpts);
  EXPECT_STREQ(po.MsgId, "m<1>");
  EXPECT_EQ(po.ExpectLastSeq, 7u);
  EXPECT_EQ(po.MaxWait, 250);
  EXPECT_STREQ(po.ExpectStream, "S");
  EXPECT_EQ(po.ExpectLastMsgId, nullptr);

  ReqPullPackMessageApi pull{"s#t#q", "", 0.1, "pk#s#t#q"};
  EXPECT_EQ(ToJson(pull), R"({"Subject":"s#t#q","Pack":"","AckWaitMinute":0.1,"SubjectCallBack":"pk#s#t#q"})");
  auto pullBack = Decode<ReqPullPackMessageApi>(ToJson(pull));
  EXPECT_EQ(pullBack.Subject, "s#t#q");
  EXPECT_EQ(pullBack.AckWaitMinute, 0.1);
  EXPECT_EQ(pullBack.SubjectCallBack, "pk#s#t#q");

  EXPECT_EQ(ToJson(RespPackMessage{true}), R"({"CanAck":true})");
  EXPECT_EQ(ToJson(RespPackMessage{}), R"({"CanAck":false})");
  EXPECT_TRUE(Decode<RespPackMessage>(R"({"canack":true,"other":1})").CanAck);
  EXPECT_FALSE(Decode<RespPackMessage>(R"({})").CanAck);
}

TEST(PackRecords, BadJsonIsAnError) {
  const char* badResp[] = {"", "nul", "[1]", R"({"CanAck":"yes"})", R"({"CanAck":1})"};
  for (const char* b : badResp) {
    SCOPED_TRACE(b);
    RespPackMessage r;
    EXPECT_FALSE(DecodeJson(b, r).has_value());
  }
  const char* badPull[] = {R"({"AckWaitMinute":"1"})", R"({"Subject":5})", "true"};
  for (const char* b : badPull) {
    SCOPED_TRACE(b);
    ReqPullPackMessageApi r;
    EXPECT_FALSE(DecodeJson(b, r).has_value());
  }
  const char* badPush[] = {R"({"Subject":"a#b","PubOpts":{"MsgId":"x"}})", R"({"Subject":"a#b","PubOpts":[5]})",
                           R"({"Subject":"a#b","PubOpts":[{"MsgId":5}]})",
                           R"({"Subject":"a#b","PubOpts":[{"ExpectLastSeq":-1}]})"};
  for (const char* b : badPush) {
    SCOPED_TRACE(b);
    ReqStreamApi r;
    EXPECT_FALSE(DecodeJson(b, r).has_value());
  }
}

TEST(PackPayload, Base64BothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {R"({"Id":"x"})", "eyJJZCI6IngifQ=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EncodeBase64(bytes), text);
    auto back = DecodeBase64(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes);
  }
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64(bad).has_value());
  }
}

}  // namespace
}  // namespace paysvc::comm
