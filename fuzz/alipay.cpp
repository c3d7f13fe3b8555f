// Alipay answers and notifications. An answer that verifies carries, as its
// signed member, exactly the text the body holds under the member's name, and
// an answer we sign ourselves never fails on its signature. A notification we
// sign verifies after its form is written again, and with a byte changed
// anywhere it verifies only with the very parameters that were signed ("sign"
// aside; Alipay's signature does not cover "sign_type", and the form's
// escaping is not part of what is signed). A notification as it arrives
// never verifies: no input knows the key.
//
// Input: a first byte picking the case, two bytes placing a changed byte and
// one byte the change (xor, 0 taken as 1), then the answer's member or body,
// or the notification's form.
#include <cstdint>
#include <map>
#include <string>

#include "api/context.hpp"
#include "fuzz/check.hpp"
#include "pay/alipay/client.hpp"
#include "pay/alipay/response.hpp"
#include "pay/crypto.hpp"
#include "pay/http_client.hpp"
#include "tools/gateways/test_pki.hpp"
#include "utils/json.hpp"

namespace {

namespace alipay = paysvc::pay::alipay;
using Params = std::map<std::string, std::string>;

constexpr std::string_view kMethod = "alipay.trade.query";

struct Keys {
  paysvc::pay::EvpPkeyPtr sign;
  paysvc::pay::EvpPkeyPtr verify;
};

// Alipay's key pair, made once per process; small, because signing is most
// of what a run costs.
const Keys& TheKeys() {
  static const Keys keys = [] {
    const auto pem = paysvc::testing::NewRsaKey(1024);
    return Keys{paysvc::pay::LoadPrivateKeyPem(pem.private_pem).value(),
                paysvc::pay::LoadPublicKeyPem(pem.public_pem).value()};
  }();
  return keys;
}

std::string Changed(std::string text, const uint8_t* place) {
  if (text.empty()) return text;
  const std::size_t pos = ((std::size_t{place[0]} << 8) | place[1]) % text.size();
  text[pos] = static_cast<char>(text[pos] ^ (place[2] == 0 ? 1 : place[2]));
  return text;
}

// What the body holds under the answer's name (or, failing that, under
// "error_response"), found again.
std::string SignedMember(std::string_view body) {
  auto member = alipay::FindTopLevelMember(body, alipay::ResponseKey(kMethod));
  FUZZ_CHECK(member.has_value(), "a verified answer is an object");
  if (!*member) member = alipay::FindTopLevelMember(body, "error_response");
  FUZZ_CHECK(member && *member, "a verified answer has its member");
  return std::string(**member);
}

void CheckVerified(std::string_view body, const alipay::Response& r) {
  FUZZ_CHECK(r.Raw == SignedMember(body), "the signed member is the body's");
  FUZZ_CHECK(r.Body == body, "the body is kept as received");
  auto fields = paysvc::utils::ParseJson(r.Raw);
  FUZZ_CHECK(fields && fields->is_object() && fields->as_object() == r.Fields, "the fields are the signed member's");
  FUZZ_CHECK(r.Code == alipay::kSuccessCode, "only a success verifies");
  auto top = paysvc::utils::ParseJson(body);
  auto sign = paysvc::utils::GetString(top->as_object(), "sign");
  FUZZ_CHECK(sign && *sign && paysvc::pay::RsaSha256VerifyBase64(TheKeys().verify.get(), r.Raw, **sign),
             "the signature is over the signed member");
}

// Answers as they arrive, which verify only when a body was signed here.
void Answer(std::string_view body) {
  auto r = alipay::ReadAnswer(kMethod, body, TheKeys().verify.get());
  if (r) CheckVerified(body, *r);
}

std::string_view TrimJsonSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A member signed here, in a body as the gateway writes it, then changed.
void SignedAnswer(const uint8_t* place, std::string_view text) {
  const std::string member(TrimJsonSpace(text));
  if (!paysvc::utils::ParseJson(member)) return;
  const std::string sign = paysvc::pay::RsaSha256SignBase64(TheKeys().sign.get(), member).value();
  const std::string body =
      "{\"" + alipay::ResponseKey(kMethod) + "\":" + member + ",\"sign\":" + paysvc::utils::JsonQuote(sign) + "}";
  auto r = alipay::ReadAnswer(kMethod, body, TheKeys().verify.get());
  FUZZ_CHECK(r || r.error().code != alipay::kErrVerifySign, "our own signature verifies");
  if (r) {
    CheckVerified(body, *r);
    FUZZ_CHECK(r->Raw == member, "the signed member is the member signed");
  }
  const std::string forged = Changed(body, place);
  auto f = alipay::ReadAnswer(kMethod, forged, TheKeys().verify.get());
  if (!f) return;
  CheckVerified(forged, *f);
  FUZZ_CHECK(f->Raw == member, "a changed answer verifies only with the member signed");
}

// The parameters the notification route reads from a form.
std::optional<Params> Form(std::string_view form) {
  auto parsed = paysvc::api::ParseUrlEncoded(form);
  if (!parsed) return std::nullopt;
  const auto single = paysvc::api::SingleValues(*parsed);
  return Params(single.begin(), single.end());
}

bool Verifies(const Params& params) { return alipay::VerifyNotifySign(params, TheKeys().verify.get()).has_value(); }

void Notification(const uint8_t* place, std::string_view text) {
  auto params = Form(text);
  if (!params) return;
  FUZZ_CHECK(!Verifies(*params), "no notification verifies without the key");

  (*params)["sign"] = paysvc::pay::RsaSha256SignBase64(TheKeys().sign.get(), alipay::NotifyCheckContent(*params)).value();
  (*params)["sign_type"] = "RSA2";
  std::string form;
  for (const auto& [k, v] : *params) {
    if (!form.empty()) form += '&';
    form += paysvc::pay::FormEscape(k) + "=" + paysvc::pay::FormEscape(v);
  }
  auto received = Form(form);
  FUZZ_CHECK(received && *received == *params, "the form written again has the same parameters");
  FUZZ_CHECK(Verifies(*received), "our own signature verifies");

  auto forged = Form(Changed(form, place));
  if (!forged || !Verifies(*forged)) return;
  auto signed_part = [](Params p) {
    p.erase("sign");
    p.erase("sign_type");
    return p;
  };
  FUZZ_CHECK(signed_part(*forged) == signed_part(*params), "a changed notification verifies only as signed");
  auto sig = paysvc::pay::Base64Decode(forged->at("sign"));
  FUZZ_CHECK(sig && *sig == paysvc::pay::Base64Decode(params->at("sign")).value(), "with the signature signed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const auto text = FuzzText(data + 4, size - 4);
  switch (data[0] % 3) {
    case 0: Answer(text); break;
    case 1: SignedAnswer(data + 1, text); break;
    default: Notification(data + 1, text); break;
  }
  return 0;
}
