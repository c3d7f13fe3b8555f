#include "utils/mask.hpp"

#include <cctype>
#include <vector>

namespace paysvc::utils {

namespace {

bool SchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Masks the user part of one URL (or of an authority without scheme).
std::string MaskOne(std::string_view url, bool bare_user_is_secret) {
  size_t start = 0;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) start = sep + 3;
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const std::string_view user = url.substr(start, at - start);
  const auto colon = user.find(':');
  std::string out(url.substr(0, start));
  if (colon == std::string_view::npos) {
    out += bare_user_is_secret ? std::string_view("***") : user;
  } else {
    out += user.substr(0, colon + 1);
    out += "***";
  }
  out += url.substr(at);
  return out;
}

std::string MaskList(std::string_view url, bool bare_user_is_secret) {
  // Where each URL of a list starts: the scheme in front of every "://".
  std::vector<size_t> starts;
  for (size_t pos = url.find("://"); pos != std::string_view::npos; pos = url.find("://", pos + 3)) {
    size_t s = pos;
    while (s > 0 && SchemeChar(url[s - 1])) --s;
    // A scheme only begins a new URL at the very start or right after a comma.
    if (s == 0 || url[s - 1] == ',') starts.push_back(s);
  }
  if (starts.empty() || starts.front() != 0) starts.insert(starts.begin(), 0);

  std::string out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] - 1 : url.size();  // minus the comma
    out += MaskOne(url.substr(starts[k], end - starts[k]), bare_user_is_secret);
    if (k + 1 < starts.size()) out.push_back(',');
  }
  return out;
}

}  // namespace

std::string MaskUrlPassword(std::string_view url) { return MaskList(url, true); }

std::string MaskMongoPassword(std::string_view url) { return MaskList(url, false); }

std::string MaskAppAuthToken(std::string_view text) {
  static constexpr std::string_view kName = "app_auth_token=";
  auto form_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~' || c == '%' ||
           c == '+';
  };
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(kName); at != std::string_view::npos; at = text.find(kName, from)) {
    size_t end = at + kName.size();
    while (end < text.size() && form_char(text[end])) ++end;
    out += text.substr(from, at + kName.size() - from);
    out += "***";
    from = end;
  }
  out += text.substr(from);
  return out;
}

}  // namespace paysvc::utils
