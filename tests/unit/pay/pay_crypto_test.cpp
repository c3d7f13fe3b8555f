// The shared crypto helpers and the form encoding, against fixed vectors.
#include <gtest/gtest.h>

#include "pay/crypto.hpp"
#include "pay/http_client.hpp"
#include "tools/gateways/test_pki.hpp"

namespace paysvc::pay {
namespace {

TEST(PayCrypto, Base64RoundTripsAndRefusesBadInput) {
  // The explicit length of 3 keeps the zero byte, at which a plain literal would end. Its bits
  // also reach '/', the last character of the alphabet.
  struct Case {
    std::string raw, b64;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.b64);
    EXPECT_EQ(Base64Decode(c.b64).value(), c.raw);
  }
  // The offset names the offending byte, except when the last group of four is incomplete; then it
  // is where that group starts. "Zm9" therefore reports 0, and the first text, 22 legal
  // characters, reports 20, after five full groups. Text after padding is reported where it
  // begins, at byte 4 of "Zg==Zg==".
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"WECHATPAY/SIGNTEST/abc", "illegal base64 data at input byte 20"},
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
  };
  for (const auto& b : bad) {
    auto r = Base64Decode(b.text);
    // Must stop the test here, because the next line reads the error, which a successful result
    // does not have.
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text, b.error) << b.text;
  }
}

TEST(PayCrypto, DigestsMatchKnownVectors) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HexLower(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PayCrypto, AesGcmMatchesAKnownVectorAndRejectsTampering) {
  // NIST GCM test case 14 (AES-256, 96-bit IV, empty AAD), tag appended.
  std::string key(32, '\0');
  std::string iv(12, '\0');
  std::string pt(16, '\0');
  // The result is raw bytes: 16 of ciphertext and then the 16-byte tag, hence the 64 hex digits
  // below.
  auto ct = Aes256GcmEncrypt(key, iv, "", pt).value();
  EXPECT_EQ(HexLower(ct), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(Aes256GcmDecrypt(key, iv, "", ct).value(), pt);

  std::string k2 = "0123456789abcdef0123456789abcdef";
  auto sealed = Aes256GcmEncrypt(k2, "nonce1234567", "certificate", "{\"a\":1}").value();
  EXPECT_EQ(Aes256GcmDecrypt(k2, "nonce1234567", "certificate", sealed).value(), "{\"a\":1}");
  // Associated data is authenticated but not stored in the output, so the reader has to supply the
  // same text again.
  EXPECT_FALSE(Aes256GcmDecrypt(k2, "nonce1234567", "transaction", sealed));
  // Flips one ciphertext bit. The right associated data is back in the next call, so the flip
  // alone causes the failure.
  sealed[0] ^= 1;
  EXPECT_EQ(Aes256GcmDecrypt(k2, "nonce1234567", "certificate", sealed).error().text, "cipher: message authentication failed");
  EXPECT_FALSE(Aes256GcmDecrypt("short", "n", "", sealed));
}

TEST(PayCrypto, LoadsKeysAndCertificatesInTheirPemForms) {
  const auto& pki = testing::TestPki::Shared();
  EXPECT_TRUE(LoadPrivateKeyPem(pki.merchant_key.private_pem));
  EXPECT_TRUE(LoadPrivateKeyPem(testing::ToPkcs1(pki.merchant_key.private_pem)));
  EXPECT_FALSE(LoadPrivateKeyPem(pki.merchant_key.public_pem));
  // A well-formed private key, refused because it is not RSA.
  EXPECT_FALSE(LoadPrivateKeyPem(testing::NewEcKey().private_pem));
  EXPECT_TRUE(LoadPublicKeyPem(pki.platform_cert));
  EXPECT_TRUE(LoadPublicKeyPem(pki.platform_key.public_pem));
  EXPECT_FALSE(LoadPublicKeyPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(LoadCertificatesPem(pki.alipay_root_bundle).value().size(), 3u);
  EXPECT_FALSE(LoadCertificatesPem(""));
  EXPECT_FALSE(ReadFile("/nonexistent/file.pem"));
}

TEST(PayForm, EscapesLikeHtmlFormsAndParsesBack) {
  struct Case {
    std::string raw, escaped;
  } cases[] = {{"a b", "a+b"}, {"x=1&y", "x%3D1%26y"}, {"中", "%E4%B8%AD"}, {"-_.~", "-_.~"}, {"{\"k\":\"v\"}", "%7B%22k%22%3A%22v%22%7D"},
               {std::string("\0+%/\x7f\xff", 6), "%00%2B%25%2F%7F%FF"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormEscape(c.raw), c.escaped);
    EXPECT_EQ(FormUnescape(c.escaped).value(), c.raw);
  }
  EXPECT_FALSE(FormUnescape("%zz"));
  EXPECT_FALSE(FormUnescape("%4"));
  auto form = ParseForm("a=1&b=x+y&c=&d&&a=2").value();
  // The empty piece between the two '&' is skipped, a bare "d" counts as a name with an empty
  // value, and the repeated "a" stays as a second entry in its own place.
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"b", "x y"}));
  EXPECT_EQ(form[2].second, "");
  EXPECT_EQ(form[3].first, "d");
  EXPECT_EQ(form[4].second, "2");
}

}  // namespace
}  // namespace paysvc::pay
