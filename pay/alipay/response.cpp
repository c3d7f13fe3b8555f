/*
 * Finds the exact bytes of one top-level member in a JSON text. FindTopLevelMember first parses
 * the whole text, which proves it well formed, and then walks the same text with Scanner to learn
 * where each value begins and ends. The view it returns points into the caller's text, so that
 * text must outlive the result.
 */
#include "pay/alipay/response.hpp"

#include <boost/json.hpp>

#include "utils/json.hpp"

#include <string>

namespace paysvc::pay::alipay {
namespace {

// A scanner over text that Boost.JSON has already accepted, so it only has to
// find boundaries, not to validate.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool Eat(char c) {
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // At an opening quote: moves past the closing one, returns the raw inside.
  std::string_view String() {
    // A backslash is stepped over together with the character after it, so an escaped quote does
    // not end the string.
    size_t start = ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
    std::string_view raw = s_.substr(start, pos_ - start);
    ++pos_;
    return raw;
  }
  void Value() {
    SkipSpace();
    if (pos_ >= s_.size()) return;
    char c = s_[pos_];
    if (c == '"') {
      String();
    } else if (c == '{' || c == '[') {
      // Strings are skipped whole so that brackets inside them do not count. For {"a":[1]} the
      // depth runs 1, 2, 1, 0 and the scan stops just past the last brace.
      int depth = 0;
      while (pos_ < s_.size()) {
        char d = s_[pos_];
        if (d == '"') {
          String();
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) return;
      }
    } else {
      while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ']' && s_[pos_] != ' ' &&
             s_[pos_] != '\t' && s_[pos_] != '\n' && s_[pos_] != '\r') {
        ++pos_;
      }
    }
  }
  size_t Pos() const { return pos_; }
  bool AtQuote() {
    SkipSpace();
    return pos_ < s_.size() && s_[pos_] == '"';
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// A raw key decoded, for the rare key written with escapes.
std::string DecodeKey(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  auto v = utils::ParseJson("\"" + std::string(raw) + "\"");
  return !v || !v->is_string() ? std::string(raw) : std::string(v->get_string());
}

}  // namespace

utils::Result<std::optional<std::string_view>> FindTopLevelMember(std::string_view json, std::string_view name) {
  auto parsed = utils::ParseJson(json);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return utils::Fail("not a JSON object");
  Scanner sc(json);
  sc.Eat('{');
  std::optional<std::string_view> found;
  while (sc.AtQuote()) {
    std::string key = DecodeKey(sc.String());
    sc.Eat(':');
    sc.SkipSpace();
    // Taken after the white space, so the returned bytes start with the value itself.
    size_t begin = sc.Pos();
    sc.Value();
    if (key == name) {
      // Scanning goes on after a match to catch this case. Keys are compared decoded, so a second
      // spelling with escapes counts as the same member.
      if (found) return utils::Fail("member \"" + key + "\" appears twice");
      found = json.substr(begin, sc.Pos() - begin);
    }
    if (!sc.Eat(',')) break;
  }
  return found;
}

std::string ResponseKey(std::string_view method) {
  std::string key(method);
  for (char& c : key) {
    if (c == '.') c = '_';
  }
  return key + "_response";
}

}  // namespace paysvc::pay::alipay
