// Alipay open-platform rules that do not need the network: business
// parameters, the text a request signature covers, the certificate serial
// numbers of public-key-certificate mode, and the check of asynchronous
// notifications.
#pragma once

#include <boost/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pay/openssl_handles.hpp"
#include "utils/error.hpp"

namespace paysvc::pay::alipay {

// Business parameters of one call, kept sorted by name; written as the JSON
// of "biz_content". Values are texts, numbers, booleans or nested JSON.
class BodyMap {
 public:
  BodyMap& Set(std::string key, std::string_view value);
  BodyMap& Set(std::string key, const char* value) { return Set(std::move(key), std::string_view(value)); }
  BodyMap& Set(std::string key, const std::string& value) { return Set(std::move(key), std::string_view(value)); }
  BodyMap& Set(std::string key, double value);
  BodyMap& Set(std::string key, int64_t value);
  BodyMap& Set(std::string key, int32_t value) { return Set(std::move(key), static_cast<int64_t>(value)); }
  BodyMap& Set(std::string key, bool value);
  BodyMap& SetJson(std::string key, boost::json::value value);
  BodyMap& Remove(const std::string& key);

  // The value as text: a text as it is, a number in its JSON form; empty when absent or null.
  std::string GetString(const std::string& key) const;
  bool Has(const std::string& key) const { return values_.contains(key); }

  // "[missing required parameter], a, b" naming the keys whose text is empty, in the order given.
  utils::Result<void> CheckEmptyError(std::initializer_list<std::string_view> keys) const;

  // The JSON of the map, keys in order, '<' '>' '&' escaped.
  std::string ToJson() const;
  // As a Go map prints with %v: "map[k1:v1 k2:v2]", keys in order.
  std::string GoString() const;

  const std::map<std::string, boost::json::value>& Values() const { return values_; }

 private:
  std::map<std::string, boost::json::value> values_;
};

// The text a signature covers: the non-empty parameters other than "sign",
// sorted by name, as name=value joined with '&', values unescaped.
std::string SignContent(const std::map<std::string, std::string>& params);

// The text a notification's signature covers: every parameter but "sign" and
// "sign_type", sorted by name, empty ones as "name=", joined with '&'. Unlike
// a request's, empty values count: Alipay signs every parameter it returns.
std::string NotifyCheckContent(const std::map<std::string, std::string>& params);

// The "timestamp" parameter: Asia/Shanghai time (UTC+8, no daylight saving
// since 1991), "2006-01-02 15:04:05".
std::string ShanghaiTimestamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

// The application's private key from the "PrivateKey" setting: the base64
// body of a PKCS #1 or PKCS #8 key without its marker lines, framed here as a
// PEM block of 64-character lines. A setting that already holds a whole PEM
// block is loaded as it stands.
std::string FormatPrivateKey(std::string_view body);
utils::Result<EvpPkeyPtr> LoadPrivateKey(std::string_view body);

// The Alipay public key of public-key mode as the "AliPayPublicKey" setting
// holds it: the base64 body without marker lines, framed here as a PEM
// "PUBLIC KEY" block of 64-character lines; a whole PEM block stays as it is.
std::string FormatPublicKey(std::string_view text);

// The settings that say which Alipay key verifies answers and notifications.
struct VerifyKeySettings {
  std::string AliPayPublicKey;  // key text
  std::string AppCertPath;
  std::string AliPayRootCertPath;
  std::string AliPayPublicCertPath;
  // Public-key mode: the key is set and no certificate path is. Otherwise
  // certificate mode, with the key at AliPayPublicCertPath.
  bool PublicKeyMode() const;
};

// The serial number of one certificate in certificate mode: lowercase hex MD5
// of the issuer name in RFC 2253 form (non-ASCII text as UTF-8, unescaped)
// followed by the serial number in decimal.
utils::Result<std::string> CertSn(X509* cert);
// The SN of the first certificate of a PEM text.
utils::Result<std::string> GetCertSn(std::string_view cert_pem);
// "alipay_root_cert_sn": the SNs of the bundle's certificates whose signature
// algorithm is RSA-based (OID 1.2.840.113549.1.1.*), joined with '_'.
utils::Result<std::string> GetRootCertSn(std::string_view bundle_pem);

// RSA2 signature of a request, base64.
utils::Result<std::string> Sign(EVP_PKEY* private_key, const std::map<std::string, std::string>& params);

// Asynchronous notification check: "sign" is RSA2 over NotifyCheckContent,
// verified with the Alipay public key (a PEM certificate or public key).
utils::Result<void> VerifyNotifySign(const std::map<std::string, std::string>& params, EVP_PKEY* alipay_public_key);
utils::Result<void> VerifyNotifySign(const std::map<std::string, std::string>& params,
                                     std::string_view alipay_cert_or_key_pem);
// The same with the certificate read from a file.
utils::Result<void> VerifyNotifySignWithCertFile(const std::map<std::string, std::string>& params,
                                                 const std::string& alipay_public_cert_path);
// The same with the key of the mode the settings choose.
utils::Result<void> VerifyNotifySignWithSettings(const std::map<std::string, std::string>& params,
                                                 const VerifyKeySettings& settings);

// Public keys of certificate (or key) files, kept parsed while their file
// stays as it is: a check then costs one stat instead of a read and a parse.
// A file replaced or rewritten (another inode, size, modification or change
// time) is read again; one that cannot be read or parsed, or that was
// modified in the last two seconds, is not kept.
// Safe for concurrent use.
class PublicKeyFiles {
 public:
  utils::Result<std::shared_ptr<EVP_PKEY>> Get(const std::string& path);

 private:
  struct Entry {
    struct stat st {};
    std::shared_ptr<EVP_PKEY> key;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The check with the key of the file as `keys` holds it.
utils::Result<void> VerifyNotifySignWithCertFile(const std::map<std::string, std::string>& params,
                                                 const std::string& alipay_public_cert_path, PublicKeyFiles& keys);
utils::Result<void> VerifyNotifySignWithSettings(const std::map<std::string, std::string>& params,
                                                 const VerifyKeySettings& settings, PublicKeyFiles& keys);

}  // namespace paysvc::pay::alipay
