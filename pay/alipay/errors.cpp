/*
 * Turns the four members of a business refusal into one error text and takes them apart again.
 * BizError writes the members between fixed separators without escaping them, and AsBizError finds
 * the members by searching for the same separators, so the literals in the two functions must
 * match character for character.
 */
#include "pay/alipay/errors.hpp"

namespace paysvc::pay::alipay {

utils::Error BizError(const ErrorResponse& r) {
  return utils::Error{R"({"code":")" + r.Code + R"(","msg":")" + r.Msg + R"(","sub_code":")" + r.SubCode +
                          R"(","sub_msg":")" + r.SubMsg + R"("})",
                      kErrBusiness};
}

std::optional<ErrorResponse> AsBizError(const utils::Error& e) {
  if (e.code != kErrBusiness) return std::nullopt;
  // The members are put in unescaped, so split on the fixed separators:
  // the first one after "code", the last ones before the end.
  constexpr std::string_view kHead = R"({"code":")";
  constexpr std::string_view kMsg = R"(","msg":")";
  constexpr std::string_view kSubCode = R"(","sub_code":")";
  constexpr std::string_view kSubMsg = R"(","sub_msg":")";
  constexpr std::string_view kTail = R"("})";
  std::string_view t = e.text;
  if (!t.starts_with(kHead) || !t.ends_with(kTail)) return std::nullopt;
  t = t.substr(kHead.size(), t.size() - kHead.size() - kTail.size());
  auto m = t.find(kMsg);
  auto sm = t.rfind(kSubMsg);
  // The last separator must start after the first one has ended; otherwise the unsigned lengths
  // computed below would wrap around instead of going negative.
  if (m == std::string_view::npos || sm == std::string_view::npos || sm < m + kMsg.size()) return std::nullopt;
  auto sc = t.substr(0, sm).rfind(kSubCode);
  if (sc == std::string_view::npos || sc < m + kMsg.size()) return std::nullopt;
  ErrorResponse r;
  r.Code = std::string(t.substr(0, m));
  r.Msg = std::string(t.substr(m + kMsg.size(), sc - m - kMsg.size()));
  r.SubCode = std::string(t.substr(sc + kSubCode.size(), sm - sc - kSubCode.size()));
  r.SubMsg = std::string(t.substr(sm + kSubMsg.size()));
  return r;
}

}  // namespace paysvc::pay::alipay
