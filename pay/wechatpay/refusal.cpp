#include "pay/wechatpay/refusal.hpp"

#include "utils/json.hpp"

namespace paysvc::pay::wechatpay {

std::string RefusalText(std::string_view body) {
  auto doc = utils::ParseJson(body);
  if (doc && doc->is_object()) {
    bool all_text = true;
    for (const auto& m : doc->as_object()) all_text = all_text && m.value().is_string();
    if (all_text) {
      if (const auto* msg = doc->as_object().if_contains("message"); msg && !msg->as_string().empty()) {
        return std::string(msg->as_string());
      }
    }
  }
  return std::string(body);
}

utils::Error Refused(const Answer& answer) {
  utils::Refusal r;
  r.status = answer.Code;
  r.kind = answer.Code == 404  ? utils::Refusal::Kind::kNotFound
           : answer.Code >= 500 ? utils::Refusal::Kind::kUnavailable
                                : utils::Refusal::Kind::kRefused;
  if (auto doc = utils::ParseJson(answer.Error); doc && doc->is_object()) {
    if (const auto* c = doc->as_object().if_contains("code"); c && c->is_string()) r.code = std::string(c->as_string());
  }
  r.message = RefusalText(answer.Error);
  return utils::Refused(answer.Error, utils::Domain::kWechatPay, answer.Code, std::move(r));
}

}  // namespace paysvc::pay::wechatpay
