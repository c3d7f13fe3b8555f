// The sandbox's page: its payments with their QR codes, states and buttons.
#pragma once

#include <string>
#include <string_view>

namespace paysvc::sandbox {

// The HTML of "/": it reads GET /payments and posts /payments/<no>/<action>.
std::string SandboxPage();

// The QR code of text as an SVG picture; empty when text is too long for one.
std::string QrSvg(std::string_view text);

}  // namespace paysvc::sandbox
