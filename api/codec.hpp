// Small codecs of the HTTP layer: base64url and HMAC-SHA256 over OpenSSL,
// and a constant-time comparison.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace paysvc::api {

// Without padding.
std::string Base64UrlEncode(std::string_view data);
// Accepts the text with or without its padding.
utils::Result<std::string> Base64UrlDecode(std::string_view text);

// The 32 raw bytes of HMAC-SHA256(key, data).
std::string HmacSha256(std::string_view key, std::string_view data);

// Equal length and equal bytes, in time that depends only on the length.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace paysvc::api
