// Request/reply services, the envelope and the client calls, against the
// suite's nats-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comm/nats_bus.hpp"
#include "tests/integration/comm/bus_fixture.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stack.hpp"
#include "tests/support/stdout_capture.hpp"

namespace paysvc::comm::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using paysvc::testing::Gate;
using paysvc::testing::Stack;
using paysvc::testing::UniqueName;

// A failed connection makes value() throw, which ends the test at this point. No loop runs on such
// a bus; requests, publishing and plain subscriptions work without one.
std::unique_ptr<NatsBus> Connect(const std::string& url) { return NewNatsBus(url, -1, 1, {}).value(); }

// Sets no Entity, so the request body is not decoded and the tests can send an empty one. A
// replyer with a typed record answers "+TERM" to the same body.
NatsMsgReplyer Cb2Replyer(std::string subject, ReplyerHandle2 cb) {
  NatsMsgReplyer r;
  r.Subject = std::move(subject);
  r.Cb2 = std::move(cb);
  return r;
}

TEST(ReplyerTest, EnvelopeOfEachKindOfResult) {
  struct Case {
    std::string name;
    ReplyerHandle2 cb;
    std::string reply;
  };
  // Result holds the JSON text of the value as a string, so its quotes are escaped once more: abc
  // is encoded as "abc" and then embedded as "\"abc\"". An error gives ErrorNo 400 with an empty
  // Result, and its text goes into ErrorDesc.
  const std::vector<Case> cases = {
      {"text", [](const Msg&, EntityValue*) { return utils::Result<ReplyValue>(ReplyValue::Of(std::string("abc"))); },
       R"({"ErrorNo":200,"ErrorDesc":"","Result":"\"abc\""})"},
      {"escaped", [](const Msg&, EntityValue*) { return utils::Result<ReplyValue>(ReplyValue::Of(std::string("<a&b>"))); },
       R"({"ErrorNo":200,"ErrorDesc":"","Result":"\"\\u003ca\\u0026b\\u003e\""})"},
      {"record", [](const Msg&, EntityValue*) { return utils::Result<ReplyValue>(ReplyValue::Of(Item{"n", 2})); },
       R"({"ErrorNo":200,"ErrorDesc":"","Result":"{\"Name\":\"n\",\"Count\":2}"})"},
      {"no value", [](const Msg&, EntityValue*) { return utils::Result<ReplyValue>(ReplyValue()); },
       R"({"ErrorNo":200,"ErrorDesc":"","Result":"null"})"},
      {"unencodable",
       [](const Msg&, EntityValue*) {
         // NaN has no JSON form. The service still answers with 200 and an empty Result, which
         // differs from the text "null" for a reply without a value.
         return utils::Result<ReplyValue>(ReplyValue::Of(std::numeric_limits<double>::quiet_NaN()));
       },
       R"({"ErrorNo":200,"ErrorDesc":"","Result":""})"},
      {"error", [](const Msg&, EntityValue*) -> utils::Result<ReplyValue> { return utils::Fail("bad <x> & y"); },
       R"({"ErrorNo":400,"ErrorDesc":"bad \u003cx\u003e \u0026 y","Result":""})"},
  };
  std::vector<NatsMsgReplyer> replyers;
  std::vector<std::string> subjects;
  for (const auto& c : cases) {
    // One subject per case, so a single service holds all handlers and the index ties each reply
    // to its case.
    subjects.push_back(UniqueName("env"));
    replyers.push_back(Cb2Replyer(subjects.back(), c.cb));
  }
  RunningBus service(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {}, replyers).value());
  auto client = Connect(Stack::Shared().NatsUrl());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // RequestBytes returns the envelope undecoded, so key order and escaping are compared byte for
    // byte.
    auto reply = client->RequestBytes(subjects[i], "", 2s);
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(*reply, cases[i].reply);
  }
}

