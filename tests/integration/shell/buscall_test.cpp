// The bus command as a shell user meets it: what it prints on which stream
// and its exit status, against a real NATS server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "comm/nats_bus.hpp"
#include "comm/nats_stream.hpp"
#include "comm/pay/records.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stack.hpp"

namespace paysvc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kBuscall = PAYSVC_BUILD_DIR "/tools/buscall";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome Buscall(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 20s) {
  auto p = testing::Process::Spawn(kBuscall, args, {{"NATS", testing::Stack::Shared().NatsUrl()}});
  Outcome r;
  r.status = p->Wait(timeout).value_or(-100);
  r.out = p->Stdout();
  r.err = p->Stderr();
  return r;
}

// Answers every request on "buscall.test.<name>" with a fixed body; "silent"
// takes requests and never answers.
class Responder {
 public:
  Responder() {
    bus_ = comm::NewNatsBus(testing::Stack::Shared().NatsUrl(), 0, 1, {}).value();
    auto answer = [this](const std::string& subject, std::string body) {
      cancels_.push_back(bus_->Subscribe(subject, [this, body](const comm::Msg& m) {
                                if (!m.Reply.empty()) (void)bus_->Publish(m.Reply, body);
                              }).value());
    };
    answer("buscall.test.ok", R"({"ErrorNo":200,"ErrorDesc":"","Result":"\"https://qr.example/x\""})");
    answer("buscall.test.refused", R"({"ErrorNo":400,"ErrorDesc":"amount error","Result":""})");
    answer("buscall.test.term", "+TERM");
    cancels_.push_back(bus_->Subscribe("buscall.test.silent", [](const comm::Msg&) {}).value());
    natsConnection_Flush(bus_->GetNatsConn());
  }
  ~Responder() {
    for (auto& c : cancels_) c();
  }

 private:
  std::unique_ptr<comm::NatsBus> bus_;
  std::vector<comm::CancelSubscribe> cancels_;
};

