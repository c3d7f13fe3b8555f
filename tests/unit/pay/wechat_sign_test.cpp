// Request signing, the Authorization header and answer verification of the
// WeChat Pay client, checked against the openssl command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pay/crypto.hpp"
#include "pay/wechatpay/certificates.hpp"
#include "pay/wechatpay/sign.hpp"
#include "tests/support/stack.hpp"

namespace paysvc::pay::wechatpay {
namespace {

namespace fs = std::filesystem;
using paysvc::testing::RunCommand;

// Single quotes keep the shell from splitting or expanding a path. The path itself must not
// contain a single quote.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Binary mode keeps line ends as they are, since the signature covers each byte. The stream closes
// when the function returns, so the text is on disk before openssl opens the file.
void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

std::string ReadAll(const fs::path& p) {
  auto text = ReadFile(p.string());
  return text.value();
}

// One RSA key and a self-signed certificate made by the openssl command line.
class OpensslKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / paysvc::testing::UniqueName("wechat-sign");
    fs::create_directories(dir_);
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=platform -days 2 -keyout " +
               Quote((dir_ / "key.pem").string()) + " -out " + Quote((dir_ / "cert.pem").string()) + " 2>/dev/null");
    // Derives the public key from key.pem, so it has to run after the command that creates that
    // file.
    RunCommand("openssl pkey -in " + Quote((dir_ / "key.pem").string()) + " -pubout -out " +
               Quote((dir_ / "pub.pem").string()));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string Path(const char* name) { return (dir_ / name).string(); }

  // base64 of `openssl dgst -sha256 -sign` over the text.
  static std::string OpensslSign(std::string_view text) {
    const auto msg = dir_ / paysvc::testing::UniqueName("msg");
    WriteFile(msg, text);
    // The -A option writes the base64 on one line, so the result can be compared with the client's
    // own signature and used as a header value.
    auto sig = RunCommand("openssl dgst -sha256 -sign " + Quote(Path("key.pem")) + " " + Quote(msg.string()) +
                          " | openssl base64 -A");
    fs::remove(msg);
    return sig;
  }

  // Lets openssl judge a signature made by the client. The signature is decoded first, because the
  // -signature option expects a file of raw bytes.
  static bool OpensslVerify(std::string_view text, std::string_view signature_b64) {
    const auto msg = dir_ / paysvc::testing::UniqueName("msg");
    const auto sig = dir_ / paysvc::testing::UniqueName("sig");
    WriteFile(msg, text);
    WriteFile(sig, Base64Decode(signature_b64).value());
    const std::string cmd = "openssl dgst -sha256 -verify " + Quote(Path("pub.pem")) + " -signature " +
                            Quote(sig.string()) + " " + Quote(msg.string()) + " >/dev/null 2>&1";
    // The exit status is the answer here, 0 for a good signature and non-zero otherwise, so the
    // output is thrown away.
    const int rc = std::system(cmd.c_str());
    fs::remove(msg);
    fs::remove(sig);
    return rc == 0;
  }

  static fs::path dir_;
};
fs::path OpensslKeys::dir_;

// Each part ends with a newline, the last one too. An empty body therefore still adds its own
// newline, and the text ends in two. The query string belongs to the signed path, and an answer
// has only a timestamp, nonce and body.
TEST(WechatSignMessage, LayoutOfRequestAndAnswerTexts) {
  EXPECT_EQ(RequestSignMessage("GET", "/v3/certificates", "1554208460", "593BEC0C930BF1AFEB40B4A08C8FB242", ""),
            "GET\n/v3/certificates\n1554208460\n593BEC0C930BF1AFEB40B4A08C8FB242\n\n");
  EXPECT_EQ(RequestSignMessage("POST", "/v3/refund/domestic/refunds/r1?sub_mchid=19", "1", "N", "{\"a\":1}"),
            "POST\n/v3/refund/domestic/refunds/r1?sub_mchid=19\n1\nN\n{\"a\":1}\n");
  EXPECT_EQ(AnswerSignMessage("1554209980", "c5a04a4569ab9b72462cd16d53c46f77", "{\"x\":\"y\"}"),
            "1554209980\nc5a04a4569ab9b72462cd16d53c46f77\n{\"x\":\"y\"}\n");
  EXPECT_EQ(AnswerSignMessage("1", "n", ""), "1\nn\n\n");
}

TEST(WechatAuthorization, HeaderFormat) {
  const std::string h = AuthorizationHeader("1900009191", "593BEC0C", "c2ln", "1554208460", "1DDE55AD98ED71D6");
  // One space follows the scheme name; the five pairs are joined by commas without spaces, and
  // each value is in double quotes.
  EXPECT_EQ(h,
            "WECHATPAY2-SHA256-RSA2048 mchid=\"1900009191\",nonce_str=\"593BEC0C\",signature=\"c2ln\","
            "timestamp=\"1554208460\",serial_no=\"1DDE55AD98ED71D6\"");
}