TEST(ReplyerTest, ErrorReplyIsPrinted) {
  const std::string subject = UniqueName("err");
  RunningBus service(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {},
                                 {Cb2Replyer(subject, [](const Msg&, EntityValue*) -> utils::Result<ReplyValue> {
                                   return utils::Fail("no such point");
                                 })})
                         .value());
  auto client = Connect(Stack::Shared().NatsUrl());
  ::testing::internal::CaptureStdout();
  auto r = client->RequestApi(subject, Item{"a", 1}, 2s);
  // The output is taken as soon as the reply is in, so the service has to print both lines before
  // it sends the reply.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  // RequestApi turns an envelope with an ErrorNo of 400 into an error whose text is ErrorDesc,
  // without any prefix.
  EXPECT_EQ(r.error().text, "no such point");
  EXPECT_THAT(out, HasSubstr("replay for  " + subject + "\n"));
  EXPECT_THAT(out, HasSubstr("error reply2 for " + subject + " no such point\n"));
}

// A null calls means that nobody counts. Otherwise the counter must outlive the service, and it is
// raised before the "boom" check, so throwing requests are counted as well.
NatsMsgReplyer EchoReplyer(const std::string& subject, std::atomic<int>* calls = nullptr) {
  return MakeReplyer<Item, Item>(subject, [calls](const Msg&, Item& req) -> utils::Result<Item> {
    if (calls != nullptr) ++*calls;
    if (req.Name == "boom") throw std::runtime_error("boom");
    // Long names are not echoed, so that a reply stays under the server's payload limit.
    return Item{req.Name.size() > 100 ? "" : req.Name, req.Count + 1};
  });
}

TEST(ReplyerTest, TypedServiceDecodesEachRequestIntoAFreshRecord) {
  const std::string subject = UniqueName("echo");
  RunningBus service(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {}, {EchoReplyer(subject)}).value());
  auto client = Connect(Stack::Shared().NatsUrl());
  Item out;
  ASSERT_TRUE(client->RequestApi(subject, Item{"x", 3}, 2s, out).has_value());
  EXPECT_EQ(out.Name, "x");
  EXPECT_EQ(out.Count, 4);
  // Keys match without regard to case; a field absent from the body stays at
  // its zero value because every request gets a new record.
  auto reply = client->RequestBytes(subject, R"({"count":7})", 2s);
  ASSERT_TRUE(reply.has_value());
  // 7 + 1 gives 8. Name is missing from the reply because WriteJson omits it when empty; a record
  // reused from the first request would show "x" here.
  EXPECT_EQ(*reply, R"({"ErrorNo":200,"ErrorDesc":"","Result":"{\"Count\":8}"})");
}

TEST(ReplyerTest, UndecodableBodiesGetTermAndServiceKeepsServing) {
  const std::string subject = UniqueName("bad");
  RunningBus service(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {}, {EchoReplyer(subject)}).value());
  auto client = Connect(Stack::Shared().NatsUrl());
  // Each body fails at a different step: parsing, the check for an object, or the type and range
  // of Count, where 4294967296 is 2^32 and does not fit an int32_t. The last one is exactly 1 MiB,
  // the default payload limit of a NATS server.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"empty", ""},
      {"truncated", R"({"Name":"x")"},
      {"not json", "hello"},
      {"wrong type", R"({"Count":"3"})"},
      {"fraction", R"({"Count":1.5})"},
      {"out of range", R"({"Count":4294967296})"},
      {"not an object", "[1,2]"},
      {"1 MiB", std::string(1 << 20, 'x')},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    ::testing::internal::CaptureStdout();
    auto reply = client->RequestBytes(subject, body, 2s);
    // The handler prints before it answers "+TERM".
    Item ok;
    // Sent after every bad body, so a service that stops serving is noticed at the body that
    // caused it and not at the end of the loop.
    auto next = client->RequestApi(subject, Item{"y", 1}, 2s, ok);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(*reply, "+TERM");
    EXPECT_THAT(out, HasSubstr("rplyer work msg err "));
    ASSERT_TRUE(next.has_value()) << next.error().text;
    EXPECT_EQ(ok.Count, 2);
  }
  // A near-1 MiB body that decodes is served like any other.
  Item big{std::string((1 << 20) - 100, 'n'), 1};
  Item out;
  // The name has 1048476 bytes and the JSON around it adds 21, which makes 1048497, just 79 below
  // 1 MiB. The echo drops names longer than 100, so only Count comes back.
  ASSERT_TRUE(client->RequestApi(subject, big, 5s, out).has_value());
  EXPECT_EQ(out.Count, 2);
  ASSERT_TRUE(client->RequestApi(subject, Item{"after", 1}, 2s, out).has_value());
  EXPECT_EQ(out.Count, 2);
}

