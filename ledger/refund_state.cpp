#include "ledger/refund_state.hpp"

namespace paysvc::ledger {

namespace {
constexpr RefundState kAll[] = {RefundState::kRequested, RefundState::kProcessing, RefundState::kSuccess,
                                RefundState::kAbnormal,  RefundState::kClosed,     RefundState::kFailed};
}

std::string_view RefundStateName(RefundState s) {
  switch (s) {
    case RefundState::kRequested: return "requested";
    case RefundState::kProcessing: return "processing";
    case RefundState::kSuccess: return "success";
    case RefundState::kAbnormal: return "abnormal";
    case RefundState::kClosed: return "closed";
    case RefundState::kFailed: return "failed";
  }
  return "requested";
}

std::optional<RefundState> ParseRefundState(std::string_view name) {
  for (RefundState s : kAll) {
    if (RefundStateName(s) == name) return s;
  }
  return std::nullopt;
}

bool RefundEventState(RefundState s) {
  return s == RefundState::kSuccess || s == RefundState::kAbnormal || s == RefundState::kClosed;
}

bool RefundHolds(RefundState s) {
  return s == RefundState::kRequested || s == RefundState::kProcessing || s == RefundState::kAbnormal;
}

std::optional<RefundState> NextRefund(RefundState from, RefundReport report) {
  using S = RefundState;
  switch (report) {
    case RefundReport::kUnknown:
      return std::nullopt;
    case RefundReport::kAccepted:
      // A refund asked again after a refusal may be taken this time.
      if (from == S::kRequested || from == S::kFailed) return S::kProcessing;
      return std::nullopt;
    case RefundReport::kSuccess:
      // Money that went back is the last word, whatever was heard before.
      if (from == S::kSuccess || from == S::kClosed) return std::nullopt;
      return S::kSuccess;
    case RefundReport::kAbnormal:
      if (from == S::kRequested || from == S::kProcessing || from == S::kFailed) return S::kAbnormal;
      return std::nullopt;
    case RefundReport::kClosed:
      if (from == S::kSuccess || from == S::kClosed) return std::nullopt;
      return S::kClosed;
    case RefundReport::kRefused:
      // Only a refund nobody has taken yet fails: a refusal of a repeat does
      // not undo the refund the first request made.
      if (from == S::kRequested) return S::kFailed;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace paysvc::ledger
