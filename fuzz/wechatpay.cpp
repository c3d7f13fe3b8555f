// WeChat Pay answers and notifications.
// - Signatures: an answer or notification verifies exactly when its headers
//   are complete, its time is within five minutes, and the key that signed it
//   is the one its serial names; with a byte of the signed text changed it
//   never verifies, and with a byte of the signature changed only when the
//   signature still decodes to the same bytes. A body that parses keeps the
//   body and headers it was given.
// - Resources: a notification whose resource was encrypted here parses to the
//   fields it was written with and decrypts to the plaintext; a changed byte
//   of the ciphertext, the tag, the associated data, the nonce or the key
//   never decrypts.
// - Certificates answers: every certificate accepted is found by its serial,
//   with its times as written and a key of its own, and none is newer than
//   the newest.
//
// Input: a first byte picking the case, six bytes of choices, then the case's
// text ("nonce\nbody", "associated data\nplaintext" or the answer's body).
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/check.hpp"
#include "pay/crypto.hpp"
#include "pay/wechatpay/aead.hpp"
#include "pay/wechatpay/certificates.hpp"
#include "pay/wechatpay/notify.hpp"
#include "pay/wechatpay/sign.hpp"
#include "tools/gateways/test_pki.hpp"
#include "utils/json.hpp"

namespace {

namespace wp = paysvc::pay::wechatpay;
using paysvc::pay::EvpPkeyPtr;

// The API v3 key of the seeds' certificates answers.
constexpr std::string_view kApiV3Key = "fuzz-api-v3-key-0123456789abcdef";
constexpr std::string_view kSerial = "5157F09EFDC096DE15EBE81A47057A7232F1B8E1";
constexpr std::string_view kPublicKeyId = "PUB_KEY_ID_0114232134912410000000000000";
constexpr int64_t kNow = 1700000000;

struct Signer {
  EvpPkeyPtr sign;
  EvpPkeyPtr verify;
};

Signer NewSigner() {
  // Small keys: signing is most of what a run costs.
  const auto pem = paysvc::testing::NewRsaKey(1024);
  return {paysvc::pay::LoadPrivateKeyPem(pem.private_pem).value(), paysvc::pay::LoadPublicKeyPem(pem.public_pem).value()};
}

// The platform certificate's key, the platform public key and a stranger's, made once per process.
struct World {
  Signer signers[3] = {NewSigner(), NewSigner(), NewSigner()};
  std::shared_ptr<const wp::PlatformCertificates> certs;
  wp::PlatformPublicKey public_key;

  World() {
    std::map<std::string, wp::PlatformCertificate, std::less<>> m;
    wp::PlatformCertificate c;
    c.SerialNo = kSerial;
    c.PublicKey = paysvc::pay::LoadPublicKeyPem(paysvc::pay::PublicKeyToPem(signers[0].verify.get())).value();
    m.emplace(c.SerialNo, std::move(c));
    certs = std::make_shared<const wp::PlatformCertificates>(std::move(m));
    public_key = {std::string(kPublicKeyId),
                  paysvc::pay::LoadPublicKeyPem(paysvc::pay::PublicKeyToPem(signers[1].verify.get())).value()};
  }
};

const World& TheWorld() {
  static const World w;
  return w;
}

std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }

bool Verifies(const wp::SignInfo& info) {
  return wp::VerifySignInfo(TheWorld().certs.get(), &TheWorld().public_key, info, Now()).has_value();
}