TEST(ReplyerTest, TermReplyIsADecodingErrorForRequestApi) {
  const std::string subject = UniqueName("term");
  RunningBus service(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {}, {EchoReplyer(subject)}).value());
  auto client = Connect(Stack::Shared().NatsUrl());
  Item out;
  // The service answers with the bare "+TERM", which is not JSON. RequestApi must report that as
  // an error and not take it for an empty success.
  auto r = client->RequestApi(subject, kNoData, 2s, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().text.empty());
}

TEST(ReplyerTest, ThrowingHandlerGetsNoReplyAndNextRequestIsServed) {
  const std::string subject = UniqueName("throw");
  std::atomic<int> calls{0};
  RunningBus service(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {}, {EchoReplyer(subject, &calls)}).value());
  auto client = Connect(Stack::Shared().NatsUrl());
  ::testing::internal::CaptureStdout();
  // No reply comes, so this call uses up its whole 500 ms; a longer timeout would only slow the
  // test down.
  auto r = client->RequestBytes(subject, R"({"Name":"boom"})", 500ms);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, NATS_TIMEOUT);
  EXPECT_THAT(out, HasSubstr("catch error  boom\n"));
  Item next;
  ASSERT_TRUE(client->RequestApi(subject, Item{"ok", 1}, 2s, next).has_value());
  EXPECT_EQ(next.Count, 2);
  // The throwing request and the one after it. The failed request is not delivered again, which
  // would make this 3.
  EXPECT_EQ(calls.load(), 2);
}

TEST(ReplyerTest, RawHandlerRepliesWithoutEnvelope) {
  const std::string with_value = UniqueName("raw");
  const std::string without_value = UniqueName("raw");
  NatsMsgReplyer a;
  a.Subject = with_value;
  a.Cb = [](const Msg&, EntityValue*) { return ReplyValue::Of(Item{"<r>", 1}); };
  // With both handlers set, Cb wins. If Cb2 ran, its error envelope would arrive instead of the
  // bare record.
  a.Cb2 = [](const Msg&, EntityValue*) -> utils::Result<ReplyValue> { return utils::Fail("Cb2 must not run"); };
  NatsMsgReplyer b;
  b.Subject = without_value;
  // An empty ReplyValue from Cb means that nothing is sent, so the requester runs into its
  // timeout. From Cb2 the same value gives an envelope with "null".
  b.Cb = [](const Msg&, EntityValue*) { return ReplyValue(); };
  RunningBus service(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {}, {a, b}).value());
  auto client = Connect(Stack::Shared().NatsUrl());
  auto reply = client->RequestBytes(with_value, "", 2s);
  ASSERT_TRUE(reply.has_value());
  // The bare JSON of the record: no ErrorNo around it, but < and > are escaped just as in
  // enveloped replies.
  EXPECT_EQ(*reply, R"({"Name":"\u003cr\u003e","Count":1})");
  auto none = client->RequestBytes(without_value, "", 300ms);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, NATS_TIMEOUT);
}

