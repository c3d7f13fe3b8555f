/*
 * Builds the texts that Alipay signatures cover, makes and checks those signatures, and derives
 * the certificate serial numbers. BodyMap holds request members as JSON values and checks that
 * required ones are filled. A signature is made over SignContent, while a notification is checked
 * over NotifyCheckContent, which follows different rules about what to leave out. The notification
 * checks that start from a file, PEM text or settings all load a key first and end in the
 * VerifyNotifySign that takes an EVP_PKEY. PublicKeyFiles keeps loaded keys between calls and is
 * the only state here that callers may share.
 */
#include "pay/alipay/sign.hpp"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <ctime>

#include "pay/alipay/errors.hpp"
#include "pay/crypto.hpp"
#include "utils/json.hpp"
#include "utils/printer.hpp"

namespace paysvc::pay::alipay {

BodyMap& BodyMap::Set(std::string key, std::string_view value) {
  values_[std::move(key)] = boost::json::string(value);
  return *this;
}
BodyMap& BodyMap::Set(std::string key, double value) {
  values_[std::move(key)] = value;
  return *this;
}
BodyMap& BodyMap::Set(std::string key, int64_t value) {
  values_[std::move(key)] = value;
  return *this;
}
BodyMap& BodyMap::Set(std::string key, bool value) {
  values_[std::move(key)] = value;
  return *this;
}
BodyMap& BodyMap::SetJson(std::string key, boost::json::value value) {
  values_[std::move(key)] = std::move(value);
  return *this;
}
BodyMap& BodyMap::Remove(const std::string& key) {
  values_.erase(key);
  return *this;
}

// An absent or null member gives an empty text and a string comes back without JSON quotes; other
// values are written as JSON.
std::string BodyMap::GetString(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.is_null()) return {};
  if (it->second.is_string()) return std::string(it->second.get_string());
  utils::JsonWriter w;
  w.Value(it->second);
  return w.Take();
}

// Absent, null and empty-string members all count as missing, because GetString makes them the
// same. The names are gathered before failing, so one error lists them all, as in "[missing
// required parameter], subject, total_amount".
utils::Result<void> BodyMap::CheckEmptyError(std::initializer_list<std::string_view> keys) const {
  std::string missing;
  for (auto k : keys) {
    if (GetString(std::string(k)).empty()) {
      if (!missing.empty()) missing += ", ";
      missing += k;
    }
  }
  if (missing.empty()) return utils::Ok();
  return Fail("[" + std::string(kMissParamErr) + "], " + missing, kErrMissingParam);
}

std::string BodyMap::ToJson() const {
  utils::JsonWriter w(true);
  w.BeginObject();
  for (const auto& [k, v] : values_) w.Key(k).Value(v);
  w.EndObject();
  return w.Take();
}

std::string BodyMap::GoString() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : values_) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    if (v.is_string()) {
      out += std::string(v.get_string());
    } else if (v.is_double()) {
      // Doubles take their own formatter here, so this text can differ from the JSON form that
      // GetString gives.
      out += utils::FormatFloatDefault(v.get_double());
    } else {
      out += GetString(k);
    }
  }
  return out + "]";
}

