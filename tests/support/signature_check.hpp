// A check of RSA-SHA256 signatures that the service hands to front ends,
// written apart from the service's own signing code: the signed text is
// built by the test, and the signature checked through OpenSSL's EVP calls
// with the public key of the signer's certificate.
#pragma once

#include <initializer_list>
#include <string>

namespace paysvc::testing {

// Each part followed by "\n", as WeChat Pay's signed texts are laid out.
std::string SignedLines(std::initializer_list<std::string> parts);

// True when signature_base64 is a PKCS #1 v1.5 RSA-SHA256 signature of
// message by the key of the PEM certificate cert_pem.
bool VerifiesWithCertificate(const std::string& cert_pem, const std::string& message,
                             const std::string& signature_base64);

}  // namespace paysvc::testing
