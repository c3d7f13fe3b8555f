// Reading Alipay answers: the signed member is verified over its bytes exactly
// as they stand in the body, so it is located in the raw text rather than
// re-serialised from a parsed value.
#pragma once

#include <optional>
#include <string_view>

#include "utils/error.hpp"

namespace paysvc::pay::alipay {

// The raw text of the value of the top-level member `name` of a JSON object
// text, or nullopt when absent. Fails when the text is not a JSON object or
// names the member twice (the signed bytes and the decoded ones must be one).
utils::Result<std::optional<std::string_view>> FindTopLevelMember(std::string_view json, std::string_view name);

// "alipay.trade.precreate" -> "alipay_trade_precreate_response".
std::string ResponseKey(std::string_view method);

}  // namespace paysvc::pay::alipay
