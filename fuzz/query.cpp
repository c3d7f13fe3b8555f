// Forms and queries: what parses, written again with every reserved byte
// escaped, parses to the same parameters; the query as the request log shows
// it carries no token value the router would read.
#include <cstdint>
#include <string>

#include "api/context.hpp"
#include "api/middleware.hpp"
#include "fuzz/check.hpp"

namespace {

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace paysvc::api;
  const auto text = FuzzText(data, size);
  auto params = ParseUrlEncoded(text);
  if (!params) return 0;
  std::string written;
  for (const auto& [k, v] : *params) {
    if (!written.empty()) written += '&';
    written += Escape(k) + "=" + Escape(v);
  }
  auto again = ParseUrlEncoded(written);
  FUZZ_CHECK(again.has_value(), "the written form parses");
  FUZZ_CHECK(*again == *params, "the written form has the same parameters");

  auto shown = ParseUrlEncoded(MaskTokenQuery(text));
  FUZZ_CHECK(shown.has_value(), "the masked query still parses");
  for (const auto& [k, v] : *shown) FUZZ_CHECK(k != "token" || v.empty() || v == "***", "no token value is shown");
  return 0;
}
