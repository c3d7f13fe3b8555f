#include "tests/support/alipay_verifier.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace paysvc::testing {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes one name or value; false on a byte that should have been escaped
// or a broken escape.
bool Decode(std::string_view s, std::string& out) {
  bool clean = true;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      if (!Unreserved(c)) clean = false;
      out += static_cast<char>(c);
    }
  }
  return clean;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey PublicKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (pem.find("CERTIFICATE") != std::string::npos) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    return Pkey(cert ? X509_get_pubkey(cert.get()) : nullptr);
  }
  return Pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

bool Base64(const std::string& text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::vector<unsigned char> buf(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  out.assign(reinterpret_cast<const char*>(buf.data()), len);
  return true;
}

}  // namespace

bool RsaSha256Verifies(const std::string& public_pem, const std::string& message, const std::string& signature_base64) {
  std::string sig;
  if (!Base64(signature_base64, sig)) return false;
  Pkey key = PublicKey(public_pem);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

AlipayFormCheck CheckAlipayForm(std::string_view form, const std::string& public_pem) {
  AlipayFormCheck r;
  r.sorted = true;
  r.encoded = true;
  std::string previous;
  bool first = true;
  while (true) {
    const size_t amp = form.find('&');
    const std::string_view part = form.substr(0, amp);
    const size_t eq = part.find('=');
    std::string name, value;
    if (eq == std::string_view::npos) {
      r.encoded = false;
      r.why = "a part without '='";
    }
    if (!Decode(part.substr(0, eq), name)) r.encoded = false;
    if (eq != std::string_view::npos && !Decode(part.substr(eq + 1), value)) r.encoded = false;
    if (!first && !(previous < name)) r.sorted = false;
    first = false;
    previous = name;
    r.params[name] = value;
    if (amp == std::string_view::npos) break;
    form = form.substr(amp + 1);
  }

  std::string content;
  for (const auto& [k, v] : r.params) {
    if (k == "sign" || v.empty()) continue;
    content += (content.empty() ? "" : "&") + k + "=" + v;
  }
  r.signature_ok = RsaSha256Verifies(public_pem, content, r.params["sign"]);
  if (!r.signature_ok) r.why = "the signature does not verify over: " + content;
  return r;
}

}  // namespace paysvc::testing
