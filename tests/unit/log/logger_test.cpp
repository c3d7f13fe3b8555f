// The process-wide logger: line shape, message forms, the configured logger's
// outputs and the reporting of failed outputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "utils/json.hpp"

namespace paysvc::log {
namespace {

class CaptureSink : public Sink {
 public:
  utils::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return utils::Ok();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class BrokenSink : public Sink {
 public:
  utils::Result<void> Write(std::string_view) override { return utils::Fail("disk full"); }
};

boost::json::object ParseLine(const std::string& line) {
  EXPECT_TRUE(line.ends_with("\n")) << line;
  return utils::ParseJson(line).value().as_object();
}

std::string Str(const boost::json::object& o, const char* key) { return std::string(o.at(key).as_string()); }

std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  return lines;
}

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "logger-test-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// Installs a logger for one test and puts the initial one back afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLogger(NewInitialLogger()); }
};

TEST_F(LoggerTest, InitialLoggerLines) {
  auto out = std::make_shared<CaptureSink>();
  SetLogger(NewInitialLogger(out));

  const int info_line = __LINE__ + 1;
  Info("初始化支付客户端");
  const int error_line = __LINE__ + 1;
  Errorf("can not open file:%s", "/etc/none.yaml");

  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto info = ParseLine(lines[0]);
  EXPECT_THAT(Keys(info), ::testing::ElementsAre("level", "timestamp", "caller", "message", "service"));
  EXPECT_EQ(Str(info, "level"), "info");
  EXPECT_EQ(Str(info, "message"), "[初始化支付客户端]");
  EXPECT_EQ(Str(info, "service"), "corvel");
  EXPECT_EQ(Str(info, "caller"), std::string(__FILE__) + ":" + std::to_string(info_line));
  EXPECT_TRUE(std::regex_match(std::string(info.at("timestamp").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  const auto error = ParseLine(lines[1]);
  EXPECT_THAT(Keys(error),
              ::testing::ElementsAre("level", "timestamp", "caller", "message", "service", "stacktrace"));
  EXPECT_EQ(Str(error, "level"), "error");
  EXPECT_EQ(Str(error, "message"), "can not open file:/etc/none.yaml");
  EXPECT_EQ(Str(error, "caller"), std::string(__FILE__) + ":" + std::to_string(error_line));
  // The trace starts at the caller, not inside the logger.
  const std::string trace(error.at("stacktrace").as_string());
  EXPECT_THAT(trace.substr(0, trace.find('\n')), ::testing::HasSubstr("LoggerTest_InitialLoggerLines_Test"));
}

TEST_F(LoggerTest, MessageForms) {
  auto out = std::make_shared<CaptureSink>();
  SetLogger(NewInitialLogger(out));
  const utils::Error err{"open /x: no such file or directory"};

  Info("a", 1, true);
  Info();
  Error(err);
  Debugf("100%");                       // no arguments: the template as it stands
  Debugf("%d of %s", 2, "<b&c>");       // logs do not HTML-escape
  Errorf("start fail %+v", err);

  struct Want {
    const char* level;
    const char* message;
  };
  const Want want[] = {
      {"info", "[a 1 true]"},
      {"info", "[]"},
      {"error", "[open /x: no such file or directory]"},
      {"debug", "100%"},
      {"debug", "2 of <b&c>"},
      {"error", "start fail open /x: no such file or directory"},
  };
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), std::size(want));
  for (size_t k = 0; k < lines.size(); ++k) {
    const auto line = ParseLine(lines[k]);
    EXPECT_EQ(Str(line, "level"), want[k].level) << lines[k];
    EXPECT_EQ(Str(line, "message"), want[k].message) << lines[k];
  }
  EXPECT_THAT(lines[4], ::testing::HasSubstr("<b&c>"));
}

TEST_F(LoggerTest, FailedOutputIsReportedAndOthersStillWritten) {
  auto good = std::make_shared<CaptureSink>();
  auto errors = std::make_shared<CaptureSink>();
  LoggerOptions o;
  o.field_key = "service_name";
  o.field_value = "pay";
  o.outputs = {std::make_shared<BrokenSink>(), good};
  o.error_output = errors;
  SetLogger(std::make_shared<const Logger>(std::move(o)));

  Info("kept");

  ASSERT_EQ(good->Lines().size(), 1u);
  EXPECT_EQ(Str(ParseLine(good->Lines()[0]), "message"), "[kept]");
  ASSERT_EQ(errors->Lines().size(), 1u);
  EXPECT_THAT(errors->Lines()[0], ::testing::EndsWith(" write error: disk full\n"));
}

// The configured logger: file always, standard output only at level -1
// after narrowing to 8 bits; "service_name" and no caller or stack trace.
TEST_F(LoggerTest, ConfiguredLoggerOutputsByLevel) {
  struct Case {
    int32_t level;
    bool to_stdout;
  };
  const Case cases[] = {{0, false}, {-1, true}, {255, true}, {511, true}, {1, false}, {2, false}, {254, false}};
  const std::string dir = TempDir();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const std::string file = dir + "/logs/svc" + std::to_string(n++) + ".log";
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(NewLoggerSugar("paysvc-test", file, c.level));
    Debugf("debug %d", 1);
    Error("failed");
    const std::string printed = ::testing::internal::GetCapturedStdout();

    const auto lines = ReadLines(file);
    ASSERT_EQ(lines.size(), 2u);
    const auto debug = ParseLine(lines[0]);
    EXPECT_THAT(Keys(debug), ::testing::ElementsAre("level", "timestamp", "message", "service_name"));
    EXPECT_EQ(Str(debug, "level"), "debug");
    EXPECT_EQ(Str(debug, "service_name"), "paysvc-test");
    EXPECT_THAT(Keys(ParseLine(lines[1])), ::testing::ElementsAre("level", "timestamp", "message", "service_name"));
    EXPECT_EQ(printed, c.to_stdout ? lines[0] + lines[1] : "");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace paysvc::log