TEST(ReplyerTest, MessageWithoutReplySubjectIsHandledAndReported) {
  const std::string subject = UniqueName("noreply");
  std::atomic<int> calls{0};
  RunningBus service(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {},
                                 {Cb2Replyer(subject, [&calls](const Msg&, EntityValue*) {
                                   ++calls;
                                   return utils::Result<ReplyValue>(ReplyValue::Of(std::string("v")));
                                 })})
                         .value());
  auto client = Connect(Stack::Shared().NatsUrl());
  paysvc::testing::CapturedStdout out;
  // A plain publish carries no reply subject, so the handler runs but its answer cannot be sent.
  // The service prints that, with the value in its JSON form.
  ASSERT_TRUE(client->Publish(subject, "{}").has_value());
  EXPECT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  // The line follows the handler, on the thread that ran it.
  EXPECT_TRUE(out.WaitForText("error reply2 for " + subject + " \"v\"\n")) << out.Text();
}

TEST(ReplyerTest, ServicesJoinTheQueueGroupNamedAfterTheSubject) {
  const std::string subject = UniqueName("queue");
  RunningBus service(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {}, {EchoReplyer(subject)}).value());
  // Needs no polling, because RunningBus returns only after its flush and the server knows the
  // subscription by then. Members of one queue group share the requests: each goes to a single
  // member, so several instances do not answer twice.
  auto info = SubsOf(Stack::Shared().NatsMonitorUrl(), subject);
  EXPECT_EQ(info.count, 1);
  EXPECT_THAT(info.queues, ::testing::ElementsAre(subject + ".queue"));
}

TEST(ReplyerTest, ReplyerWithInvalidSubjectIsSkippedAndLogged) {
  const std::string good = UniqueName("good");
  // Created before the service, since the error is logged while the loop starts and subscribes.
  paysvc::testing::LogCapture logs;
  // The space makes the first subject invalid. It stands before the good one on purpose of the
  // check: a start that gave up at the first failure would leave the good subject without a
  // service.
  RunningBus service(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {}, {EchoReplyer("bad subject"), EchoReplyer(good)})
                         .value());
  auto client = Connect(Stack::Shared().NatsUrl());
  Item out;
  EXPECT_TRUE(client->RequestApi(good, Item{"a", 1}, 2s, out).has_value());
  EXPECT_THAT(logs.Messages("error"), ::testing::ElementsAre(HasSubstr("bad subject")));
}

TEST(RequestTest, UnencodableBodyIsReturnedNotSentEmpty) {
  const std::string subject = UniqueName("nan");
  std::atomic<int> calls{0};
  RunningBus service(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {}, {EchoReplyer(subject, &calls)}).value());
  auto client = Connect(Stack::Shared().NatsUrl());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Item out;
  paysvc::testing::LogCapture logs;
  EXPECT_FALSE(client->RequestApi(subject, nan, 2s, out).has_value());
  EXPECT_FALSE(client->RequestApi(subject, nan, 2s).has_value());
  EXPECT_FALSE(client->Request(subject, nan, 2s, out).has_value());
  EXPECT_FALSE(client->RequestPackApi(subject, nan, out).has_value());
  // One log entry for each of the four calls above, so a refused value is both returned and
  // logged.
  EXPECT_EQ(logs.Messages("error").size(), 4u);
  ASSERT_TRUE(client->RequestApi(subject, Item{"a", 1}, 2s, out).has_value());
  // Only the valid request reached the handler.
  EXPECT_EQ(calls.load(), 1);
}

NatsMsgReplyer GatedEcho(const std::string& subject, Gate& gate, std::atomic<int>& calls) {
  return MakeReplyer<Item, Item>(subject, [&gate, &calls](const Msg&, Item& req) -> utils::Result<Item> {
    ++calls;
    if (req.Name == "slow") gate.Pass();
    gate.Finished();
    return Item{req.Name, req.Count + 1};
  });
}

