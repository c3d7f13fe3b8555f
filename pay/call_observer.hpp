// What the provider clients tell an observer about each call they send:
// provider, merchant mode, operation, outcome and duration. A client without
// an observer tells no one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace paysvc::pay {

enum class CallOutcome {
  kOk,
  kBusinessError,   // the provider answered with a refusal (an error code or status)
  kTransportError,  // no answer: connection, time-out, or an HTTP status of the transport
  kBadSignature,    // the answer did not verify
  kBadAnswer,       // a verified or unsigned answer that does not decode
};

class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // Runs on the caller's thread after the answer; must not block.
  virtual void Call(std::string_view /*provider*/, std::string_view /*mode*/, std::string_view /*operation*/,
                    CallOutcome, std::chrono::nanoseconds /*elapsed*/) {}
};

// What one client reports its calls under ("single" or "multi").
struct CallReporting {
  std::shared_ptr<CallObserver> Observer;
  std::string Mode;

  void Report(std::string_view provider, std::string_view operation, CallOutcome outcome,
              std::chrono::steady_clock::time_point started) const {
    if (Observer) Observer->Call(provider, Mode, operation, outcome, std::chrono::steady_clock::now() - started);
  }
};

}  // namespace paysvc::pay
