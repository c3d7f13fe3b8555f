/*
 * Packs the four common members of a refused Alipay answer into a utils::Error and takes them out
 * again. The text is for reading only: the way back uses the refusal, which holds the same members
 * separately, so nothing parses the text.
 */
#include "pay/alipay/errors.hpp"

namespace paysvc::pay::alipay {

utils::Error BizError(const ErrorResponse& r) {
  utils::Refusal refusal;
  // The sub-code is tested first, so kTradeNotExist gives kNotFound even when Code is "20000".
  refusal.kind = r.SubCode == kTradeNotExist ? utils::Refusal::Kind::kNotFound
                 : r.SubCode == "ACQ.SYSTEM_ERROR" || r.Code == "20000"
                     ? utils::Refusal::Kind::kUnavailable
                     : utils::Refusal::Kind::kRefused;
  refusal.code = r.Code;
  refusal.message = r.Msg;
  refusal.sub_code = r.SubCode;
  refusal.sub_message = r.SubMsg;
  return utils::Refused(R"({"code":")" + r.Code + R"(","msg":")" + r.Msg + R"(","sub_code":")" + r.SubCode +
                            R"(","sub_msg":")" + r.SubMsg + R"("})",
                        utils::Domain::kAlipay, kErrBusiness, std::move(refusal));
}

std::optional<ErrorResponse> AsBizError(const utils::Error& e) {
  if (!IsBizError(e)) return std::nullopt;
  return ErrorResponse{e.refusal->code, e.refusal->message, e.refusal->sub_code, e.refusal->sub_message};
}

}  // namespace paysvc::pay::alipay