TEST(ConcurrencyTest, ASlowRequestDoesNotHoldUpTheNextOfTheSameSubject) {
  const std::string subject = UniqueName("slow");
  Gate gate;
  std::atomic<int> calls{0};
  RunningBus service(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {}, {GatedEcho(subject, gate, calls)}).value());
  auto client = Connect(Stack::Shared().NatsUrl());
  // Runs on its own thread because the answer comes only after the gate opens. It uses
  // RequestBytes, since RequestApi sends one exchange at a time per bus and would make the fast
  // request below wait for this one.
  auto slow = std::async(std::launch::async, [&] { return client->RequestBytes(subject, R"({"Name":"slow"})", 10s); });
  // The slow handler must already be held inside the gate, or the fast request could simply be
  // served before it.
  ASSERT_TRUE(gate.WaitFor([&] { return gate.entered == 1; }));
  Item fast;
  ASSERT_TRUE(client->RequestApi(subject, Item{"fast", 1}, 2s, fast).has_value());
  EXPECT_EQ(fast.Count, 2);
  gate.Open();
  auto answer = slow.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  // The body has no Count, so the fresh record holds 0 and the reply says 1.
  EXPECT_EQ(*answer, R"({"ErrorNo":200,"ErrorDesc":"","Result":"{\"Name\":\"slow\",\"Count\":1}"})");
}

TEST(ConcurrencyTest, SlowRequestsArrivingTogetherAreAllServedAtOnce) {
  // Sent in one write, the requests reach the service's client together and
  // queue behind a single wake-up.
  const std::string subject = UniqueName("burst");
  Gate gate;
  std::atomic<int> calls{0};
  RunningBus service(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {}, {GatedEcho(subject, gate, calls)}).value());
  {
    // Served and done first, so that the service has readers to spare.
    auto client = Connect(Stack::Shared().NatsUrl());
    for (int i = 0; i < 3; ++i) {
      Item fast;
      ASSERT_TRUE(client->RequestApi(subject, Item{"fast", i}, 2s, fast).has_value());
    }
  }
  // The C client is used directly, since the requests must go out together without waiting for a
  // reply in between.
  natsConnection* raw = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&raw, Stack::Shared().NatsUrl().c_str()), NATS_OK);
  // Takes over the connection, which must not be destroyed by hand from here on. The subscription
  // below is declared later and so is released before its connection.
  NatsConnectionPtr nc(raw);
  const std::string inbox = UniqueName("_INBOX.burst");
  natsSubscription* raw_sub = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&raw_sub, nc.get(), inbox.c_str()), NATS_OK);
  NatsSubscriptionPtr replies(raw_sub);
  constexpr int kRequests = 8;
  const std::string body = R"({"Name":"slow"})";
  for (int i = 0; i < kRequests; ++i) {
    // Publishing only puts the message in the client's buffer, and all requests name the same
    // inbox for their replies. The flush after the loop returns once the server has taken them.
    ASSERT_EQ(natsConnection_PublishRequest(nc.get(), subject.c_str(), inbox.c_str(), body.data(),
                                            static_cast<int>(body.size())),
              NATS_OK);
  }
  ASSERT_EQ(natsConnection_Flush(nc.get()), NATS_OK);
  // Every handler is held at the same time. A service that handed the whole burst to one worker
  // would stop at 1 and this wait would run out.
  EXPECT_TRUE(gate.WaitFor([&] { return gate.entered == kRequests; }));
  gate.Open();
  for (int i = 0; i < kRequests; ++i) {
    natsMsg* reply = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&reply, replies.get(), 10000), NATS_OK) << i;
    // The caller owns each message that NextMsg hands out.
    natsMsg_Destroy(reply);
  }
}

