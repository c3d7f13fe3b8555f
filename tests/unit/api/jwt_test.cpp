#include "api/jwt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/codec.hpp"
#include "conf/app_conf.hpp"
#include "utils/json.hpp"

namespace paysvc::api {
namespace {

constexpr std::string_view kKey = "0123456789ab";
constexpr std::string_view kHs256Header = R"({"alg":"HS256","typ":"JWT"})";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Payload(int64_t exp) {
  return R"({"exp":)" + std::to_string(exp) + R"(,"id":"u1","parent":"p","phone":"138","role":"admin","state":1})";
}

// A token whose claims segment keeps its base64 padding (some issuers write it).
std::string Padded(const std::string& payload) {
  std::string claims = Base64UrlEncode(payload);
  while (claims.size() % 4 != 0) claims.push_back('=');
  std::string input = Base64UrlEncode(kHs256Header) + "." + claims;
  return input + "." + Base64UrlEncode(HmacSha256(kKey, input));
}

struct ParseCase {
  std::string name;
  std::string token;
  std::string error;  // empty: accepted
};

class ParseHs256Test : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHs256Test, AcceptsOrRefusesWithTheVerifierText) {
  const ParseCase& c = GetParam();
  auto claims = ParseHs256Token(c.token, kKey, Now());
  if (c.error.empty()) {
    ASSERT_TRUE(claims.has_value()) << claims.error().text;
    EXPECT_EQ(claims->at("id").as_string(), "u1");
  } else {
    ASSERT_FALSE(claims.has_value());
    EXPECT_EQ(claims.error().text, c.error);
  }
}

std::vector<ParseCase> ParseCases() {
  int64_t now = Now();
  std::string good = SignHs256Token(kHs256Header, Payload(now + 3600), kKey);
  std::string tampered = good;
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  std::string body_swapped = good.substr(0, good.find('.') + 1) + Base64UrlEncode(Payload(now + 7200)) +
                             good.substr(good.rfind('.'));
  return {
      {"valid", good, ""},
      {"padded_segments", Padded(Payload(now + 60)), ""},
      {"two_segments", "abc.def", "token contains an invalid number of segments"},
      {"four_segments", good + ".x", "token contains an invalid number of segments"},
      {"empty", "", "token contains an invalid number of segments"},
      {"other_key", SignHs256Token(kHs256Header, Payload(now + 3600), "another-key!"), "signature is invalid"},
      {"tampered_signature", tampered, "signature is invalid"},
      {"claims_swapped", body_swapped, "signature is invalid"},
      {"expired", SignHs256Token(kHs256Header, Payload(now - 1), kKey), "Token is expired"},
      {"expired_and_forged_reports_signature", SignHs256Token(kHs256Header, Payload(now - 1), "x"),
       "signature is invalid"},
      {"alg_none", Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + Base64UrlEncode(Payload(now + 60)) + ".",
       "invalid signing algorithm"},
      {"alg_hs512", SignHs256Token(R"({"alg":"HS512","typ":"JWT"})", Payload(now + 60), kKey),
       "invalid signing algorithm"},
      {"alg_rs256", SignHs256Token(R"({"alg":"RS256"})", Payload(now + 60), kKey), "invalid signing algorithm"},
      {"alg_unknown", SignHs256Token(R"({"alg":"XYZ"})", Payload(now + 60), kKey),
       "signing method (alg) is unavailable."},
      {"alg_missing", SignHs256Token(R"({"typ":"JWT"})", Payload(now + 60), kKey),
       "signing method (alg) is unavailable."},
      {"alg_not_text", SignHs256Token(R"({"alg":1})", Payload(now + 60), kKey), "signing method (alg) is unavailable."},
      {"header_not_base64", "!!!." + Base64UrlEncode(Payload(now + 60)) + ".sig", "illegal base64 data at input byte 0"},
      {"claims_array", SignHs256Token(kHs256Header, "[1,2]", kKey), "token claims is not a JSON object"},
      {"not_before_in_future",
       SignHs256Token(kHs256Header, R"({"id":"u1","nbf":)" + std::to_string(now + 600) + "}", kKey),
       "token is not valid yet"},
  };
}

INSTANTIATE_TEST_SUITE_P(Tokens, ParseHs256Test, ::testing::ValuesIn(ParseCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ParseHs256, ExpiryOfZeroAndTextAreLeftToTheMiddleware) {
  // The verifier treats exp 0 as absent and ignores a non-numeric exp; the
  // middleware then refuses both with its own codes.
  for (std::string payload : {R"({"id":"u1","exp":0})", R"({"id":"u1","exp":"tomorrow"})", R"({"id":"u1"})"}) {
    auto claims = ParseHs256Token(SignHs256Token(kHs256Header, payload, kKey), kKey, Now());
    EXPECT_TRUE(claims.has_value()) << payload;
  }
}

TEST(JwtCreateToken, WritesTheIdentityClaimsSortedWithExpiryAndIssueTime) {
  auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto jwt = MakeUtilsJwt(std::string(kKey), [fixed] { return fixed; }).value();
  JWTUser u{"u1", "p1", "13800000000", "admin", "all", 3};
  IssuedToken t = jwt->JwtCreateToken(u).value();
  EXPECT_EQ(t.expire, fixed + std::chrono::hours(24));

  std::string_view tok = t.token;
  std::size_t a = tok.find('.'), b = tok.rfind('.');
  EXPECT_EQ(Base64UrlDecode(tok.substr(0, a)).value(), R"({"alg":"HS256","typ":"JWT"})");
  // No "perms": tokens do not carry it.
  EXPECT_EQ(Base64UrlDecode(tok.substr(a + 1, b - a - 1)).value(),
            R"({"exp":1700086400,"id":"u1","orig_iat":1700000000,"parent":"p1","phone":"13800000000",)"
            R"("role":"admin","state":3})");
  // It verifies while valid, with the service's key only.
  EXPECT_TRUE(ParseHs256Token(t.token, kKey, 1700000000).has_value());
  EXPECT_EQ(ParseHs256Token(t.token, kKey, 1700086401).error().text, "Token is expired");
  EXPECT_EQ(ParseHs256Token(t.token, "0123456789ac", 1700000000).error().text, "signature is invalid");

  // Anything but an identity gives only the time claims.
  IssuedToken bare = jwt->JwtCreateToken(std::nullopt).value();
  std::string_view bt = bare.token;
  a = bt.find('.');
  b = bt.rfind('.');
  EXPECT_EQ(Base64UrlDecode(bt.substr(a + 1, b - a - 1)).value(), R"({"exp":1700086400,"orig_iat":1700000000})");
}

TEST(MakeUtilsJwt, RefusesAnEmptyKey) {
  auto jwt = MakeUtilsJwt("");
  ASSERT_FALSE(jwt.has_value());
  EXPECT_EQ(jwt.error().text, "secret key is required");
}

TEST(NewUitlsJwt, RefusesAConfigurationWithoutAKey) {
  conf::AppConf conf;
  auto jwt = NewUitlsJwt(conf);
  ASSERT_FALSE(jwt.has_value());
  EXPECT_EQ(jwt.error().text, "secret key is required");
}

}  // namespace
}  // namespace paysvc::api
