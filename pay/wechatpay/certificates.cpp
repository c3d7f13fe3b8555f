#include "pay/wechatpay/certificates.hpp"

#include <charconv>

#include "pay/crypto.hpp"
#include "pay/wechatpay/aead.hpp"
#include "pay/wechatpay/sign.hpp"
#include "utils/json.hpp"

namespace paysvc::pay::wechatpay {

PlatformCertificates::PlatformCertificates(std::map<std::string, PlatformCertificate, std::less<>> certs)
    : certs_(std::move(certs)) {
  if (certs_.empty()) throw std::invalid_argument("PlatformCertificates: no certificate");
  for (const auto& [serial, cert] : certs_) {
    if (newest_ == nullptr || cert.Effective > newest_->Effective) newest_ = &cert;
  }
}

const PlatformCertificate* PlatformCertificates::Find(std::string_view serial_no) const {
  auto it = certs_.find(serial_no);
  return it == certs_.end() ? nullptr : &it->second;
}

namespace {

bool ReadInt(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > s.size()) return false;
  const char* b = s.data() + pos;
  for (std::size_t i = 0; i < len; ++i)
    if (b[i] < '0' || b[i] > '9') return false;
  auto r = std::from_chars(b, b + len, out);
  return r.ec == std::errc();
}

utils::Result<std::string> RequiredText(const boost::json::object& obj, std::string_view key) {
  auto v = utils::GetString(obj, key);
  if (!v) return std::unexpected(v.error());
  if (!v->has_value() || (*v)->empty()) return utils::Fail("missing \"" + std::string(key) + "\"");
  return **v;
}

utils::Result<PlatformCertificate> DecodeOne(const boost::json::object& item, std::string_view api_v3_key) {
  PlatformCertificate cert;
  auto serial = RequiredText(item, "serial_no");
  if (!serial) return std::unexpected(serial.error());
  cert.SerialNo = *serial;
  auto effective = RequiredText(item, "effective_time");
  if (!effective) return std::unexpected(effective.error());
  cert.EffectiveTime = *effective;
  auto when = ParseRfc3339(cert.EffectiveTime);
  if (!when) return std::unexpected(when.error());
  cert.Effective = *when;
  if (auto expire = utils::GetString(item, "expire_time"); expire && expire->has_value()) cert.ExpireTime = **expire;
  // Checked like the effective time, so that no certificate carries a time the clock cannot hold.
  if (!cert.ExpireTime.empty()) {
    if (auto until = ParseRfc3339(cert.ExpireTime); !until) return std::unexpected(until.error());
  }

  auto enc = utils::GetObject(item, "encrypt_certificate");
  if (!enc) return std::unexpected(enc.error());
  if (*enc == nullptr) return utils::Fail("missing \"encrypt_certificate\"");
  auto algorithm = RequiredText(**enc, "algorithm");
  if (!algorithm) return std::unexpected(algorithm.error());
  if (*algorithm != kAeadAlgorithm) return utils::Fail("unsupported algorithm " + *algorithm);
  auto nonce = RequiredText(**enc, "nonce");
  if (!nonce) return std::unexpected(nonce.error());
  auto ciphertext = RequiredText(**enc, "ciphertext");
  if (!ciphertext) return std::unexpected(ciphertext.error());
  auto ad = utils::GetString(**enc, "associated_data");
  if (!ad) return std::unexpected(ad.error());

  auto pem = DecryptAes256Gcm(api_v3_key, *nonce, ad->value_or(""), *ciphertext);
  if (!pem) return std::unexpected(pem.error());
  auto key = LoadPublicKeyPem(*pem);
  if (!key) return std::unexpected(key.error());
  cert.Pem = std::move(*pem);
  cert.PublicKey = std::move(*key);
  return cert;
}

}  // namespace