TEST(ConcurrencyTest, AFullPoolHoldsFurtherRequestsAndLosesNone) {
  const std::string subject = UniqueName("full");
  Gate gate;
  std::atomic<int> calls{0};
  auto bus = NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {}, {GatedEcho(subject, gate, calls)}).value();
  constexpr int kLimit = 3;
  constexpr int kRequests = 40;
  // Set before RunningBus calls Run, so the limit holds from the first request.
  bus->SetMaxInFlight(kLimit);
  RunningBus service(std::move(bus));
  auto client = Connect(Stack::Shared().NatsUrl());
  std::vector<std::future<utils::Result<Item>>> answers;
  for (int i = 0; i < kRequests; ++i) {
    // Every request blocks its own thread until it is answered. The index is copied because the
    // loop changes it while the threads start.
    answers.push_back(std::async(std::launch::async, [&, i]() -> utils::Result<Item> {
      // Not RequestApi: it sends one exchange at a time per bus.
      auto reply = client->RequestBytes(subject, R"({"Name":"slow","Count":)" + std::to_string(i) + "}", 20s);
      if (!reply) return std::unexpected(reply.error());
      auto env = NatsResponseFromJson(*reply).value();
      Item out;
      if (auto d = DecodeJson(env.Result, out); !d) return std::unexpected(d.error());
      return out;
    }));
  }
  // All places are taken while the gate is shut; the remaining 37 of the 40 requests have to wait
  // and may not be dropped.
  ASSERT_TRUE(gate.WaitFor([&] { return gate.entered == kLimit; }));
  gate.Open();
  for (int i = 0; i < kRequests; ++i) {
    auto a = answers[i].get();
    ASSERT_TRUE(a.has_value()) << i << ": " << a.error().text;
    // The answers are matched to their requests by i, so the order in which the pool serves them
    // does not matter.
    EXPECT_EQ(a->Count, i + 1);
  }
  // Together with the answers above this shows that no request was lost and none was handled
  // twice.
  EXPECT_EQ(calls.load(), kRequests);
  std::lock_guard lk(gate.m);
  // The highest number of handlers inside the gate at one time: it has to reach the limit of 3 and
  // may not pass it.
  EXPECT_EQ(gate.most_inside, kLimit);
}

TEST(LifetimeTest, DestroyingTheBusUnderASlowHandlerFreesNothingItUses) {
  // The handlers read what their registration captured and answer after the
  // bus is gone; AddressSanitizer reports any use of freed memory.
  for (const bool service_kind : {true, false}) {
    SCOPED_TRACE(service_kind ? "service" : "queue subscription");
    const std::string subject = UniqueName("gone");
    Gate gate;
    // The handler captures a copy of this pointer. After label.reset() below, only the
    // registration or the running handler keeps the string alive.
    auto label = std::make_shared<std::string>("kept by the handler");
    // Optional, so that the service can be destroyed in the middle of the test; only one of the
    // two bus variables is filled per round.
    std::optional<RunningBus> service;
    std::unique_ptr<NatsBus> plain;
    if (service_kind) {
      service.emplace(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {},
                                  {Cb2Replyer(subject, [&gate, label](const Msg&, EntityValue*) {
                                    gate.Pass();
                                    // Read after the gate, when the bus is already gone. It
                                    // touches freed memory if the running handler does not keep
                                    // its captures alive.
                                    auto r = utils::Result<ReplyValue>(ReplyValue::Of(*label));
                                    gate.Finished();
                                    return r;
                                  })})
                          .value());
    } else {
      plain = Connect(Stack::Shared().NatsUrl());
      SubOption o;
      o.Sub = subject;
      o.Call = [&gate, label](EntityValue*, const Msg&) {
        gate.Pass();
        auto r = ReplyValue::Of(*label);
        gate.Finished();
        return r;
      };
      ASSERT_TRUE(plain->QueueSubscribe(o).has_value());
      ASSERT_EQ(natsConnection_Flush(plain->GetNatsConn()), NATS_OK);
    }
    auto client = Connect(Stack::Shared().NatsUrl());
    auto answer = std::async(std::launch::async, [&] { return client->RequestBytes(subject, "", 2s); });
    // The bus may only be destroyed once the handler is inside, otherwise the test would not cover
    // a running handler.
    ASSERT_TRUE(gate.WaitFor([&] { return gate.entered == 1; }));
    service.reset();
    plain.reset();
    label.reset();
    {
      // The destructor did not wait for the handler.
      std::lock_guard lk(gate.m);
      EXPECT_EQ(gate.finished, 0);
    }
    gate.Open();
    // The handler refers to the gate, which ends with this round, so the round waits until the
    // handler has reported itself finished.
    ASSERT_TRUE(gate.WaitFor([&] { return gate.finished == 1; }));
    // Its answer fails on the closed connection: the request times out.
    EXPECT_FALSE(answer.get().has_value());
  }
}

