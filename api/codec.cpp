#include "api/codec.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>

#include "utils/base64.hpp"

namespace paysvc::api {

std::string Base64UrlEncode(std::string_view data) {
  return utils::Base64Encode(data, utils::Base64Alphabet::kUrl, false);
}

utils::Result<std::string> Base64UrlDecode(std::string_view text) {
  std::size_t n = text.size();
  // Padding, when present, must complete the last quantum exactly.
  std::size_t pad = 0;
  while (pad < n && text[n - 1 - pad] == '=') ++pad;
  if (pad > 0 && (n % 4 != 0 || pad > 2)) {
    return utils::Fail("illegal base64 data at input byte " + std::to_string(n - pad));
  }
  std::string_view body = text.substr(0, n - pad);
  if (body.size() % 4 == 1) {
    return utils::Fail("illegal base64 data at input byte " + std::to_string(body.size() - 1));
  }
  std::string out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    int s = utils::Base64Value(body[i], utils::Base64Alphabet::kUrl);
    if (s < 0) return utils::Fail("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return utils::Fail("illegal base64 data at input byte " + std::to_string(body.size() - 1));
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // A zero-length key is passed as a valid pointer: OpenSSL rejects a null key.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), md.data(), &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace paysvc::api
