// A token that verifies is made of canonical segments: each decodes and
// encodes back to itself, and signing its decoded header and claims again
// gives the same token. An input whose segments we sign ourselves never fails
// on its signature.
#include <cstdint>
#include <string>
#include <vector>

#include "api/codec.hpp"
#include "api/jwt.hpp"
#include "fuzz/check.hpp"
#include "utils/json.hpp"

namespace {

constexpr std::string_view kKey = "0123456789ab";
constexpr int64_t kNow = 1700000000;

std::vector<std::string_view> Segments(std::string_view token) {
  std::vector<std::string_view> out;
  while (true) {
    const auto dot = token.find('.');
    out.push_back(token.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    token.remove_prefix(dot + 1);
  }
}

std::string_view Unpadded(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace paysvc::api;
  if (size == 0) return 0;
  const auto rest = FuzzText(data + 1, size - 1);
  // Odd first byte: the rest is "header.claims" as segment texts, signed here.
  const bool signed_here = (data[0] & 1) != 0;
  std::string token(rest);
  if (signed_here) {
    if (rest.find('.') == std::string_view::npos) return 0;
    token += "." + Base64UrlEncode(HmacSha256(kKey, rest));
  }
  auto claims = ParseHs256Token(token, kKey, kNow);
  if (!claims) {
    if (signed_here && Segments(token).size() == 3) {
      FUZZ_CHECK(claims.error().text != "signature is invalid", "our own signature verifies");
    }
    return 0;
  }
  const auto segs = Segments(token);
  FUZZ_CHECK(segs.size() == 3, "a verifying token has three segments");
  std::string decoded[3];
  for (int i = 0; i < 3; ++i) {
    auto d = Base64UrlDecode(segs[i]);
    FUZZ_CHECK(d.has_value(), "every segment decodes");
    FUZZ_CHECK(Base64UrlEncode(*d) == Unpadded(segs[i]), "every segment encodes back to itself");
    decoded[i] = std::move(*d);
  }
  FUZZ_CHECK(decoded[2] == HmacSha256(kKey, token.substr(0, segs[0].size() + 1 + segs[1].size())), "the signature");
  auto header = paysvc::utils::ParseJson(decoded[0]);
  FUZZ_CHECK(header && header->is_object() && header->as_object().contains("alg") &&
                 header->as_object().at("alg") == "HS256",
             "only HS256 verifies");
  auto payload = paysvc::utils::ParseJson(decoded[1]);
  FUZZ_CHECK(payload && payload->is_object() && payload->as_object() == *claims, "the claims are the payload");

  // Padded segments verify (the platform's issuers are read so), but the
  // signature covers the padded text: signing again gives the unpadded form.
  const std::string again = SignHs256Token(decoded[0], decoded[1], kKey);
  const auto again_segs = Segments(again);
  const bool padded = segs[0] != Unpadded(segs[0]) || segs[1] != Unpadded(segs[1]);
  for (int i = 0; i < (padded ? 2 : 3); ++i) {
    FUZZ_CHECK(again_segs[i] == Unpadded(segs[i]), "signing again gives the same segments");
  }
  auto reparsed = ParseHs256Token(again, kKey, kNow);
  FUZZ_CHECK(reparsed && *reparsed == *claims, "the token signed again verifies alike");
  return 0;
}