TEST(Buscall, RequestsPrintTheReplyAndExitAsAShellUserExpects) {
  Responder responder;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, exactly
    std::string err;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {{"buscall.test.ok", "{}"}, 0, R"({"ErrorNo":200,"ErrorDesc":"","Result":"\"https://qr.example/x\""})" "\n", ""},
      {{"buscall.test.refused", "{}"}, 1, R"({"ErrorNo":400,"ErrorDesc":"amount error","Result":""})" "\n", ""},
      {{"buscall.test.term", "{}"}, 1, "+TERM\n", ""},
      {{"--timeout", "0.5", "buscall.test.silent", "{}"}, 1, "", "no reply on buscall.test.silent within 0.5s"},
      {{"buscall.test.nobody", "{}"}, 1, "", "nothing serves buscall.test.nobody"},
      {{"--nats", "nats://127.0.0.1:1", "buscall.test.ok", "{}"}, 1, "", "cannot connect to NATS at nats://127.0.0.1:1"},
      {{"buscall.test.ok", "{\"a\":"}, 2, "", "the request is not JSON"},
      {{"buscall.test.ok"}, 2, "", "usage: buscall"},
      {{"--watch", "mall", "buscall.test.ok", "{}"}, 2, "", "usage: buscall"},
      {{"--count", "1", "buscall.test.ok", "{}"}, 2, "", "--count goes with --watch"},
      {{"--watch", "mall", "--peek", "mall"}, 2, "", "one of --watch and --peek"},
      {{"--timeout", "soon", "buscall.test.ok", "{}"}, 2, "", "--timeout wants a positive number"},
      {{"--frobnicate", "x", "buscall.test.ok", "{}"}, 2, "", "unknown option --frobnicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = Buscall(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

// The events reach it through the application's own durable consumers, and
// a second watcher does not see them again.
TEST(Buscall, WatchPrintsEachOutcomeOnceAndEndsAfterTheCount) {
  const std::string project = "bcw" + std::to_string(::getpid());
  auto bus = comm::NewNatsBus(testing::Stack::Shared().NatsUrl(), 0, 1, {}).value();
  const std::string succ = R"({"_id":"6587a1f0c2b3d4e5f6a7b8c9","payMode":0,"modName":")" + project + R"("})";
  const std::string fail = R"({"_id":"6587a1f0c2b3d4e5f6a7b8ca","payMode":1,"modName":")" + project + R"("})";
  ASSERT_TRUE(comm::PushMessage(*bus, comm::pay::NewAppPaySuccSubject(project), comm::RawJson{succ}));
  ASSERT_TRUE(comm::PushMessage(*bus, comm::pay::NewAppPayFailSubject(project), comm::RawJson{fail}));

  const Outcome r = Buscall({"--watch", project, "--count", "2", "--timeout", "20"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(project + ".paysucc " + succ + "\n"));
  EXPECT_THAT(r.out, HasSubstr(project + ".payfail " + fail + "\n"));

  const Outcome again = Buscall({"--watch", project, "--count", "1", "--timeout", "1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_THAT(again.err, HasSubstr("0 of 1 events within 1s"));
}

// Peeking leaves the events to the application: a second peek and then a
// watch still get them, and a peek follows the events that come meanwhile.
TEST(Buscall, PeekReadsTheWaitingEventsWithoutTakingThemAndFollowsNewOnes) {
  const std::string project = "bcp" + std::to_string(::getpid());
  auto bus = comm::NewNatsBus(testing::Stack::Shared().NatsUrl(), 0, 1, {}).value();
  auto event = [&](int n) {
    return R"({"_id":"6587a1f0c2b3d4e5f6a7b8c)" + std::to_string(n) + R"(","payMode":0,"modName":")" + project + R"("})";
  };
  ASSERT_TRUE(comm::PushMessage(*bus, comm::pay::NewAppPaySuccSubject(project), comm::RawJson{event(1)}));
  ASSERT_TRUE(comm::PushMessage(*bus, comm::pay::NewAppPayFailSubject(project), comm::RawJson{event(2)}));

  auto follow = testing::Process::Spawn(kBuscall, {"--peek", project, "--count", "3", "--timeout", "20"},
                                        {{"NATS", testing::Stack::Shared().NatsUrl()}});
  ASSERT_TRUE(follow->WaitForOutput(project + ".payfail " + event(2) + "\n", 20s)) << follow->Stderr();
  ASSERT_TRUE(comm::PushMessage(*bus, comm::pay::NewAppPaySuccSubject(project), comm::RawJson{event(3)}));
  EXPECT_EQ(follow->Wait(20s), 0) << follow->Stderr();
  EXPECT_THAT(follow->Stdout(), HasSubstr(project + ".paysucc " + event(1) + "\n"));
  EXPECT_THAT(follow->Stdout(), HasSubstr(project + ".paysucc " + event(3) + "\n"));

  const Outcome again = Buscall({"--peek", project, "--count", "3", "--timeout", "20"});
  EXPECT_EQ(again.status, 0) << again.err;
  const Outcome taken = Buscall({"--watch", project, "--count", "3", "--timeout", "20"});
  EXPECT_EQ(taken.status, 0) << taken.err;
  // The same three, in whatever order the two streams' consumers deliver them.
  auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted_lines(taken.out), sorted_lines(again.out));
  const Outcome none = Buscall({"--peek", project, "--count", "1", "--timeout", "1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
}

// A watch outlives a NATS restart: it says the server went away, says it is
// back, and prints the event pushed after that.
TEST(Buscall, WatchSaysWhenNatsGoesAwayAndResumesWhenItIsBack) {
  auto stack = testing::Stack::Start({"nats"});
  const std::string project = "bcr" + std::to_string(::getpid());
  const std::string succ = R"({"_id":"6587a1f0c2b3d4e5f6a7b8d1","payMode":0,"modName":")" + project + R"("})";
  {
    // The streams exist before the watch starts, as they do once the service has pushed.
    auto bus = comm::NewNatsBus(stack->NatsUrl(), 0, 1, {}).value();
    ASSERT_TRUE(comm::PushMessage(*bus, comm::pay::NewAppPayFailSubject(project), comm::RawJson{succ}));
  }
  auto watch = testing::Process::Spawn(kBuscall, {"--watch", project, "--count", "2", "--timeout", "60"},
                                       {{"NATS", stack->NatsUrl()}});
  ASSERT_TRUE(watch->WaitForOutput(project + ".payfail ", 20s)) << watch->Stderr();
  stack->StopService("nats");
  EXPECT_TRUE(watch->WaitForOutput("buscall: lost NATS at " + stack->NatsUrl(), 20s, true)) << watch->Stderr();
  stack->StartService("nats");
  EXPECT_TRUE(watch->WaitForOutput("buscall: NATS is back at " + stack->NatsUrl(), 20s, true)) << watch->Stderr();
  auto bus = comm::NewNatsBus(stack->NatsUrl(), 0, 1, {}).value();
  ASSERT_TRUE(comm::PushMessage(*bus, comm::pay::NewAppPaySuccSubject(project), comm::RawJson{succ}));
  EXPECT_EQ(watch->Wait(40s), 0) << watch->Stderr();
  EXPECT_THAT(watch->Stdout(), HasSubstr(project + ".paysucc " + succ + "\n"));
}

}  // namespace
}  // namespace paysvc
