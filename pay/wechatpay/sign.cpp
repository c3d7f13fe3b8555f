#include "pay/wechatpay/sign.hpp"

#include <initializer_list>

#include "pay/crypto.hpp"

namespace paysvc::pay::wechatpay {

namespace {

// Each part followed by a line end: the one layout of every signed text.
std::string Lines(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (auto p : parts) size += p.size() + 1;
  std::string m;
  m.reserve(size);
  for (auto p : parts) m.append(p).push_back('\n');
  return m;
}

}  // namespace

std::string RequestSignMessage(std::string_view method, std::string_view path_and_query,
                               std::string_view timestamp, std::string_view nonce, std::string_view body) {
  return Lines({method, path_and_query, timestamp, nonce, body});
}

std::string AnswerSignMessage(std::string_view timestamp, std::string_view nonce, std::string_view body) {
  return Lines({timestamp, nonce, body});
}

std::string JsapiPaySignMessage(std::string_view app_id, std::string_view timestamp, std::string_view nonce,
                                std::string_view package) {
  return Lines({app_id, timestamp, nonce, package});
}

std::string AppPaySignMessage(std::string_view app_id, std::string_view timestamp, std::string_view nonce,
                              std::string_view prepay_id) {
  return Lines({app_id, timestamp, nonce, prepay_id});
}

std::string AuthorizationHeader(std::string_view mchid, std::string_view nonce, std::string_view signature,
                                std::string_view timestamp, std::string_view serial_no) {
  std::string h(kAuthorizationScheme);
  h.append(" mchid=\"").append(mchid);
  h.append("\",nonce_str=\"").append(nonce);
  h.append("\",signature=\"").append(signature);
  h.append("\",timestamp=\"").append(timestamp);
  h.append("\",serial_no=\"").append(serial_no);
  h.push_back('"');
  return h;
}

std::string NewNonce() {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string raw = RandomBytes(32);
  std::string s;
  s.reserve(raw.size());
  // 256 is not a multiple of 36; the slight bias does not matter for a nonce.
  for (char c : raw) s.push_back(kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()]);
  return s;
}

std::string UnixTimestamp(std::chrono::system_clock::time_point t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string EscapePathSegment(std::string_view s) { return Escape(s); }
std::string EscapeQueryValue(std::string_view s) { return Escape(s); }

}  // namespace paysvc::pay::wechatpay
