// Shared pieces of the stream tests: a raw connection to the suite's
// nats-server, standard output captured line by line, and JetStream lookups.
#pragma once

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comm/nats_bus.hpp"
#include "comm/nats_handles.hpp"
#include "tests/integration/comm/bus_fixture.hpp"
#include "tests/support/stack.hpp"
#include "tests/support/stdout_capture.hpp"

namespace paysvc::comm::testing {

inline NatsConnectionPtr ConnectRaw(const std::string& url) {
  EnsureNatsLibrary();
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, url.c_str());
  if (s != NATS_OK) throw std::runtime_error("connect " + url + ": " + natsStatus_GetText(s));
  return NatsConnectionPtr(nc);
}

inline JsCtxPtr RawJetStream(natsConnection* nc) {
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) throw std::runtime_error("JetStream context");
  return JsCtxPtr(js);
}

inline JsStreamInfoPtr StreamInfo(jsCtx* js, const std::string& name) {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  js_GetStreamInfo(&si, js, name.c_str(), nullptr, &jerr);
  return JsStreamInfoPtr(si);
}

inline JsConsumerInfoPtr ConsumerInfo(jsCtx* js, const std::string& stream, const std::string& consumer) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  js_GetConsumerInfo(&ci, js, stream.c_str(), consumer.c_str(), nullptr, &jerr);
  return JsConsumerInfoPtr(ci);
}

inline std::vector<std::string> Subjects(const jsStreamInfo& si) {
  std::vector<std::string> out;
  for (int i = 0; i < si.Config->SubjectsLen; ++i) out.emplace_back(si.Config->Subjects[i]);
  return out;
}

using paysvc::testing::CapturedStdout;

// True when want appears in lines as a subsequence; prints the lines if not.
inline ::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const auto& l : lines) {
    if (i < want.size() && l == want[i]) ++i;
  }
  if (i == want.size()) return ::testing::AssertionSuccess();
  auto r = ::testing::AssertionFailure() << "missing, in order: \"" << want[i] << "\"\nlines:\n";
  for (const auto& l : lines) r << "  " << l << "\n";
  return r;
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A bus serving its loop on a thread of the test, once the server has seen
// its subscriptions.
using RunningBus = test::RunningBus;

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace paysvc::comm::testing