utils::Result<std::shared_ptr<const PlatformCertificates>> DecodeCertificatesAnswer(std::string_view body,
                                                                                    std::string_view api_v3_key) {
  auto doc = utils::ParseJson(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return utils::Fail("certificates answer is not a JSON object");
  auto data = utils::GetArray(doc->as_object(), "data");
  if (!data) return std::unexpected(data.error());
  if (*data == nullptr || (*data)->empty()) return utils::Fail("certificates answer holds no certificate");
  std::map<std::string, PlatformCertificate, std::less<>> certs;
  for (const auto& item : **data) {
    if (!item.is_object()) return utils::Fail("certificates answer: an entry is not an object");
    auto cert = DecodeOne(item.as_object(), api_v3_key);
    if (!cert) return utils::Fail("platform certificate: " + cert.error().text);
    std::string serial = cert->SerialNo;
    certs.insert_or_assign(std::move(serial), std::move(*cert));
  }
  return std::make_shared<const PlatformCertificates>(std::move(certs));
}

utils::Result<void> VerifySignInfo(const PlatformCertificates& certs, const SignInfo& info,
                                   std::chrono::system_clock::time_point now) {
  return VerifySignInfo(&certs, nullptr, info, now);
}

utils::Result<void> VerifySignInfo(const PlatformCertificates* certs, const PlatformPublicKey* public_key,
                                   const SignInfo& info, std::chrono::system_clock::time_point now) {
  if (info.HeaderTimestamp.empty() || info.HeaderNonce.empty() || info.HeaderSignature.empty() ||
      info.HeaderSerial.empty()) {
    return utils::Fail("missing Wechatpay-Timestamp, Wechatpay-Nonce, Wechatpay-Signature or Wechatpay-Serial header");
  }
  if (!info.HeaderSignatureType.empty() && info.HeaderSignatureType != kSignatureType) {
    return utils::Fail("unsupported Wechatpay-Signature-Type \"" + info.HeaderSignatureType + "\"");
  }
  int64_t ts = 0;
  const auto& t = info.HeaderTimestamp;
  auto r = std::from_chars(t.data(), t.data() + t.size(), ts);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return utils::Fail("invalid Wechatpay-Timestamp \"" + t + "\"");
  }
  // Compared without subtracting ts, which can be any 64-bit value.
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (ts <= now_s - kMaxTimestampSkew.count() || ts >= now_s + kMaxTimestampSkew.count()) {
    return utils::Fail("Wechatpay-Timestamp " + t + " is more than 5 minutes from now");
  }
  if (info.HeaderSignature.starts_with(kSignTestPrefix)) {
    return utils::Fail("Wechatpay-Signature is a signature test probe");
  }
  auto sig = Base64Decode(info.HeaderSignature);
  if (!sig) return utils::Fail("Wechatpay-Signature is not base64: " + sig.error().text);
  EVP_PKEY* key = nullptr;
  if (public_key != nullptr && info.HeaderSerial == public_key->Id) {
    key = public_key->Key.get();
  } else if (const PlatformCertificate* cert = certs != nullptr ? certs->Find(info.HeaderSerial) : nullptr) {
    key = cert->PublicKey.get();
  } else if (public_key == nullptr) {
    return utils::Fail("no platform certificate with serial number " + info.HeaderSerial);
  } else {
    return utils::Fail(std::string(certs != nullptr ? "no platform certificate or public key" : "no platform public key") +
                       " with serial number " + info.HeaderSerial);
  }
  auto ok = RsaSha256Verify(key, AnswerSignMessage(t, info.HeaderNonce, info.SignBody), *sig);
  if (!ok) return utils::Fail("signature does not match (serial number " + info.HeaderSerial + ")");
  return utils::Ok();
}

utils::Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view s) {
  auto bad = [&] { return utils::Fail("invalid RFC 3339 time \"" + std::string(s) + "\""); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (s.size() < 20 || !ReadInt(s, 0, 4, y) || s[4] != '-' || !ReadInt(s, 5, 2, mo) || s[7] != '-' ||
      !ReadInt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !ReadInt(s, 11, 2, h) || s[13] != ':' ||
      !ReadInt(s, 14, 2, mi) || s[16] != ':' || !ReadInt(s, 17, 2, sec)) {
    return bad();
  }
  std::size_t pos = 19;
  if (s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return bad();
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (pos + 6 != s.size() || !ReadInt(s, pos + 1, 2, oh) || s[pos + 3] != ':' || !ReadInt(s, pos + 4, 2, om)) {
      return bad();
    }
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  const std::chrono::sys_seconds tp = std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} +
                                      std::chrono::seconds{sec} - std::chrono::minutes{offset_min};
  // The clock's nanoseconds span about 1678 to 2262; a year beyond would wrap.
  using Clock = std::chrono::system_clock;
  if (tp < std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min()) ||
      tp > std::chrono::floor<std::chrono::seconds>(Clock::time_point::max())) {
    return utils::Fail("RFC 3339 time \"" + std::string(s) + "\" is out of range");
  }
  return std::chrono::time_point_cast<Clock::duration>(tp);
}

}  // namespace paysvc::pay::wechatpay
