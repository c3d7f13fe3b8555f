// A WeChat Pay answer of another status than the operation's success, as
// the one error shape of provider refusals.
#pragma once

#include <string>
#include <string_view>

#include "pay/wechatpay/client.hpp"
#include "utils/error.hpp"

namespace paysvc::pay::wechatpay {

// The "message" of a body that is a JSON object of texts only, else the whole body.
std::string RefusalText(std::string_view body);

// The error of a refused answer (answer.Code not 0): its text is the raw
// body, its code the HTTP status; its refusal carries the body's "code" and
// "message", a kind kNotFound for 404, kUnavailable for a server error,
// kRefused otherwise.
utils::Error Refused(const Answer& answer);

}  // namespace paysvc::pay::wechatpay
