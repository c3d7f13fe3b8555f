// WeChat Pay platform certificates: the answer of GET /v3/certificates,
// decrypted with the API v3 key, and the signature check of answers and
// notifications against them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pay/openssl_handles.hpp"
#include "utils/error.hpp"

namespace paysvc::pay::wechatpay {

struct PlatformCertificate {
  std::string SerialNo;
  std::string EffectiveTime;  // as the provider wrote them (RFC 3339)
  std::string ExpireTime;
  std::chrono::system_clock::time_point Effective;
  std::string Pem;
  EvpPkeyPtr PublicKey;
};

// One download's certificates by serial number; immutable once built, so
// that readers may share it while a renewal builds the next one.
class PlatformCertificates {
 public:
  explicit PlatformCertificates(std::map<std::string, PlatformCertificate, std::less<>> certs);

  // nullptr when no certificate has that serial number.
  const PlatformCertificate* Find(std::string_view serial_no) const;
  // The certificate with the latest effective time.
  const PlatformCertificate& Newest() const { return *newest_; }
  std::size_t size() const { return certs_.size(); }

 private:
  std::map<std::string, PlatformCertificate, std::less<>> certs_;
  const PlatformCertificate* newest_ = nullptr;
};

// Decodes and decrypts a /v3/certificates answer body. An error when the body
// is not the expected JSON, holds no certificate, or one does not decrypt.
utils::Result<std::shared_ptr<const PlatformCertificates>> DecodeCertificatesAnswer(std::string_view body,
                                                                                    std::string_view api_v3_key);

// The four Wechatpay- headers of an answer or a notification, and its raw body.
struct SignInfo {
  std::string HeaderTimestamp;  // Wechatpay-Timestamp
  std::string HeaderNonce;      // Wechatpay-Nonce
  std::string HeaderSignature;  // Wechatpay-Signature
  std::string HeaderSerial;     // Wechatpay-Serial
  std::string SignBody;
  std::string HeaderSignatureType;  // Wechatpay-Signature-Type; empty when not sent
};

// The provider's deliberate probes carry signatures that start with this.
inline constexpr std::string_view kSignTestPrefix = "WECHATPAY/SIGNTEST/";
// Answers and notifications this much older or newer than now, or more, are refused.
inline constexpr std::chrono::seconds kMaxTimestampSkew{300};
// The only Wechatpay-Signature-Type there is; a header naming another is refused.
inline constexpr std::string_view kSignatureType = "WECHATPAY2-SHA256-RSA2048";

// Platform public-key mode: the WeChat Pay public key and its id
// ("PUB_KEY_ID_…"), which answers and notifications name in Wechatpay-Serial.
struct PlatformPublicKey {
  std::string Id;
  EvpPkeyPtr Key;
};

// RSA-SHA256 over TIMESTAMP\nNONCE\nBODY\n with the certificate named by
// the serial header; the error says which check failed.
utils::Result<void> VerifySignInfo(const PlatformCertificates& certs, const SignInfo& info,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The same with the certificates, the public key or both (a merchant moving
// to the public key): the serial header picks the one that verifies. At
// least one of them is given.
utils::Result<void> VerifySignInfo(const PlatformCertificates* certs, const PlatformPublicKey* public_key,
                                   const SignInfo& info,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// RFC 3339 date-time (seconds, optional fraction, Z or an offset), within
// the range of the system clock.
utils::Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace paysvc::pay::wechatpay