TEST(WechatNonce, ThirtyTwoUppercaseAlphanumerics) {
  const std::string a = NewNonce();
  const std::string b = NewNonce();
  EXPECT_EQ(a.size(), 32u);
  // Two independent draws from 36^32 possible values practically never coincide, so an equal pair
  // means that the generator repeats itself.
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << a;
}

TEST(WechatEscape, TradeNumbersCannotLeaveTheirPathSegment) {
  EXPECT_EQ(EscapePathSegment("mall_64b7f0c2a1d3e4f5a6b7c8d9"), "mall_64b7f0c2a1d3e4f5a6b7c8d9");
  // The dots stay, but with each '/' written as %2F the ".." is no path segment of its own and
  // cannot climb. '?' and '#' are escaped so that they cannot start a query or a fragment.
  EXPECT_EQ(EscapePathSegment("a/../b?x=1#f"), "a%2F..%2Fb%3Fx%3D1%23f");
  // A space becomes %20 here, not the '+' that FormEscape writes for form bodies.
  EXPECT_EQ(EscapeQueryValue("1 2&3=4"), "1%202%263%3D4");
  EXPECT_EQ(EscapePathSegment("商户"), "%E5%95%86%E6%88%B7");
}

TEST(WechatRfc3339, ParsesOffsetsAndRejectsJunk) {
  using namespace std::chrono;
  // The one instant that all the accepted rows name, 02:20:30 UTC on 1 May. 10:20:30 at +08:00 is
  // eight hours ahead of it, and 21:20:30 at -05:00 on 30 April reaches it after adding five hours
  // and crossing midnight.
  const auto base = sys_days{year{2024} / 5 / 1} + hours{2} + minutes{20} + seconds{30};
  // A missing offset is refused rather than read as UTC or local time. The offset needs its colon,
  // the separator must be 'T', and a date that does not exist, 30 February, is not carried over
  // into March.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2024-05-01T10:20:30+08:00", true}, {"2024-05-01T02:20:30Z", true},
      {"2024-05-01T02:20:30.000Z", true},  {"2024-04-30T21:20:30-05:00", true},
      {"2024-05-01 10:20:30+08:00", false}, {"2024-05-01T10:20:30", false},
      {"2024-02-30T10:20:30Z", false},     {"2024-05-01T10:20:30+0800", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(time_point_cast<seconds>(*t), base) << c.text;
    }
  }
}

TEST_F(OpensslKeys, RequestSignatureEqualsOpensslAndVerifiesThere) {
  auto key = LoadPrivateKeyPem(ReadAll(Path("key.pem"))).value();
  // The body mixes Chinese text with '&' and '<', so any escaping or re-encoding before signing
  // would give a different signature.
  const std::string msg = RequestSignMessage("POST", "/v3/pay/transactions/native", "1554208460",
                                             "593BEC0C930BF1AFEB40B4A08C8FB242",
                                             R"({"appid":"wxd678efh567hg6787","description":"商品 & <b>"})");
  const std::string ours = RsaSha256SignBase64(key.get(), msg).value();
  // PKCS #1 v1.5 is deterministic: the same key and text give the same bytes.
  EXPECT_EQ(ours, OpensslSign(msg));
  EXPECT_TRUE(OpensslVerify(msg, ours));
}

// A one-certificate set around the openssl certificate, under a serial number.
std::shared_ptr<const PlatformCertificates> CertSet(const std::string& pem, const std::string& serial) {
  // The transparent comparator lets the map be searched with a string_view without building a
  // std::string.
  std::map<std::string, PlatformCertificate, std::less<>> m;
  PlatformCertificate c;
  // The serial number is the caller's label and is not read from the certificate. It has to equal
  // the map key used below.
  c.SerialNo = serial;
  c.Pem = pem;
  c.PublicKey = LoadPublicKeyPem(pem).value();
  m.emplace(serial, std::move(c));
  return std::make_shared<const PlatformCertificates>(std::move(m));
}

