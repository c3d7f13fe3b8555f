// Keys and certificates for the provider gateways, generated with OpenSSL at
// test time: nothing secret is checked in, and every run uses fresh keys.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace paysvc::testing {

struct PemKeyPair {
  std::string private_pem;  // PKCS #8 "PRIVATE KEY"
  std::string public_pem;   // "PUBLIC KEY"
};

PemKeyPair NewRsaKey(int bits = 2048);
PemKeyPair NewEcKey();  // P-256, for certificates whose signature is not RSA-based

struct CertOptions {
  // openssl -subj syntax: "/C=CN/O=Test/CN=name"; values may be UTF-8.
  std::string subject;
  std::string serial_decimal = "1";
  bool ca = false;
  std::chrono::seconds not_before{-3600};  // relative to now
  std::chrono::seconds lifetime{365 * 24 * 3600};
  std::vector<std::string> ip_sans;  // subjectAltName IP entries (TLS servers)
};

// A PEM certificate for the key in subject_key_pem (private or public),
// signed by issuer_key_pem with SHA-256 (ECDSA for EC issuers). An empty
// issuer_cert_pem makes it self-signed (issuer_key_pem then is the subject's own key).
std::string IssueCertificate(const CertOptions& options, const std::string& subject_key_pem,
                             const std::string& issuer_cert_pem, const std::string& issuer_key_pem);

// The serial number of a PEM certificate as upper-case hex (WeChat Pay's serial_no form).
std::string CertificateSerialHex(const std::string& cert_pem);

// The base64 body of a PEM block without its marker lines and line breaks
// (the form the Alipay "PrivateKey" setting takes).
std::string PemBody(const std::string& pem);
// A PKCS #8 private key PEM converted to PKCS #1 "RSA PRIVATE KEY".
std::string ToPkcs1(const std::string& private_pem);

// One ready set for the whole test binary (generated on first use).
struct TestPki {
  // Alipay: a root CA, Alipay's public-key certificate and the application's
  // certificate both issued by it; the root bundle as Alipay ships it holds
  // RSA roots and one root whose signature is not RSA-based.
  PemKeyPair alipay_root_key;
  std::string alipay_root_cert;
  std::string alipay_root_bundle;  // RSA-SHA256 root, EC root, second RSA root
  PemKeyPair alipay_key;
  std::string alipay_cert;
  PemKeyPair app_key;
  std::string app_cert;

  // WeChat Pay: the merchant's key and API certificate, and two platform
  // certificates (older and newer), all issued by one CA.
  PemKeyPair wechat_ca_key;
  std::string wechat_ca_cert;
  PemKeyPair merchant_key;
  std::string merchant_cert;
  std::string merchant_serial;  // upper-case hex
  PemKeyPair platform_key;
  std::string platform_cert;
  std::string platform_serial;
  PemKeyPair platform_old_key;
  std::string platform_old_cert;
  std::string platform_old_serial;
  // Platform public-key mode: the WeChat Pay public key and its id.
  PemKeyPair wechat_public_key;
  std::string wechat_public_key_id;

  // HTTPS for the gateways: a CA and a server certificate for 127.0.0.1.
  PemKeyPair tls_ca_key;
  std::string tls_ca_cert;
  PemKeyPair tls_server_key;
  std::string tls_server_cert;

  // A fresh set.
  static TestPki Generate();
  static const TestPki& Shared();

  // Writes the files below into dir (created when missing) and returns name -> path:
  // "alipay_root_cert", "alipay_root_bundle", "alipay_cert", "app_cert",
  // "merchant_key", "merchant_cert", "platform_cert", "wechat_public_key" (its
  // "PUBLIC KEY" PEM), "tls_ca_cert".
  std::map<std::string, std::string> WriteFiles(const std::string& dir) const;
};

}  // namespace paysvc::testing