// The map iterates in key order, which gives the sorted text the signature needs. Empty values are
// skipped but sign_type stays in: a=1, b empty, sign_type=RSA2 gives "a=1&sign_type=RSA2".
std::string SignContent(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (k == "sign" || v.empty()) continue;
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// Unlike SignContent, this drops sign_type as well as sign and keeps empty values: a=1, b empty,
// sign_type=RSA2 gives "a=1&b=". Swapping the two functions would make valid signatures fail.
std::string NotifyCheckContent(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (k == "sign" || k == "sign_type") continue;
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string ShanghaiTimestamp(std::chrono::system_clock::time_point t) {
  // The eight hours are added before a UTC conversion, so the result does not depend on the host's
  // time zone: 16:30 UTC prints as 00:30 of the next day.
  std::time_t secs = std::chrono::system_clock::to_time_t(t) + 8 * 3600;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

namespace {

// A base64 body without white space in lines of 64 between the marker lines of label.
std::string FramePem(std::string_view body, std::string_view label) {
  std::string clean;
  for (char c : body) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean += c;
  }
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  // append stops at the end of the text, so the last line may be short: 100 characters make lines
  // of 64 and 36.
  for (size_t i = 0; i < clean.size(); i += 64) {
    pem.append(clean, i, 64);
    pem += '\n';
  }
  pem += "-----END " + std::string(label) + "-----\n";
  return pem;
}

}  // namespace

std::string FormatPrivateKey(std::string_view body) { return FramePem(body, "RSA PRIVATE KEY"); }

// Text that already has a BEGIN marker, a certificate included, passes through unchanged; only a
// bare body is framed.
std::string FormatPublicKey(std::string_view text) {
  if (text.find("-----BEGIN") != std::string_view::npos) return std::string(text);
  return FramePem(text, "PUBLIC KEY");
}

// A single certificate path is enough to leave public-key mode, even when AliPayPublicKey is set
// too.
bool VerifyKeySettings::PublicKeyMode() const {
  return !AliPayPublicKey.empty() && AppCertPath.empty() && AliPayRootCertPath.empty() && AliPayPublicCertPath.empty();
}

utils::Result<EvpPkeyPtr> LoadPrivateKey(std::string_view body) {
  // A whole PEM block is taken as it stands.
  if (body.find("-----BEGIN") != std::string_view::npos) return LoadPrivateKeyPem(body);
  std::string pem = FormatPrivateKey(body);
  auto key = LoadPrivateKeyPem(pem);
  // Wipes the framed private key before its memory is released; OPENSSL_cleanse is used because a
  // plain memset of a dying buffer may be optimised away.
  OPENSSL_cleanse(pem.data(), pem.size());
  return key;
}

// The number is the MD5 in hex of the issuer name followed directly by the serial number in
// decimal. Any change in how the issuer is printed, such as order, separators or escaping, changes
// the hash.
utils::Result<std::string> CertSn(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // RFC 2253 as the providers write it: text beyond ASCII stays UTF-8 rather than \XX escapes.
  constexpr unsigned long kFlags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_issuer_name(cert), 0, kFlags) < 0) {
    return utils::Fail("certificate issuer: " + TakeOpensslError());
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // BIO_get_mem_data points into the BIO's own buffer, which has no terminating zero, so the text
  // is copied by length while bio still lives.
  std::string issuer(data, static_cast<size_t>(len));
  BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!serial) return utils::Fail("certificate serial number: " + TakeOpensslError());
  // Decimal, not the hex that certificate tools often show: serial 0x1F is hashed as "31".
  OpensslCharPtr dec(BN_bn2dec(serial.get()));
  if (!dec) return utils::Fail("certificate serial number: " + TakeOpensslError());
  return Md5Hex(issuer + dec.get());
}

utils::Result<std::string> GetCertSn(std::string_view cert_pem) {
  auto cert = LoadCertificatePem(cert_pem);
  if (!cert) return std::unexpected(cert.error());
  return CertSn(cert->get());
}

utils::Result<std::string> GetRootCertSn(std::string_view bundle_pem) {
  auto certs = LoadCertificatesPem(bundle_pem);
  if (!certs) return std::unexpected(certs.error());
  std::string out;
  for (const auto& cert : *certs) {
    char oid[80] = {};
    const ASN1_OBJECT* alg = nullptr;
    const X509_ALGOR* sig_alg = nullptr;
    X509_get0_signature(nullptr, &sig_alg, cert.get());
    X509_ALGOR_get0(&alg, nullptr, nullptr, sig_alg);
    if (OBJ_obj2txt(oid, sizeof oid, alg, 1) <= 0) continue;
    // This is the PKCS #1 arc, so 1.2.840.113549.1.1.11 (SHA-256 with RSA) passes. The test looks
    // at the algorithm that signed the certificate, not at the type of key it holds.
    if (!std::string_view(oid).starts_with("1.2.840.113549.1.1.")) continue;
    auto sn = CertSn(cert.get());
    if (!sn) return std::unexpected(sn.error());
    // Serial numbers are joined in bundle order, so two RSA-signed certificates give
    // "first_second". One that cannot be computed fails the whole call rather than being left out.
    if (!out.empty()) out += '_';
    out += *sn;
  }
  if (out.empty()) return utils::Fail("root certificate: no RSA-signed certificate in the bundle");
  return out;
}

utils::Result<std::string> Sign(EVP_PKEY* private_key, const std::map<std::string, std::string>& params) {
  return RsaSha256SignBase64(private_key, SignContent(params));
}