TEST_F(OpensslKeys, AnswerVerificationCases) {
  using namespace std::chrono;
  const auto certs = CertSet(ReadAll(Path("cert.pem")), "5157F09EFDC096DE15EBE81A47057A7232F1B8E1");
  // A fixed clock passed to the verifier, so the age limits can be tested to the second.
  const auto now = system_clock::time_point(seconds(1700000000));
  const std::string body = R"({"code_url":"weixin://wxpay/bizpayurl?pr=p4lpSuKzz"})";
  const std::string nonce = "c5a04a4569ab9b72462cd16d53c46f77";
  const std::string good = OpensslSign(AnswerSignMessage("1700000000", nonce, body));
  // Every timestamp gets a valid signature of its own, so a refusal can only come from the time
  // check. 1700000000 - 299 is 1699999701, the oldest accepted value; at 300 seconds, in either
  // direction, the answer is refused.
  const std::string at_299 = OpensslSign(AnswerSignMessage("1699999701", nonce, body));
  const std::string at_300 = OpensslSign(AnswerSignMessage("1699999700", nonce, body));
  const std::string ahead_299 = OpensslSign(AnswerSignMessage("1700000299", nonce, body));
  const std::string ahead_300 = OpensslSign(AnswerSignMessage("1700000300", nonce, body));
  // Subtracting the smallest 64-bit number from the current time overflows a signed 64-bit
  // integer. The time check must still refuse it and not wrap around to a small difference.
  const std::string int64_min = OpensslSign(AnswerSignMessage("-9223372036854775808", nonce, body));
  const std::string int64_max = OpensslSign(AnswerSignMessage("9223372036854775807", nonce, body));
  const std::string serial = "5157F09EFDC096DE15EBE81A47057A7232F1B8E1";

  // An empty signature type is accepted, a named one must match exactly. "17e8" must not be read
  // as 17, and a number beyond 64 bits is invalid rather than merely too old. The probe text is
  // recognised by its form before any base64 decoding, as otherwise it would give the error of the
  // "not base64" row.
  struct Case {
    const char* name;
    SignInfo info;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"valid", {"1700000000", nonce, good, serial, body, ""}, nullptr},
      {"signature type named", {"1700000000", nonce, good, serial, body, "WECHATPAY2-SHA256-RSA2048"}, nullptr},
      {"another signature type", {"1700000000", nonce, good, serial, body, "WECHATPAY2-SM2-WITH-SM3"},
       "unsupported Wechatpay-Signature-Type \"WECHATPAY2-SM2-WITH-SM3\""},
      {"signature type in lower case", {"1700000000", nonce, good, serial, body, "wechatpay2-sha256-rsa2048"},
       "unsupported Wechatpay-Signature-Type \"wechatpay2-sha256-rsa2048\""},
      {"299 s old", {"1699999701", nonce, at_299, serial, body, ""}, nullptr},
      {"299 s ahead", {"1700000299", nonce, ahead_299, serial, body, ""}, nullptr},
      {"five minutes old", {"1699999700", nonce, at_300, serial, body, ""},
       "Wechatpay-Timestamp 1699999700 is more than 5 minutes from now"},
      {"five minutes ahead", {"1700000300", nonce, ahead_300, serial, body, ""},
       "Wechatpay-Timestamp 1700000300 is more than 5 minutes from now"},
      {"the smallest 64-bit number", {"-9223372036854775808", nonce, int64_min, serial, body, ""},
       "Wechatpay-Timestamp -9223372036854775808 is more than 5 minutes from now"},
      {"the largest 64-bit number", {"9223372036854775807", nonce, int64_max, serial, body, ""},
       "Wechatpay-Timestamp 9223372036854775807 is more than 5 minutes from now"},
      {"beyond 64 bits", {"-9223372036854775809", nonce, good, serial, body, ""},
       "invalid Wechatpay-Timestamp \"-9223372036854775809\""},
      {"body changed", {"1700000000", nonce, good, serial, body + " ", ""},
       "signature does not match (serial number 5157F09EFDC096DE15EBE81A47057A7232F1B8E1)"},
      {"nonce changed", {"1700000000", "x", good, serial, body, ""},
       "signature does not match (serial number 5157F09EFDC096DE15EBE81A47057A7232F1B8E1)"},
      {"signature test probe", {"1700000000", nonce, "WECHATPAY/SIGNTEST/abcdef", serial, body, ""},
       "Wechatpay-Signature is a signature test probe"},
      {"not base64", {"1700000000", nonce, "not*base64", serial, body, ""},
       "Wechatpay-Signature is not base64: illegal base64 data at input byte 3"},
      {"unknown serial", {"1700000000", nonce, good, "ABC", body, ""}, "no platform certificate with serial number ABC"},
      {"timestamp not a number", {"17e8", nonce, good, serial, body, ""}, "invalid Wechatpay-Timestamp \"17e8\""},
      {"headers missing", {"", "", "", "", body, ""},
       "missing Wechatpay-Timestamp, Wechatpay-Nonce, Wechatpay-Signature or Wechatpay-Serial header"},
  };
  for (const auto& c : cases) {
    auto r = VerifySignInfo(*certs, c.info, now);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace paysvc::pay::wechatpay