TEST(RequestTest, RequestDecodesTheBareReply) {
  const std::string subject = UniqueName("req");
  NatsMsgReplyer r;
  r.Subject = subject;
  // Builds a new record for each request, along with the decoder that fills it from the body.
  r.Entity = [] { return std::make_unique<TypedEntity<Item>>(JsonDecoder<Item>()); };
  r.Cb = [](const Msg&, EntityValue* v) {
    // The type given here must be the one that Entity creates, since the handler receives the
    // record only through its base type.
    auto& item = EntityAs<Item>(v);
    return ReplyValue::Of(Item{item.Name + "!", item.Count});
  };
  RunningBus service(NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {}, {r}).value());
  auto client = Connect(Stack::Shared().NatsUrl());
  Item out;
  // Request decodes the reply body straight into out, so it fits Cb handlers; RequestApi expects
  // the envelope of a Cb2 handler.
  ASSERT_TRUE(client->Request(subject, Item{"hi", 5}, 2s, out).has_value());
  EXPECT_EQ(out.Name, "hi!");
  EXPECT_EQ(out.Count, 5);
  // Nobody on the subject: the client's error comes back.
  auto none = client->Request(UniqueName("nobody"), Item{}, 300ms, out);
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(none.error().text.empty());
}

TEST(RequestTest, RequestApiReadsResultOnlyOnSuccess) {
  const std::string subject = UniqueName("api");
  RunningBus service(
      NewNatsBus2(Stack::Shared().NatsUrl(), -1, 1, {},
                  {Cb2Replyer(subject, [](const Msg&, EntityValue*) {
                    return utils::Result<ReplyValue>(ReplyValue::Of(std::vector<std::string>{"a", "b"}));
                  })})
          .value());
  auto client = Connect(Stack::Shared().NatsUrl());
  std::vector<std::string> out;
  ASSERT_TRUE(client->RequestApi(subject, kNoData, 2s, out).has_value());
  EXPECT_THAT(out, ::testing::ElementsAre("a", "b"));
  // "Result" of the wrong shape for out is a decoding error.
  Item wrong;
  // The envelope says 200, but Result holds an array and ReadJson for Item accepts only an object.
  EXPECT_FALSE(client->RequestApi(subject, kNoData, 2s, wrong).has_value());
  // Without out only the envelope is checked.
  EXPECT_TRUE(client->RequestApi(subject, kNoData, 2s).has_value());
}

TEST(SubscribeTest, PublishAndPublishObjReachPlainSubscribers) {
  const std::string subject = UniqueName("pub");
  auto bus = Connect(Stack::Shared().NatsUrl());
  std::mutex m;
  std::vector<std::string> got;
  // The bus receives what it publishes itself, so one connection is enough for this test.
  ASSERT_TRUE(bus->Subscribe(subject, [&](const Msg& msg) {
                   std::lock_guard lk(m);
                   got.emplace_back(msg.Data);
                 }).has_value());
  ASSERT_EQ(natsConnection_Flush(bus->GetNatsConn()), NATS_OK);
  ASSERT_TRUE(bus->Publish(subject, "raw bytes").has_value());
  ASSERT_TRUE(bus->PublishObj(subject, Item{"a&b", 2}).has_value());
  {
    // A value without a JSON form is refused and logged, not sent empty.
    paysvc::testing::LogCapture logs;
    // Infinity, like NaN, cannot be written as JSON.
    auto refused = bus->PublishObj(subject, std::numeric_limits<double>::infinity());
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(logs.Messages("error"), ::testing::ElementsAre(HasSubstr(subject)));
  }
  // Acts as an end marker. Messages of one connection arrive in order, so "last" in third place
  // shows that the refused value sent nothing.
  ASSERT_TRUE(bus->Publish(subject, "last").has_value());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(m);
    return got.size() == 3;
  }));
  EXPECT_THAT(got, ::testing::ElementsAre("raw bytes", R"({"Name":"a\u0026b","Count":2})", "last"));
}

