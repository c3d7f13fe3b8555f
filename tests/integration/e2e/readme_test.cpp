// The README's bus examples as written: every request line of the code
// blocks of "Calling the service over NATS" and "Payment ledger", read from
// README.md and sent in order with buscall to the service on the example
// configuration and the sandbox, as ./scripts/run runs them. Each answer must
// read as its "->" line shows it, "..." and "<...>" standing for any text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/e2e/e2e_support.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stack.hpp"

namespace paysvc::e2e {
namespace {

using testing::Process;

const std::string kTools = PAYSVC_BUILD_DIR "/tools/";

struct Example {
  int line = 0;  // in README.md
  std::string subject;
  std::string body;
  std::string want;  // empty: the README shows no answer
};

// The text of the section with that heading, up to the next one of its level.
std::string Section(const std::string& readme, const std::string& heading) {
  const auto at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) throw std::runtime_error("README.md has no section " + heading);
  const auto end = readme.find("\n## ", at + heading.size() + 1);
  return readme.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// "SUBJECT  JSON" lines inside the code blocks, with their "-> ANSWER" on the
// same line or the next.
std::vector<Example> Examples(const std::string& readme, const std::string& heading) {
  static const std::regex request(R"(^([a-z][A-Za-z]*(\.[A-Za-z]+)+)\s+(\{.*?\})\s*(->\s*(.*))?$)");
  static const std::regex answer(R"(^\s+->\s*(.*)$)");
  const std::string text = Section(readme, heading);
  const int first_line = static_cast<int>(std::count(readme.begin(), readme.begin() + readme.find(text), '\n'));
  std::vector<Example> out;
  std::istringstream in(text);
  bool code = false;
  int n = first_line;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (line.starts_with("```")) {
      code = !code;
      continue;
    }
    std::smatch m;
    if (!code) continue;
    if (std::regex_match(line, m, request)) {
      out.push_back({n, m[1], m[3], m[5]});
    } else if (std::regex_match(line, m, answer) && !out.empty() && out.back().want.empty()) {
      out.back().want = m[1];
    }
  }
  return out;
}

// The answer as a pattern: "..." and "<...>" match any text.
std::regex Pattern(const std::string& want) {
  static const std::regex placeholder(R"(\.\.\.|<[^>]*>)");
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string out;
  auto last = want.cbegin();
  for (std::sregex_iterator it(want.begin(), want.end(), placeholder), end; it != end; ++it) {
    out += std::regex_replace(std::string(last, want.cbegin() + it->position()), special, R"(\$&)");
    out += ".*";
    last = want.cbegin() + it->position() + it->length();
  }
  out += std::regex_replace(std::string(last, want.cend()), special, R"(\$&)");
  return std::regex(out);
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

Ran RunTool(const std::string& tool, const std::vector<std::string>& args) {
  auto p = Process::Spawn(kTools + tool, args);
  Ran r;
  r.status = p->Wait(60s).value_or(-100);
  r.out = p->Stdout();
  r.err = p->Stderr();
  return r;
}

TEST(ReadmeExamples, EveryBusExampleIsAnsweredAsWritten) {
  std::ifstream file(PAYSVC_SOURCE_DIR "/README.md");
  std::stringstream read;
  read << file.rdbuf();
  const std::string readme = read.str();
  std::vector<Example> examples = Examples(readme, "## Calling the service over NATS");
  for (auto& e : Examples(readme, "## Payment ledger")) examples.push_back(e);
  // The examples a newcomer needs most: every provider's refund and its query.
  std::set<std::string> subjects;
  for (const auto& e : examples) subjects.insert(e.subject);
  for (const char* s : {"pay.single.crateQr", "comm.pay.multiPay.createqr", "pay.single.refund", "pay.single.refundQuery",
                        "comm.pay.multiPay.refund", "comm.pay.multiPay.refundQuery", "pay.point.amount",
                        "pay.payment.detail"}) {
    EXPECT_TRUE(subjects.count(s)) << s << " has no example in README.md";
  }

  // The README's fixed ids and the project "mall": servers and a database of the test's own.
  auto stack = testing::Stack::Start();
  const std::string dir = MakeTempDir("paysvc-readme");
  const int port = testing::FreePort();
  const std::string database = "paysvc_readme";
  const std::string mongo = stack->MongoUri() + database + "?appname=readme";
  auto configer = StartConfiger(stack->NatsUrl(), mongo, stack->RedisAddr() + "#0");
  auto sandbox = Process::Spawn(kTools + "sandbox", {"serve", "--dir", dir + "/sandbox", "--service-url",
                                                     "http://127.0.0.1:" + std::to_string(port), "--conf",
                                                     CopyExampleConf(dir), "--out", dir + "/app.yaml", "--mongo", mongo});
  ASSERT_TRUE(sandbox->WaitForOutput("sandbox: ready", 60s)) << sandbox->Stdout() << sandbox->Stderr();
  // The pay point the examples name.
  InsertDocument(mongo, database, "points",
                 R"({"_id":{"$oid":"6587a1f0c2b3d4e5f6a7b8c9"},"project":"mall","productName":"VIP","price":19.9})");
  // The configuration ./scripts/run starts the service with passes the check (its key is the example's).
  auto check = Process::Spawn(PAYSVC_BUILD_DIR "/paysvc", {"-check", "-allow-example-key", "-conf", dir + "/app.yaml"});
  EXPECT_EQ(check->Wait(30s), 0) << check->Stdout();
  auto service = StartPaysvc(dir, {"-port", std::to_string(port)}, {{"NATS", stack->NatsUrl()}});
  ASSERT_TRUE(WaitServing(*service, port, 30s)) << service->Stdout() << service->Stderr();

  static const std::regex trade_no(R"re("tradeNo":"([^"]+)")re");
  std::set<std::string> paid;
  for (const auto& e : examples) {
    SCOPED_TRACE("README.md:" + std::to_string(e.line) + ": " + e.subject + " " + e.body);
    // A refund is of a paid payment: the buyer pays it in the sandbox first, as the README says.
    std::smatch m;
    if (e.subject.ends_with(".refund") && std::regex_search(e.body, m, trade_no) && paid.insert(m[1]).second) {
      const Ran pay = RunTool("sandbox", {"pay", m[1], "--dir", dir + "/sandbox"});
      EXPECT_EQ(pay.status, 0) << pay.out << pay.err;
    }
    ASSERT_FALSE(e.want.empty()) << "an example without its answer";
    // A WeChat Pay refund is made a moment after it is accepted: a query is
    // asked again for a while, as a reader following the README would.
    const auto asked_until = std::chrono::steady_clock::now() + (e.subject.ends_with("Query") ? 15s : 0s);
    Ran r;
    std::string got;
    for (;;) {
      r = RunTool("buscall", {"--nats", stack->NatsUrl(), e.subject, e.body});
      got = r.out;
      if (got.ends_with("\n")) got.pop_back();
      if (std::regex_match(got, Pattern(e.want)) || std::chrono::steady_clock::now() >= asked_until) break;
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(std::regex_match(got, Pattern(e.want))) << "answered " << got << r.err << "\nwritten " << e.want;
    EXPECT_EQ(r.status, e.want.find("\"ErrorNo\":200") != std::string::npos ? 0 : 1) << r.err;
  }
  service.reset();
  sandbox.reset();
  configer.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace paysvc::e2e