void Signature(const uint8_t* choice, std::string_view text) {
  const auto nl = text.find('\n');
  wp::SignInfo info;
  info.HeaderNonce = std::string(text.substr(0, nl));
  info.SignBody = nl == std::string_view::npos ? std::string() : std::string(text.substr(nl + 1));
  const int64_t skew = (int64_t{choice[0]} - 128) * 4;
  info.HeaderTimestamp = std::to_string(kNow + skew);
  const int serial = choice[1] % 4;
  info.HeaderSerial = serial == 0 ? std::string(kSerial) : serial == 1 ? std::string(kPublicKeyId)
                                  : serial == 2 ? std::string("0123") : std::string();
  const int signer = choice[2] % 3;
  info.HeaderSignature = paysvc::pay::Base64Encode(
      paysvc::pay::RsaSha256Sign(TheWorld().signers[signer].sign.get(),
                                 wp::AnswerSignMessage(info.HeaderTimestamp, info.HeaderNonce, info.SignBody))
          .value());
  const bool expected = !info.HeaderNonce.empty() && skew > -300 && skew < 300 && serial < 2 && serial == signer;
  FUZZ_CHECK(Verifies(info) == expected, "a signature verifies exactly when it should");

  auto n = wp::ParseNotifyRequest(info.SignBody, info.HeaderTimestamp, info.HeaderNonce, info.HeaderSignature,
                                  info.HeaderSerial);
  if (n) {
    FUZZ_CHECK(n->Sign.SignBody == info.SignBody && n->Sign.HeaderNonce == info.HeaderNonce &&
                   n->Sign.HeaderTimestamp == info.HeaderTimestamp && n->Sign.HeaderSerial == info.HeaderSerial &&
                   n->Sign.HeaderSignature == info.HeaderSignature && n->Sign.HeaderSignatureType.empty(),
               "a notification keeps its body and headers");
    FUZZ_CHECK(Verifies(n->Sign) == expected, "a notification verifies as its headers and body do");
  }
  if (!expected) return;

  // One byte changed in the timestamp, the nonce, the body or the signature.
  std::string* parts[] = {&info.HeaderTimestamp, &info.HeaderNonce, &info.SignBody, &info.HeaderSignature};
  std::size_t pos = ((std::size_t{choice[3]} << 8) | choice[4]) %
                    (info.HeaderTimestamp.size() + info.HeaderNonce.size() + info.SignBody.size() +
                     info.HeaderSignature.size());
  std::string* part = parts[0];
  for (std::string* p : parts) {
    part = p;
    if (pos < p->size()) break;
    pos -= p->size();
  }
  const std::string signature = info.HeaderSignature;
  (*part)[pos] = static_cast<char>((*part)[pos] ^ (choice[5] == 0 ? 1 : choice[5]));
  if (!Verifies(info)) return;
  FUZZ_CHECK(part == &info.HeaderSignature, "a changed text never verifies");
  FUZZ_CHECK(paysvc::pay::Base64Decode(info.HeaderSignature).value() == paysvc::pay::Base64Decode(signature).value(),
             "a changed signature verifies only as the same bytes");
}

char Alnum(uint8_t b) {
  static constexpr std::string_view kLetters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  return kLetters[b % kLetters.size()];
}

