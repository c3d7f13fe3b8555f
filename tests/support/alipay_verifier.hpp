// An Alipay request signature check of the tests' own, apart from the
// client's and the gateway's code: it decodes the form itself, rebuilds the
// text the signature covers (the non-empty parameters but "sign", sorted by
// name, name=value joined with '&') and verifies RSA2 (SHA256withRSA) with
// the EVP check of signature_check.hpp and the application's certificate.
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

// form: an app order string, or the query of a web payment URL.
// cert_pem: the application's certificate.
AlipayFormCheck CheckAlipayForm(std::string_view form, const std::string& cert_pem);

}  // namespace paysvc::testing
