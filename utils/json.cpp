#include "utils/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "utils/utf8.hpp"

namespace paysvc::utils {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

std::unexpected<Error> TypeError(const boost::json::value& v, std::string_view want) {
  return Fail("json: cannot unmarshal " + std::string(KindName(v)) + " into value of type " +
              std::string(want));
}

std::unexpected<Error> RangeError(const boost::json::value& v, std::string_view want) {
  const std::string number = v.is_double() ? FormatJsonNumber(v.get_double()) : boost::json::serialize(v);
  return Fail("json: cannot unmarshal number " + number +
              " into value of type " + std::string(want));
}

// Names the key in a member's error so that callers see which field failed.
template <class T>
Result<std::optional<T>> Member(const boost::json::object& obj, std::string_view key,
                                Result<T> (*as)(const boost::json::value&)) {
  const boost::json::value* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto r = as(*v);
  if (!r) return Fail(r.error().text + " (key \"" + std::string(key) + "\")");
  return std::optional<T>{std::move(*r)};
}

}  // namespace

void AppendJsonQuoted(std::string& out, std::string_view s, bool html_escape) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          if (html_escape) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    const size_t len = Utf8Sequence(s, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators end a line in JavaScript sources.
      AppendUnicodeEscape(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string JsonQuote(std::string_view s, bool html_escape) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonQuoted(out, s, html_escape);
  return out;
}

std::string FormatJsonNumber(double v) {
  if (!std::isfinite(v)) throw std::invalid_argument("json: unsupported value: " + std::to_string(v));
  char buf[64];
  const double abs = std::fabs(v);
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (res.ec != std::errc{}) throw std::runtime_error("json: cannot format number");
  std::string out(buf, res.ptr);
  if (exp) {
    // "1e-07" becomes "1e-7"; positive exponents keep their two digits ("1e+21").
    const size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_ += ',';
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonQuoted(out_, key, html_escape_);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  Separate();
  AppendJsonQuoted(out_, v, html_escape_);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  Separate();
  out_ += std::to_string(v);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  Separate();
  out_ += FormatJsonNumber(v);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Null();
    case boost::json::kind::bool_: return Bool(v.get_bool());
    case boost::json::kind::int64: return Int(v.get_int64());
    case boost::json::kind::uint64: return Uint(v.get_uint64());
    case boost::json::kind::double_: return Double(v.get_double());
    case boost::json::kind::string: return String(v.get_string());
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      return EndArray();
    case boost::json::kind::object:
      BeginObject();
      for (const auto& kv : v.get_object()) {
        Key(kv.key());
        Value(kv.value());
      }
      return EndObject();
  }
  return *this;
}

JsonWriter& JsonWriter::OmitEmpty(std::string_view key, std::string_view v) {
  if (!v.empty()) Field(key, v);
  return *this;
}

JsonWriter& JsonWriter::OmitEmpty(std::string_view key, const char* v) {
  return OmitEmpty(key, std::string_view(v));
}

JsonWriter& JsonWriter::OmitEmpty(std::string_view key, int32_t v) {
  return OmitEmpty(key, static_cast<int64_t>(v));
}

JsonWriter& JsonWriter::OmitEmpty(std::string_view key, int64_t v) {
  if (v != 0) Field(key, v);
  return *this;
}

JsonWriter& JsonWriter::OmitEmpty(std::string_view key, double v) {
  if (v != 0) Field(key, v);
  return *this;
}

JsonWriter& JsonWriter::OmitEmpty(std::string_view key, bool v) {
  if (v) Field(key, v);
  return *this;
}

namespace {

// The decimal exponent of the leading digit of a JSON number that is not all
// zeros ("0.012e5" gives 3), saturated far outside the range of a double.
int64_t LeadingExponent(std::string_view text) {
  size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  int64_t lead = 0;
  bool found = false;
  int64_t int_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++int_digits) {
    if (!found && text[i] != '0') {
      found = true;
      lead = -int_digits;  // completed below with the integer part's length
    }
  }
  if (found) lead += int_digits - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (int64_t k = 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++k) {
      if (!found && text[i] != '0') {
        found = true;
        lead = -k;
      }
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    int64_t exp = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) exp = std::min<int64_t>(exp * 10 + (text[i] - '0'), 1'000'000'000);
    lead += negative ? -exp : exp;
  }
  return lead;
}

// A JSON number with a fraction or an exponent, or an integer beyond 64 bits,
// correctly rounded (Boost.JSON 1.81's own reading is not always). Beyond the
// range of a double it is no number this service can hold; below it, zero.
std::optional<double> ReadDouble(std::string_view text) {
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && end == text.data() + text.size()) return d;
  if (ec == std::errc::result_out_of_range && LeadingExponent(text) < 0) return text.front() == '-' ? -0.0 : 0.0;
  return std::nullopt;
}

