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

// An error of the client's own, of kind k.
inline std::unexpected<utils::Error> Fail(std::string text, ErrorKind k) {
  return utils::Fail(std::move(text), utils::Domain::kAlipay, k);
}

// Text {"code":"…","msg":"…","sub_code":"…","sub_msg":"…"}, the members put
// in as they are; the members themselves as the error's refusal.
utils::Error BizError(const ErrorResponse& r);
// The members of a business error; nullopt for any other error.
std::optional<ErrorResponse> AsBizError(const utils::Error& e);

inline bool IsBizError(const utils::Error& e) { return e.Is(utils::Domain::kAlipay, kErrBusiness) && e.refusal; }

// A sub_code that says Alipay knows no such trade: a pre-created trade
// exists there only once the buyer has scanned it.
inline constexpr std::string_view kTradeNotExist = "ACQ.TRADE_NOT_EXIST";

}  // namespace paysvc::pay::alipay