// The other notification checks end here. Failures met here carry kErrVerifySign, whether sign is
// absent, empty or does not match.
utils::Result<void> VerifyNotifySign(const std::map<std::string, std::string>& params, EVP_PKEY* alipay_public_key) {
  auto fail = [](const std::string& why) {
    return Fail("[" + std::string(kVerifySignatureErr) + "]: " + why, kErrVerifySign);
  };
  auto it = params.find("sign");
  if (it == params.end() || it->second.empty()) return fail("sign is empty");
  auto ok = RsaSha256VerifyBase64(alipay_public_key, NotifyCheckContent(params), it->second);
  if (!ok) return fail(ok.error().text);
  return utils::Ok();
}

utils::Result<void> VerifyNotifySign(const std::map<std::string, std::string>& params,
                                     std::string_view alipay_cert_or_key_pem) {
  auto key = LoadPublicKeyPem(alipay_cert_or_key_pem);
  if (!key) return Fail("[" + std::string(kVerifySignatureErr) + "]: " + key.error().text, kErrVerifySign);
  return VerifyNotifySign(params, key->get());
}

utils::Result<void> VerifyNotifySignWithCertFile(const std::map<std::string, std::string>& params,
                                                 const std::string& alipay_public_cert_path) {
  // This cache lives for one call only, so the file is read each time; callers that check often
  // pass their own PublicKeyFiles.
  PublicKeyFiles once;
  return VerifyNotifySignWithCertFile(params, alipay_public_cert_path, once);
}

namespace {

constexpr auto kSettled = std::chrono::seconds(2);

// The inode tells a file replaced by rename from the old one, and the change time catches an edit
// whose modification time was set back.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

utils::Result<std::shared_ptr<EVP_PKEY>> PublicKeyFiles::Get(const std::string& path) {
  struct stat st {};
  const bool found = ::stat(path.c_str(), &st) == 0;
  // Held through the read and the key load as well, so callers asking for other paths wait too.
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (found && it != entries_.end() && SameFile(it->second.st, st)) return it->second.key;
  // The stale entry goes before the read, so a failure below leaves no old key to be served later.
  if (it != entries_.end()) entries_.erase(it);
  // Read even when stat failed: the reader's error is the one callers see.
  auto pem = ReadFile(path);
  if (!pem) return std::unexpected(pem.error());
  auto key = LoadPublicKeyPem(*pem);
  if (!key) return std::unexpected(key.error());
  // Ownership passes to the shared_ptr, so a caller still verifying keeps its key alive after the
  // entry is erased.
  std::shared_ptr<EVP_PKEY> shared(key->release(), EVP_PKEY_free);
  // File times move by clock ticks, so a file written a moment ago can be
  // written again without its stat changing: it is kept only once it has
  // settled. A file changed between the stat and the read is kept under the
  // old stat, so the next check reads it again.
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Without found, the zeroed st would date the file to 1970 and pass as settled. A modification
  // time in the future gives a negative age, so such a file is read on every call.
  if (found && std::chrono::system_clock::now() - modified > kSettled) entries_[path] = Entry{st, shared};
  return shared;
}

utils::Result<void> VerifyNotifySignWithCertFile(const std::map<std::string, std::string>& params,
                                                 const std::string& alipay_public_cert_path, PublicKeyFiles& keys) {
  auto key = keys.Get(alipay_public_cert_path);
  if (!key) return Fail("[" + std::string(kVerifySignatureErr) + "]: " + key.error().text, kErrVerifySign);
  return VerifyNotifySign(params, key->get());
}

utils::Result<void> VerifyNotifySignWithSettings(const std::map<std::string, std::string>& params,
                                                 const VerifyKeySettings& settings) {
  PublicKeyFiles once;
  return VerifyNotifySignWithSettings(params, settings, once);
}

utils::Result<void> VerifyNotifySignWithSettings(const std::map<std::string, std::string>& params,
                                                 const VerifyKeySettings& settings, PublicKeyFiles& keys) {
  // In public-key mode the key is parsed from the settings on each call and the file cache is not
  // touched.
  if (settings.PublicKeyMode()) return VerifyNotifySign(params, FormatPublicKey(settings.AliPayPublicKey));
  return VerifyNotifySignWithCertFile(params, settings.AliPayPublicCertPath, keys);
}

}  // namespace paysvc::pay::alipay
