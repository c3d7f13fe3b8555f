// The service's one JSON writer and the reading helpers over Boost.JSON.
//
// Writing follows the wire conventions of the platform's other services:
// fields in declaration order (the caller writes them in order), absent
// optional values and empty texts left out (the Omit* helpers), numbers in
// shortest round-trip form (59.7, 12.5, 0; exponent form only below 1e-6 or
// from 1e21 on), and with html_escape on, '<', '>' and '&' inside strings as
// \u003c, \u003e, \u0026 (U+2028/U+2029 are always escaped). Invalid UTF-8 is
// written as U+FFFD.
//
// Reading matches a key exactly first, then without regard to ASCII letter
// case; unknown keys are ignored by the callers. Typed getters are strict: a
// text where a number is expected, a fraction or an out-of-range value for an
// integer is an error; an absent key or null gives std::nullopt.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace paysvc::utils {

class JsonWriter {
 public:
  explicit JsonWriter(bool html_escape = true) : html_escape_(html_escape) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A value that is already JSON text, written as it stands.
  JsonWriter& Raw(std::string_view json);
  // A parsed value, written with this writer's rules.
  JsonWriter& Value(const boost::json::value& v);

  // Key and value together.
  JsonWriter& Field(std::string_view key, std::string_view v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, const char* v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, const std::string& v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, int32_t v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, int64_t v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, double v) { return Key(key).Double(v); }
  JsonWriter& Field(std::string_view key, bool v) { return Key(key).Bool(v); }

  // Omission rules: empty texts, zero numbers, false and absent optionals are left out.
  JsonWriter& OmitEmpty(std::string_view key, std::string_view v);
  // Without these a literal would pick the bool overload and an int32_t would be ambiguous.
  JsonWriter& OmitEmpty(std::string_view key, const char* v);
  JsonWriter& OmitEmpty(std::string_view key, int32_t v);
  JsonWriter& OmitEmpty(std::string_view key, int64_t v);
  JsonWriter& OmitEmpty(std::string_view key, double v);
  JsonWriter& OmitEmpty(std::string_view key, bool v);
  template <class T>
  JsonWriter& OmitEmpty(std::string_view key, const std::optional<T>& v) {
    if (v.has_value()) Field(key, *v);
    return *this;
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();

  std::string out_;
  bool html_escape_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

// A value already encoded as JSON (with JsonWriter), placed into a larger
// text as it stands: a payload of any shape, a result inside an envelope.
struct RawJson {
  std::string text;

  static RawJson String(std::string_view s);
  static RawJson Int(int64_t v);
  static RawJson Bool(bool v);
  static RawJson Value(const boost::json::value& v);
  static RawJson Of(JsonWriter&& w) { return RawJson{w.Take()}; }
};

// A JSON string literal with the quotes.
std::string JsonQuote(std::string_view s, bool html_escape = true);
void AppendJsonQuoted(std::string& out, std::string_view s, bool html_escape = true);

// Shortest round-trip decimal form of a finite number (as Go's encoding/json
// writes float64): 59.7, 12.5, 0, 1e-7, 1e+21. Throws on NaN or infinity.
std::string FormatJsonNumber(double v);

// Parses a whole JSON text; the error text is Boost.JSON's message.
Result<boost::json::value> ParseJson(std::string_view text);

// Every integer inside v becomes a 64-bit float, as the platform's other
// services decode an untyped value.
void NumbersAsDoubles(boost::json::value& v);

// Exact key first, then ASCII case-insensitive; nullptr when absent.
const boost::json::value* FindKey(const boost::json::object& obj, std::string_view key);

// Strict typed reads of obj[key]; nullopt when absent or null.
Result<std::optional<std::string>> GetString(const boost::json::object& obj, std::string_view key);
Result<std::optional<int32_t>> GetInt32(const boost::json::object& obj, std::string_view key);
Result<std::optional<int64_t>> GetInt64(const boost::json::object& obj, std::string_view key);
Result<std::optional<double>> GetDouble(const boost::json::object& obj, std::string_view key);
Result<std::optional<bool>> GetBool(const boost::json::object& obj, std::string_view key);
// An object or array member; error when present with another type.
Result<const boost::json::object*> GetObject(const boost::json::object& obj, std::string_view key);
Result<const boost::json::array*> GetArray(const boost::json::object& obj, std::string_view key);

// The same conversions on a bare value (array elements).
Result<std::string> AsString(const boost::json::value& v);
Result<int32_t> AsInt32(const boost::json::value& v);
Result<int64_t> AsInt64(const boost::json::value& v);
Result<double> AsDouble(const boost::json::value& v);
Result<bool> AsBool(const boost::json::value& v);

}  // namespace paysvc::utils
