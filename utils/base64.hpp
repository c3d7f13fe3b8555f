// Base64 of RFC 4648 over the standard or the URL-safe alphabet, with or
// without padding: the one encoder, and the alphabet every decoder reads
// with. The decoders of the bus, the provider clients and the tokens keep
// their own grammar and error texts, which peers and tests see.
#pragma once

#include <string>
#include <string_view>

namespace paysvc::utils {

enum class Base64Alphabet {
  kStd,  // A-Z a-z 0-9 + /
  kUrl,  // A-Z a-z 0-9 - _
};

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::kStd, bool pad = true);

// The 6-bit value of c in the alphabet, or -1 when c is not one of its letters
// ('=' included).
int Base64Value(char c, Base64Alphabet alphabet = Base64Alphabet::kStd);

}  // namespace paysvc::utils
