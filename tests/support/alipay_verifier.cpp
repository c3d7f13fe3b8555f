#include "tests/support/alipay_verifier.hpp"

#include "tests/support/signature_check.hpp"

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

}  // namespace

AlipayFormCheck CheckAlipayForm(std::string_view form, const std::string& cert_pem) {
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
  r.signature_ok = VerifiesWithCertificate(cert_pem, content, r.params["sign"]);
  if (!r.signature_ok) r.why = "the signature does not verify over: " + content;
  return r;
}

}  // namespace paysvc::testing