// Boost.JSON's value-building handler with numbers read by ReadDouble.
struct ValueHandler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  ValueHandler(boost::json::storage_ptr sp, unsigned char* buf, std::size_t size) : st(std::move(sp), buf, size) {}

  using ec_t = boost::json::error_code;
  using sv_t = boost::json::string_view;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t n, ec_t&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(sv_t s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(sv_t s, std::size_t, ec_t&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(sv_t s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(sv_t s, std::size_t, ec_t&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(sv_t s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, sv_t, ec_t&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, sv_t, ec_t&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, sv_t s, ec_t& ec) {
    number.append(s.data(), s.size());
    const std::optional<double> d = ReadDouble(number);
    if (!d) {
      constexpr size_t kShown = 40;
      failure = "json: number " + (number.size() > kShown ? number.substr(0, kShown) + "..." : number) +
                " is out of range";
      ec = boost::json::error::exception;
      return false;
    }
    number.clear();
    st.push_double(*d);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  boost::json::value_stack st;
  std::string number;   // the text of the number being read
  std::string failure;  // why a number was refused
};

}  // namespace

Result<boost::json::value> ParseJson(std::string_view text) {
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  boost::json::basic_parser<ValueHandler> p(boost::json::parse_options{}, boost::json::storage_ptr(), temp, sizeof temp);
  p.handler().st.reset();
  boost::json::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) return Fail(p.handler().failure.empty() ? ec.message() : p.handler().failure);
  return p.handler().st.release();
}

RawJson RawJson::String(std::string_view s) { return RawJson{JsonQuote(s)}; }
RawJson RawJson::Int(int64_t v) { return RawJson{std::to_string(v)}; }
RawJson RawJson::Bool(bool v) { return RawJson{v ? "true" : "false"}; }
RawJson RawJson::Value(const boost::json::value& v) {
  JsonWriter w;
  w.Value(v);
  return RawJson{w.Take()};
}

void NumbersAsDoubles(boost::json::value& v) {
  if (v.is_int64()) {
    v = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    v = static_cast<double>(v.get_uint64());
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) NumbersAsDoubles(e);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) NumbersAsDoubles(kv.value());
  }
}

const boost::json::value* FindKey(const boost::json::object& obj, std::string_view key) {
  if (const auto* v = obj.if_contains(key)) return v;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& kv : obj) {
    const std::string_view k = kv.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) same = lower(k[i]) == lower(key[i]);
    if (same) return &kv.value();
  }
  return nullptr;
}

Result<std::string> AsString(const boost::json::value& v) {
  if (!v.is_string()) return TypeError(v, "string");
  return std::string(v.get_string());
}

Result<int64_t> AsInt64(const boost::json::value& v) {
  // Only integer literals fill integers: 3.0 and 1e3 are refused, as the
  // platform's other services refuse them.
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return RangeError(v, "int64");
  if (v.is_double()) return RangeError(v, "int64");
  return TypeError(v, "int64");
}

Result<int32_t> AsInt32(const boost::json::value& v) {
  if (v.is_int64()) {
    const int64_t n = v.get_int64();
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
      return RangeError(v, "int32");
    }
    return static_cast<int32_t>(n);
  }
  if (v.is_uint64() || v.is_double()) return RangeError(v, "int32");
  return TypeError(v, "int32");
}

Result<double> AsDouble(const boost::json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return TypeError(v, "float64");
}

Result<bool> AsBool(const boost::json::value& v) {
  if (!v.is_bool()) return TypeError(v, "bool");
  return v.get_bool();
}

Result<std::optional<std::string>> GetString(const boost::json::object& obj, std::string_view key) {
  return Member<std::string>(obj, key, &AsString);
}

Result<std::optional<int32_t>> GetInt32(const boost::json::object& obj, std::string_view key) {
  return Member<int32_t>(obj, key, &AsInt32);
}

Result<std::optional<int64_t>> GetInt64(const boost::json::object& obj, std::string_view key) {
  return Member<int64_t>(obj, key, &AsInt64);
}

Result<std::optional<double>> GetDouble(const boost::json::object& obj, std::string_view key) {
  return Member<double>(obj, key, &AsDouble);
}

Result<std::optional<bool>> GetBool(const boost::json::object& obj, std::string_view key) {
  return Member<bool>(obj, key, &AsBool);
}

Result<const boost::json::object*> GetObject(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return static_cast<const boost::json::object*>(nullptr);
  if (!v->is_object()) {
    return Fail(TypeError(*v, "object").error().text + " (key \"" + std::string(key) + "\")");
  }
  return &v->get_object();
}

Result<const boost::json::array*> GetArray(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return static_cast<const boost::json::array*>(nullptr);
  if (!v->is_array()) {
    return Fail(TypeError(*v, "array").error().text + " (key \"" + std::string(key) + "\")");
  }
  return &v->get_array();
}

}  // namespace paysvc::utils