void Resource(const uint8_t* choice, std::string_view text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return;
  // The associated data is a JSON text: what the body carries of it is what is sealed.
  const auto ad_json = paysvc::utils::ParseJson(paysvc::utils::JsonQuote(text.substr(0, nl)));
  FUZZ_CHECK(ad_json && ad_json->is_string(), "a quoted text reads back as a text");
  const std::string ad(ad_json->as_string());
  const std::string plain(text.substr(nl + 1));
  std::string nonce;
  for (int k = 0; k < 12; ++k) nonce += Alnum(static_cast<uint8_t>(choice[k % 6] + 37 * k));
  const std::string sealed = wp::EncryptAes256Gcm(kApiV3Key, nonce, ad, plain).value();

  paysvc::utils::JsonWriter w;
  w.BeginObject().Field("id", "EV-2018022511223320873").Field("create_time", "2015-05-20T13:29:35+08:00");
  w.Field("resource_type", "encrypt-resource").Field("event_type", "TRANSACTION.SUCCESS").Field("summary", "paid");
  w.Key("resource").BeginObject().Field("original_type", "transaction").Field("algorithm", wp::kAeadAlgorithm);
  w.Field("ciphertext", sealed).Field("associated_data", ad).Field("nonce", nonce).EndObject().EndObject();
  auto n = wp::ParseNotifyRequest(w.str(), "1", "n", "s", "serial");
  FUZZ_CHECK(n && n->Resource, "a notification written here parses");
  FUZZ_CHECK(n->Id == "EV-2018022511223320873" && n->EventType == "TRANSACTION.SUCCESS" &&
                 n->Resource->Ciphertext == sealed && n->Resource->AssociatedData == ad &&
                 n->Resource->Nonce == nonce && n->Resource->OriginalType == "transaction",
             "a notification parses to the fields it was written with");
  auto opened = wp::DecryptNotifyResource(kApiV3Key, *n->Resource);
  FUZZ_CHECK(opened && *opened == plain, "the resource decrypts to its plaintext");

  std::string key(kApiV3Key), nonce2 = nonce, ad2 = ad;
  std::string raw = paysvc::pay::Base64Decode(sealed).value();
  const uint8_t flip = choice[5] == 0 ? 1 : choice[5];
  const std::size_t at = (std::size_t{choice[3]} << 8) | choice[4];
  switch (choice[2] % 5) {
    case 0: raw[at % raw.size()] ^= static_cast<char>(flip); break;                      // ciphertext or tag
    case 1: raw[raw.size() - 1 - at % wp::kGcmTagSize] ^= static_cast<char>(flip); break;  // the tag
    case 2:
      if (ad2.empty()) ad2.push_back(static_cast<char>(flip));
      else ad2[at % ad2.size()] ^= static_cast<char>(flip);
      break;
    case 3: nonce2[at % nonce2.size()] ^= static_cast<char>(flip); break;
    default: key[at % key.size()] ^= static_cast<char>(flip); break;
  }
  FUZZ_CHECK(!wp::DecryptAes256Gcm(key, nonce2, ad2, paysvc::pay::Base64Encode(raw)),
             "a changed ciphertext, tag, associated data, nonce or key never decrypts");
}

void Certificates(std::string_view body) {
  auto certs = wp::DecodeCertificatesAnswer(body, kApiV3Key);
  if (!certs) return;
  const wp::PlatformCertificates& all = **certs;
  FUZZ_CHECK(all.size() > 0, "an accepted answer holds a certificate");
  auto doc = paysvc::utils::ParseJson(body);
  const auto& data = doc->as_object().at("data").as_array();
  // The last entry of a serial number is the one kept.
  std::map<std::string, const boost::json::object*> last;
  for (const auto& item : data) last[paysvc::utils::GetString(item.as_object(), "serial_no").value().value()] = &item.as_object();
  FUZZ_CHECK(last.size() == all.size(), "one certificate per serial number");
  for (const auto& [serial, item] : last) {
    const wp::PlatformCertificate* c = all.Find(serial);
    FUZZ_CHECK(c != nullptr && c->SerialNo == serial, "every certificate is found by its serial number");
    FUZZ_CHECK(c->EffectiveTime == paysvc::utils::GetString(*item, "effective_time").value().value(),
               "the effective time as written");
    FUZZ_CHECK(c->Effective == wp::ParseRfc3339(c->EffectiveTime).value(), "the effective time as read");
    FUZZ_CHECK(c->PublicKey && paysvc::pay::LoadPublicKeyPem(c->Pem), "a key of its own");
    FUZZ_CHECK(c->Effective <= all.Newest().Effective, "none newer than the newest");
  }
  FUZZ_CHECK(all.Find(all.Newest().SerialNo) == &all.Newest(), "the newest is one of them");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const auto text = FuzzText(data + 7, size - 7);
  switch (data[0] % 3) {
    case 0: Signature(data + 1, text); break;
    case 1: Resource(data + 1, text); break;
    default: Certificates(text); break;
  }
  return 0;
}
