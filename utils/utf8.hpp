#pragma once

#include <cstddef>
#include <string_view>

namespace paysvc::utils {

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4), or 0 when the
// bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF included). On success cp holds the code point. Single bytes are
// the caller's to judge: this only answers for lead bytes of 0xC2 and above.
std::size_t Utf8Sequence(std::string_view s, std::size_t i, unsigned& cp);

}  // namespace paysvc::utils
