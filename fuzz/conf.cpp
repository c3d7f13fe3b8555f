// The configuration reader depends on what a file says, not on how it says
// it: the same document written again with every key in the other letter
// case, every scalar double-quoted, a mapping given for Single or Multi
// written as a list of one and a null added for fields already read decodes to
// the same settings, or fails with the same text. Reading never throws.
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "conf/app_conf.hpp"
#include "fuzz/check.hpp"
#include "utils/utf8.hpp"

namespace {

// The reader looks at most this deep (Single[0].AliPay.AppId); below it only
// the kind of a node can matter, so deeper content (or an alias cycle) is cut.
constexpr int kDepth = 6;

std::string SwapCase(const std::string& s) {
  std::string out(s);
  for (auto& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(std::islower(u) ? std::toupper(u) : std::tolower(u));
  }
  return out;
}

bool EqualFold(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  }
  return true;
}

// YAML is UTF-8 text; the emitter writes other bytes as U+FFFD.
bool IsUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned cp = 0;
    const std::size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : paysvc::utils::Utf8Sequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// False when the document holds text the emitter cannot write as it is.
bool Write(YAML::Emitter& out, const YAML::Node& n, int depth, bool list_field = false) {
  bool ok = true;
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      out << YAML::DoubleQuoted << n.Scalar();
      return IsUtf8(n.Scalar());
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      if (depth < kDepth) {
        for (const auto& item : n) ok = Write(out, item, depth + 1) && ok;
      }
      out << YAML::EndSeq;
      return ok;
    case YAML::NodeType::Map:
      if (list_field) {
        out << YAML::BeginSeq;
        ok = Write(out, n, depth + 1);
        out << YAML::EndSeq;
        return ok;
      }
      out << YAML::BeginMap;
      if (depth < kDepth) {
        for (auto it = n.begin(); it != n.end(); ++it) {
          // Explicit keys ("? key"): a plain one may not be longer than 1024 characters.
          out << YAML::LongKey;
          if (it->first.IsScalar()) {
            out << YAML::Key << YAML::DoubleQuoted << SwapCase(it->first.Scalar());
            ok = IsUtf8(it->first.Scalar()) && ok;
          } else {
            out << YAML::Key;
            ok = Write(out, it->first, depth + 1) && ok;
          }
          const bool list = depth == 0 && it->first.IsScalar() &&
                            (EqualFold(it->first.Scalar(), "Single") || EqualFold(it->first.Scalar(), "Multi"));
          out << YAML::Value;
          ok = Write(out, it->second, depth + 1, list) && ok;
        }
        // A null leaves a field as it is, also after the field was read.
        if (depth == 0) {
          for (const char* name : {"PORT", "jwt", "Single", "sessionkey"}) out << YAML::Key << name << YAML::Value << YAML::Null;
        }
      }
      out << YAML::EndMap;
      return ok;
    default:
      out << YAML::Null;
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(FuzzText(data, size));
  auto conf = paysvc::conf::ParseConf(text);
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception&) {
    FUZZ_CHECK(!conf.has_value(), "a text YAML refuses is refused");
    return 0;
  }
  YAML::Emitter out;
  if (!Write(out, doc, 0)) return 0;
  FUZZ_CHECK(out.good(), "the document can be written again");
  auto again = paysvc::conf::ParseConf(out.c_str());
  FUZZ_CHECK(again.has_value() == conf.has_value(), "the document written again is accepted alike");
  if (conf) {
    FUZZ_CHECK(*again == *conf, "the document written again gives the same settings");
  } else {
    FUZZ_CHECK(again.error().text == conf.error().text, "the document written again fails alike");
  }
  return 0;
}