// Replies without an envelope, and multiplies Count by ten so that a test can tell which request
// was answered: 4 gives "40". The counter must outlive the subscription.
SubOption CountingOption(const std::string& subject, std::atomic<int>& calls) {
  SubOption o;
  o.Sub = subject;
  o.Obj = [] { return std::make_unique<TypedEntity<Item>>(JsonDecoder<Item>()); };
  o.Call = [&calls](EntityValue* v, const Msg&) {
    ++calls;
    return ReplyValue::Of(EntityAs<Item>(v).Count * 10);
  };
  return o;
}

TEST(SubscribeTest, SubscribeOnceEndsAfterTheFirstDecodableMessage) {
  const std::string subject = UniqueName("once");
  auto bus = Connect(Stack::Shared().NatsUrl());
  auto client = Connect(Stack::Shared().NatsUrl());
  std::atomic<int> calls{0};
  // The returned function may still be called after the subscription has ended by itself, and more
  // than once, as the last two lines do.
  auto cancel = bus->SubscribeOnce(CountingOption(subject, calls));
  ASSERT_TRUE(cancel.has_value());
  ASSERT_EQ(natsConnection_Flush(bus->GetNatsConn()), NATS_OK);

  ::testing::internal::CaptureStdout();
  // A body that cannot be decoded is answered with "+TERM" but does not use up the single
  // delivery, and the handler does not run for it.
  auto bad = client->RequestBytes(subject, "nope", 2s);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(*bad, "+TERM");
  EXPECT_THAT(out, HasSubstr(subject + "  payload parse msg err "));

  auto good = client->RequestBytes(subject, R"({"Count":4})", 2s);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, "40");
  // The subscription ended with the message before, so nobody answers, and the count below stays
  // at 1.
  auto after = client->RequestBytes(subject, R"({"Count":5})", 300ms);
  EXPECT_FALSE(after.has_value());
  EXPECT_EQ(calls.load(), 1);
  (*cancel)();
  (*cancel)();
}

TEST(SubscribeTest, QueueSubscribeServesUntilCancelled) {
  const std::string subject = UniqueName("qsub");
  auto bus = Connect(Stack::Shared().NatsUrl());
  auto client = Connect(Stack::Shared().NatsUrl());
  std::atomic<int> calls{0};
  auto cancel = bus->QueueSubscribe(CountingOption(subject, calls));
  ASSERT_TRUE(cancel.has_value());
  // The subscription only has to leave this client's buffer and reach the server before another
  // connection looks for it or sends to it.
  ASSERT_EQ(natsConnection_Flush(bus->GetNatsConn()), NATS_OK);
  EXPECT_THAT(SubsOf(Stack::Shared().NatsMonitorUrl(), subject).queues, ::testing::ElementsAre(subject + ".queue"));
  for (int i = 1; i <= 2; ++i) {
    auto r = client->RequestBytes(subject, R"({"Count":)" + std::to_string(i) + "}", 2s);
    ASSERT_TRUE(r.has_value());
    // The subscription outlasts its first message, unlike SubscribeOnce: the two rounds return
    // "10" and "20".
    EXPECT_EQ(*r, std::to_string(i * 10));
  }
  (*cancel)();
  (*cancel)();
  // Makes sure the server has processed the cancellation; without it the next request could still
  // be delivered to the old subscription.
  ASSERT_EQ(natsConnection_Flush(bus->GetNatsConn()), NATS_OK);
  EXPECT_FALSE(client->RequestBytes(subject, R"({"Count":3})", 300ms).has_value());
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace paysvc::comm::test
