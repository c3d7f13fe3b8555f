// An Alipay request signature check of the tests' own, apart from the
// client's and the gateway's code: it decodes the form itself, rebuilds the
// text the signature covers (the non-empty parameters but "sign", sorted by
// name, name=value joined with '&') and verifies RSA2 (SHA256withRSA) with
// OpenSSL's EVP calls and the application's public key.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace paysvc::testing {

struct AlipayFormCheck {
  std::map<std::string, std::string> params;  // decoded
  bool sorted = false;      // the names came in ascending order, each once
  bool encoded = false;     // every byte outside A-Z a-z 0-9 - _ . ~ was escaped (space as '+')
  bool signature_ok = false;
  std::string why;          // what failed, for the test's message
};

// True when signature_base64 is a PKCS #1 v1.5 RSA-SHA256 signature of
// message by the key of public_pem (a certificate or a public key).
bool RsaSha256Verifies(const std::string& public_pem, const std::string& message, const std::string& signature_base64);

// form: an app order string, or the query of a web payment URL.
// public_pem: the application's certificate or public key.
AlipayFormCheck CheckAlipayForm(std::string_view form, const std::string& public_pem);

}  // namespace paysvc::testing
