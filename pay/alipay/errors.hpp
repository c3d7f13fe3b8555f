// The error texts of the Alipay client, exactly as callers see them, and the
// codes that tell their kinds apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace paysvc::pay::alipay {

inline constexpr std::string_view kMissParamErr = "missing required parameter";
inline constexpr std::string_view kUnmarshalErr = "unmarshal error";
inline constexpr std::string_view kVerifySignatureErr = "verify signature error";
inline constexpr std::string_view kTradeNoRequired = "out_trade_no and trade_no are not allowed to be null at the same time";
inline constexpr std::string_view kMissingInitParam = "missing alipay init parameter";
inline constexpr std::string_view kSuccessCode = "10000";

// utils::Error::code of each kind; transport failures carry libcurl's code (below 100).
enum ErrorKind : int {
  kErrMissingParam = 4001,
  kErrTradeNo = 4002,
  kErrBusiness = 4003,
  kErrUnmarshal = 4004,
  kErrVerifySign = 4005,
  kErrHttpStatus = 4006,
  kErrInit = 4007,
};

// The four members every answer carries.
struct ErrorResponse {
  std::string Code;
  std::string Msg;
  std::string SubCode;
  std::string SubMsg;
};

// {"code":"…","msg":"…","sub_code":"…","sub_msg":"…"}, the members put in as they are.
utils::Error BizError(const ErrorResponse& r);
// The members back from a business error; nullopt for any other error.
std::optional<ErrorResponse> AsBizError(const utils::Error& e);

inline bool IsBizError(const utils::Error& e) { return e.code == kErrBusiness; }

}  // namespace paysvc::pay::alipay
