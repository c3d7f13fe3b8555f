/*
 * Pins down how JSON text is written, parsed and read by key. Numbers and strings are first
 * checked alone, then through JsonWriter and ParseJson, including round trips from one to the
 * other. The lookup and getter tests parse a small document and query its object, so the parsed
 * value has to outlive the references and pointers taken from it. Failures of parsing and of the
 * getters come back as results with a text, while formatting a non-finite number throws.
 */
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace paysvc::utils {
namespace {

TEST(FormatJsonNumber, ShortestRoundTripForm) {
  struct Case {
    double v;
    const char* want;
  };
  // Two pairs of rows mark where the notation changes: 1e20 is written out in digits and 1e21 with
  // an exponent, 0.000001 in digits and 1e-7 with an exponent. Negative zero keeps its sign, and
  // 0.1 + 0.2 needs 17 digits to read back as the same double.
  const Case cases[] = {
      {59.7, "59.7"},
      {12.5, "12.5"},
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJsonNumber(c.v), c.want) << c.want;
}

// JSON has no notation for NaN or infinity, so the formatter throws instead of producing text that
// no parser would accept.
TEST(FormatJsonNumber, RefusesNonFinite) {
  EXPECT_THROW(FormatJsonNumber(std::nan("")), std::invalid_argument);
  EXPECT_THROW(FormatJsonNumber(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(JsonQuote, Escaping) {
  struct Case {
    std::string in;
    bool html;
    const char* want;
  };
  const Case cases[] = {
      {"plain", true, R"("plain")"},
      {"", true, R"("")"},
      {"a\"b\\c", true, R"("a\"b\\c")"},
      {"<a href=\"x\">&</a>", true, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"<>&", false, R"("<>&")"},
      {"\n\r\t", true, R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), true, "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"line\u2028para\u2029", false, R"("line\u2028para\u2029")"},
      {"成功", true, "\"成功\""},
      {"\U0001F600", true, "\"\U0001F600\""},
      {"a\xffz", true, R"("a\ufffdz")"},
      // A cut-off sequence gives one replacement per byte.
      {"\xe6\x88", true, R"("\ufffd\ufffd")"},
      // Overlong form and encoded surrogate are not UTF-8.
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},
      {"/", true, R"("/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in, c.html), c.want) << c.want;
}

TEST(JsonWriter, NestingAndOmission) {
  JsonWriter w;
  // An optional counts as empty when it holds nothing, not when it holds zero: "absent" is dropped
  // but "present" is written as 0. A plain zero, false or empty string is dropped. The chain also
  // puts empty containers between other elements, to check that commas land correctly around them.
  w.BeginObject()
      .Field("a", 1)
      .OmitEmpty("empty", "")
      .OmitEmpty("zero", int32_t{0})
      .OmitEmpty("zerod", 0.0)
      .OmitEmpty("no", false)
      .OmitEmpty("absent", std::optional<int32_t>{})
      .OmitEmpty("present", std::optional<int32_t>{0})
      .OmitEmpty("text", "x")
      .Key("list")
      .BeginArray()
      .Int(-1)
      .Double(59.7)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Null()
      .EndArray()
      .Key("raw")
      .Raw(R"({"k":1})")
      .Field("amp", "&")
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"a":1,"present":0,"text":"x","list":[-1,59.7,{},[],null],"raw":{"k":1},"amp":"\u0026"})");
}

// The keys are deliberately out of alphabetical order, so sorting would fail the test.
// 18446744073709551615 is the largest unsigned 64-bit value and would be damaged by a detour
// through a signed integer or a double.
TEST(JsonWriter, ValueKeepsOrderAndRules) {
  auto v = ParseJson(R"({"z":59.7,"a":[1,18446744073709551615,true,null],"s":"<"})").value();
  JsonWriter w;
  w.Value(v);
  EXPECT_EQ(w.str(), R"({"z":59.7,"a":[1,18446744073709551615,true,null],"s":"\u003c"})");
}

TEST(ParseJson, ReportsErrors) {
  EXPECT_TRUE(ParseJson("{}").has_value());
  // In turn: no input, an unclosed object, single quotes, a trailing comma, text after a complete
  // value, and a truncated literal.
  for (const char* bad : {"", "{", "{'a':1}", "[1,]", "{} x", "nul"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_FALSE(r.error().text.empty());
  }
}

// Numbers read correctly rounded, and what the writer writes reads back as
// the same double.
TEST(ParseJson, NumbersAreCorrectlyRounded) {
  struct Case {
    const char* text;
    double want;
  };
  // The hard rows sit at the edges of the format: 2.2250738585072011e-308 lies just below the
  // smallest normal double, and 4.9406564584124654e-324 is the smallest one above zero. The
  // exponent alone must not decide the range: 0.000e99999 is zero, and 0.001e311 is 1e308, which
  // fits.
  const Case cases[] = {
      {"12222222222222.223", 12222222222222.223},
      {"3.2766666666666664e+39", 3.2766666666666664e+39},
      {"59.7", 59.7},
      {"0.30000000000000004", 0.1 + 0.2},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"18446744073709551616", 18446744073709551616.0},  // beyond 64 bits
      {"-1e-7", -1e-7},
      // Below the smallest double: zero, keeping the sign.
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.000e99999", 0.0},
      {"0.001e311", 1e308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseJson(std::string("[") + c.text + "]");
    ASSERT_TRUE(v.has_value()) << v.error().text;
    const auto& n = v->as_array().at(0);
    // Asserted before get_double, which does not check the kind. It also shows that
    // 18446744073709551616, one past the unsigned range, turned into a double.
    ASSERT_TRUE(n.is_double());
    EXPECT_EQ(n.get_double(), c.want);
    // Needed besides the comparison above, since 0.0 == -0.0 holds and a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::signbit(n.get_double()), std::signbit(c.want));
  }
  // Integers keep their integer kinds.
  EXPECT_TRUE(ParseJson("9223372036854775807").value().is_int64());
  EXPECT_TRUE(ParseJson("18446744073709551615").value().is_uint64());
  // Each of these formats with a point or an exponent and so parses back as a double. A value such
  // as 12 would be written "12", come back as an integer and not suit get_double.
  for (double d : {12222222222222.223, 3.2766666666666664e+39, 5e-324, 1.7976931348623157e308, 0.1, 1e21, 123.456e-10}) {
    EXPECT_EQ(ParseJson(FormatJsonNumber(d)).value().get_double(), d) << FormatJsonNumber(d);
  }
}

// A number beyond the range of a double is no value the service can hold.
TEST(ParseJson, NumbersBeyondTheDoubleRangeDoNotDecode) {
  const std::string digits401 = "1" + std::string(400, '0');
  struct Case {
    std::string text;
    std::string error;
  };
  // The error quotes at most 40 characters of the number, the minus sign included: the long
  // positive number shows 40 digits, the negative one the sign and 39. 0.001e312 amounts to 1e309
  // and is refused, the neighbour of the 0.001e311 accepted above.
  const std::vector<Case> cases{
      {"1e400", "json: number 1e400 is out of range"},
      {"-1e400", "json: number -1e400 is out of range"},
      {"1.7976931348623159e308", "json: number 1.7976931348623159e308 is out of range"},
      {"0.001e312", "json: number 0.001e312 is out of range"},
      {digits401, "json: number " + digits401.substr(0, 40) + "... is out of range"},
      {"-" + digits401 + ".5", "json: number -" + digits401.substr(0, 39) + "... is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The same number stands alone, as a member and between array elements, and the error text
    // must not depend on the place.
    for (const std::string& doc : {c.text, R"({"amount":)" + c.text + "}", "[1," + c.text + ",2]"}) {
      auto r = ParseJson(doc);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// An exact match wins wherever it stands, so "PAYMODE" finds the second member. Without one, the
// first member equal apart from case is taken: "paymode" gives 1, not 2. A mere prefix such as
// "payMod" finds nothing and yields a null pointer.
TEST(FindKey, ExactThenCaseInsensitive) {
  auto v = ParseJson(R"({"payMode":1,"PAYMODE":2,"Name":"n","key":"k"})").value();
  const auto& o = v.as_object();
  EXPECT_EQ(FindKey(o, "payMode")->as_int64(), 1);
  EXPECT_EQ(FindKey(o, "PAYMODE")->as_int64(), 2);
  EXPECT_EQ(FindKey(o, "paymode")->as_int64(), 1);
  EXPECT_EQ(FindKey(o, "name")->as_string(), "n");
  EXPECT_EQ(FindKey(o, "Key")->as_string(), "k");
  EXPECT_EQ(FindKey(o, "payMod"), nullptr);
  EXPECT_EQ(FindKey(o, ""), nullptr);
}

// Each row: a JSON value under "v", and what each strict getter makes of it
// ("" for an error, "-" for absent).
TEST(StrictGetters, Table) {
  struct Case {
    const char* json;
    const char* str;
    const char* i32;
    const char* i64;
    const char* dbl;
    const char* boolean;
  };
  // The integer getters go by how the number was parsed, not by its value: 3.0 and 1e10 are
  // doubles and are refused although they are whole. 2147483648 is one too many for 32 bits,
  // 9223372036854775808 one too many for signed 64 bits. Null counts as absent, like a missing
  // key, and is no error.
  const Case cases[] = {
      {R"({"v":"12"})", "12", "", "", "", ""},
      {R"({"v":12})", "", "12", "12", "12", ""},
      {R"({"v":-2147483648})", "", "-2147483648", "-2147483648", "-2147483648", ""},
      {R"({"v":2147483648})", "", "", "2147483648", "2147483648", ""},
      {R"({"v":1.5})", "", "", "", "1.5", ""},
      {R"({"v":3.0})", "", "", "", "3", ""},
      {R"({"v":1e10})", "", "", "", "10000000000", ""},
      {R"({"v":9223372036854775808})", "", "", "", "9223372036854775808", ""},
      {R"({"v":true})", "", "", "", "", "true"},
      {R"({"v":null})", "-", "-", "-", "-", "-"},
      {R"({"x":1})", "-", "-", "-", "-", "-"},
      {R"({"v":[1]})", "", "", "", "", ""},
      {R"({"v":{}})", "", "", "", "", ""},
  };
  // Flattens a result that holds an optional into one string, so a single table serves five return
  // types. The failed result is tested first, because only a successful one has an optional to
  // look into.
  auto show = [](const auto& r) -> std::string {
    if (!r) return "";
    if (!r->has_value()) return "-";
    using T = std::decay_t<decltype(**r)>;
    if constexpr (std::is_same_v<T, std::string>) {
      return **r;
    } else if constexpr (std::is_same_v<T, bool>) {
      return **r ? "true" : "false";
    } else if constexpr (std::is_same_v<T, double>) {
      return FormatJsonNumber(**r);
    } else {
      return std::to_string(**r);
    }
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.json).value();
    const auto& o = v.as_object();
    EXPECT_EQ(show(GetString(o, "v")), c.str) << c.json;
    EXPECT_EQ(show(GetInt32(o, "v")), c.i32) << c.json;
    EXPECT_EQ(show(GetInt64(o, "v")), c.i64) << c.json;
    EXPECT_EQ(show(GetDouble(o, "v")), c.dbl) << c.json;
    EXPECT_EQ(show(GetBool(o, "v")), c.boolean) << c.json;
  }
}

TEST(StrictGetters, ErrorNamesTheKeyAndTheNumber) {
  auto v = ParseJson(R"({"amount":"x","n":1.5})").value();
  auto r = GetDouble(v.as_object(), "amount");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("amount"), std::string::npos) << r.error().text;
  auto n = GetInt32(v.as_object(), "n");
  ASSERT_FALSE(n.has_value());
  // The space after 1.5 makes sure the number ends there and is not printed with further digits.
  EXPECT_NE(n.error().text.find("number 1.5 "), std::string::npos) << n.error().text;
}

// Success carries a pointer, which is null for a missing key or a null value; a member of another
// kind is an error. Callers therefore have two checks to make before using it. "L" finding "l"
// shows that these getters ignore case too.
TEST(StrictGetters, ObjectAndArrayMembers) {
  auto v = ParseJson(R"({"o":{"a":1},"l":[1,2],"n":null,"s":"x"})").value();
  const auto& o = v.as_object();
  EXPECT_EQ(GetObject(o, "o").value()->size(), 1u);
  EXPECT_EQ(GetArray(o, "L").value()->size(), 2u);
  EXPECT_EQ(GetObject(o, "n").value(), nullptr);
  EXPECT_EQ(GetArray(o, "missing").value(), nullptr);
  EXPECT_FALSE(GetObject(o, "l").has_value());
  EXPECT_FALSE(GetArray(o, "s").has_value());
}

}  // namespace
}  // namespace paysvc::utils
