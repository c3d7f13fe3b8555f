// Captures the process-wide logger's lines for a test's lifetime.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.hpp"

namespace paysvc::testing {

class LogCapture {
 public:
  struct Line {
    std::string level;
    std::string message;
    std::string raw;
  };

  LogCapture() : previous_(log::CurrentLogger()), sink_(std::make_shared<Sink>()) {
    log::LoggerOptions o;
    o.field_key = "service";
    o.field_value = "test";
    o.outputs = {sink_};
    o.error_output = sink_;
    log::SetLogger(std::make_shared<const log::Logger>(o));
  }
  ~LogCapture() { log::SetLogger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard lock(sink_->mu);
    std::vector<Line> out;
    for (const auto& raw : sink_->lines) {
      Line l{"", "", raw};
      boost::system::error_code ec;
      auto v = boost::json::parse(raw, ec);
      if (!ec && v.is_object()) {
        if (auto* p = v.as_object().if_contains("level"); p && p->is_string()) l.level = p->get_string();
        if (auto* p = v.as_object().if_contains("message"); p && p->is_string()) l.message = p->get_string();
      }
      out.push_back(std::move(l));
    }
    return out;
  }

  // Messages of one level, in order.
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }

  // Every captured line's raw text joined, to check that something never appears.
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l.raw;
    return out;
  }

 private:
  struct Sink : log::Sink {
    utils::Result<void> Write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      return utils::Ok();
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };

  std::shared_ptr<const log::Logger> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace paysvc::testing
