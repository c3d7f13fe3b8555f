// Connection strings shown on screen or in logs carry no password, and the
// signed Alipay requests a payer's device takes carry no sub-merchant token.
#pragma once

#include <string>
#include <string_view>

namespace paysvc::utils {

// The URL with the password of its user part replaced by "***":
// "nats://u:pw@h:4222" gives "nats://u:***@h:4222". A user part without a
// colon is a token (NATS token authentication) and is replaced as a whole:
// "nats://tok@h" gives "nats://***@h". Each URL of a comma-separated list
// ("nats://a:x@h1,nats://b:y@h2") is masked; a text without "scheme://" is
// read as an authority ("u:pw@h:4222"). The user part ends at the last '@',
// so a password holding an unescaped '@', '/' or ',' is still hidden whole.
std::string MaskUrlPassword(std::string_view url);

// The same for a MongoDB connection string, where a user part without a colon
// is a user name with no password: "mongodb://u@h/db" is shown as it is.
std::string MaskMongoPassword(std::string_view url);

// The text with the value of every form parameter "app_auth_token=" replaced
// by "***": the value ends at the first byte a form-encoded value cannot hold,
// so '&' ends it, and so does the "\u0026" the bus writes for '&' inside a
// JSON text.
std::string MaskAppAuthToken(std::string_view text);

}  // namespace paysvc::utils
