// AEAD_AES_256_GCM of WeChat Pay (fixed vectors), the platform certificate
// answer and the creation checks of the client.
#include <gtest/gtest.h>

#include <filesystem>

#include "pay/crypto.hpp"
#include "pay/wechatpay/aead.hpp"
#include "pay/wechatpay/certificates.hpp"
#include "pay/wechatpay/client.hpp"
#include "pay/wechatpay/notify.hpp"
#include "tests/support/stack.hpp"
#include "utils/json.hpp"

namespace paysvc::pay::wechatpay {
namespace {

namespace fs = std::filesystem;

// Reads two digits at a time, so "ca" becomes the single byte 202. An odd last digit is dropped,
// and std::stoi throws on a pair that does not start with a number, so this suits only the
// literals below.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Test case 16 of McGrew and Viega, "The Galois/Counter Mode of Operation":
// a binary key, a 96-bit IV and associated data.
TEST(WechatAead, GcmPaperVector) {
  const std::string key = Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string iv = Unhex("cafebabefacedbaddecaf888");
  const std::string aad = Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string pt = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  // 60 bytes of ciphertext followed by the 16-byte tag, 76 in all. The plaintext is not a multiple
  // of the 16-byte block, so the vector also covers a partial last block.
  const std::string ct_tag = Unhex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
      "0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b");
  // This pair of functions carries the ciphertext as base64, unlike Aes256GcmEncrypt, which
  // returns raw bytes. The paper's bytes are therefore encoded before they are compared.
  EXPECT_EQ(EncryptAes256Gcm(key, iv, aad, pt).value(), Base64Encode(ct_tag));
  EXPECT_EQ(DecryptAes256Gcm(key, iv, aad, Base64Encode(ct_tag)).value(), pt);
}

// A resource as WeChat Pay sends it: text key, 12-character nonce, text
// associated data. Derived once with Python's cryptography package (AESGCM).
constexpr std::string_view kKey = "0123456789abcdefghijklmnopqrstuv";
// Used as 12 bytes of text. It looks like hex, but decoding it would leave 6 bytes, and the length
// check would refuse it.
constexpr std::string_view kNonce = "61f9c719728a";
constexpr std::string_view kAad = "transaction";
constexpr std::string_view kPlain = R"({"out_trade_no":"mall_64b7f0c2a1d3e4f5a6b7c8d9","trade_state":"SUCCESS"})";
// The 72 bytes of kPlain and the 16-byte tag make 88 bytes, which base64 writes as 120 characters
// with two '=' at the end. A change to the key, nonce, associated data or plaintext above needs a
// new value here.
constexpr std::string_view kCipher =
    "PJoyWo++sKlLdclct6UqH6D+J91m2JB8YPxr3N0sovxsZJegBqpnzKcOWJyCNGiVQAhkIzlWqPgFhTNOm28hYv/qtPwF8VTGp0eWCXmx0z75JQHx"
    "cWemTQ==";

// One text serves for a wrong key, nonce, associated data or ciphertext, because a GCM tag
// mismatch does not tell which of them differs.
constexpr const char* kAuthFailed = "cipher: message authentication failed";

TEST(WechatAead, ResourceVectorAndItsFailures) {
  EXPECT_EQ(DecryptAes256Gcm(kKey, kNonce, kAad, kCipher).value(), kPlain);
  EXPECT_EQ(EncryptAes256Gcm(kKey, kNonce, kAad, kPlain).value(), kCipher);

  std::string tampered(kCipher);
  // Swaps in a different letter that is still in the base64 alphabet, so decoding succeeds and the
  // tag check has to find the change.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  // Differs from kKey in the last character only and is still 32 bytes long, so it passes the
  // length check and fails on the tag.
  const std::string other_key = "0123456789abcdefghijklmnopqrstuw";
  // Each row spoils one input and leaves the others as in the working vector, so the error can
  // come from that input alone. "AAAA" is valid base64 but decodes to 3 bytes, fewer than the 16
  // of the tag, and has to be caught before the tag is split off.
  struct Case {
    const char* name;
    std::string key, nonce, aad, cipher;
    const char* error_prefix;
  } cases[] = {
      {"other key", other_key, std::string(kNonce), std::string(kAad), std::string(kCipher), kAuthFailed},
      {"other nonce", std::string(kKey), "61f9c719728b", std::string(kAad), std::string(kCipher), kAuthFailed},
      {"other associated data", std::string(kKey), std::string(kNonce), "certificate", std::string(kCipher),
       kAuthFailed},
      {"tampered ciphertext", std::string(kKey), std::string(kNonce), std::string(kAad), tampered, kAuthFailed},
      {"short key", "short", std::string(kNonce), std::string(kAad), std::string(kCipher),
       "aes-256-gcm: the api v3 key must be 32 bytes"},
      {"not base64", std::string(kKey), std::string(kNonce), std::string(kAad), "%%%%",
       "aes-256-gcm: ciphertext is not base64"},
      {"shorter than the tag", std::string(kKey), std::string(kNonce), std::string(kAad), "AAAA",
       "aes-256-gcm: ciphertext shorter than its tag"},
      // GCM takes other nonce lengths too; API v3 sends exactly 12 bytes.
      {"nonce of 11 bytes", std::string(kKey), std::string(kNonce.substr(0, 11)), std::string(kAad),
       std::string(kCipher), "aes-256-gcm: the nonce must be 12 bytes"},
      {"nonce of 13 bytes", std::string(kKey), std::string(kNonce) + "0", std::string(kAad), std::string(kCipher),
       "aes-256-gcm: the nonce must be 12 bytes"},
      {"empty nonce", std::string(kKey), "", std::string(kAad), std::string(kCipher),
       "aes-256-gcm: the nonce must be 12 bytes"},
  };
  for (const auto& c : cases) {
    auto r = DecryptAes256Gcm(c.key, c.nonce, c.aad, c.cipher);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.error_prefix)) << c.name << ": " << r.error().text;
    // An error text may end up in a log, so it must not quote the key. The key of a new row must
    // not be a word of its expected message, or this line fails for the wrong reason.
    EXPECT_EQ(r.error().text.find(c.key), std::string::npos) << "the key shows in " << r.error().text;
  }
}

// Two self-signed certificates, made once for the whole suite because generating RSA keys is slow.
// The tests share the directory and only read from it, so they can run in any order. It needs the
// openssl program.
class WechatCertificates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / paysvc::testing::UniqueName("wechat-certs");
    fs::create_directories(dir_);
    // The name serves as both the subject and the file name: "old" gives old.key and old.pem. The
    // private key is kept because the client creation test loads it.
    for (const char* name : {"old", "new"}) {
      const std::string base = (dir_ / name).string();
      paysvc::testing::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=" + std::string(name) +
                                  " -days 2 -keyout '" + base + ".key' -out '" + base + ".pem' 2>/dev/null");
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static std::string Pem(const char* name) { return ReadFile((dir_ / (std::string(name) + ".pem")).string()).value(); }

  // One entry of a /v3/certificates answer.
  static void Entry(utils::JsonWriter& w, const std::string& serial, const std::string& effective,
                    const std::string& pem, std::string_view key, std::string_view nonce = "a1b2c3d4e5f6",
                    std::string_view expire = "2030-01-01T00:00:00+08:00",
                    std::string_view algorithm = "AEAD_AES_256_GCM") {
    // Writes one complete object, so the caller must have an array open. The defaults are all
    // valid; a test overrides just the argument it wants to spoil.
    w.BeginObject();
    w.Field("serial_no", serial).Field("effective_time", effective).Field("expire_time", expire);
    w.Key("encrypt_certificate").BeginObject();
    // The associated data named here must equal the one passed to the sealing call below. If the
    // two differed, every entry would fail authentication and hide the check under test.
    w.Field("algorithm", algorithm).Field("nonce", nonce).Field("associated_data", "certificate");
    // Sealed with OpenSSL directly, so that the nonce check under test cannot refuse the test's own input.
    w.Field("ciphertext", Base64Encode(Aes256GcmEncrypt(key, nonce, "certificate", pem).value()));
    // Closes encrypt_certificate first and then the entry itself.
    w.EndObject().EndObject();
  }

  static fs::path dir_;
};
fs::path WechatCertificates::dir_;

// Both certificates stay in the set and can be found by serial number; only Newest chooses between
// them. The later one, effective 2024-06-01, comes first in the answer, so code that simply took
// the last entry would return "OLD" and fail.
TEST_F(WechatCertificates, DecryptsEveryEntryAndKeepsTheNewest) {
  utils::JsonWriter w;
  w.BeginObject().Key("data").BeginArray();
  Entry(w, "NEW", "2024-06-01T00:00:00+08:00", Pem("new"), kKey);
  Entry(w, "OLD", "2024-01-01T00:00:00+08:00", Pem("old"), kKey);
  w.EndArray().EndObject();
  auto set = DecodeCertificatesAnswer(w.str(), kKey);
  ASSERT_TRUE(set.has_value()) << set.error().text;
  EXPECT_EQ((*set)->size(), 2u);
  EXPECT_EQ((*set)->Newest().SerialNo, "NEW");
  // Stops the test on a null pointer, which the next line would dereference.
  ASSERT_NE((*set)->Find("OLD"), nullptr);
  EXPECT_EQ((*set)->Find("OLD")->Pem, Pem("old"));
  EXPECT_EQ((*set)->Find("MISSING"), nullptr);
}

TEST_F(WechatCertificates, RefusesBrokenAnswers) {
  // Builds an answer with a single entry, sealed under the given key. The answers are always
  // opened with kKey, so passing another key here stands for a merchant who configured the wrong
  // one.
  auto one = [&](std::string_view key, const std::string& effective = "2024-06-01T00:00:00+08:00",
                 std::string_view expire = "2030-01-01T00:00:00+08:00", std::string_view nonce = "a1b2c3d4e5f6",
                 std::string_view algorithm = "AEAD_AES_256_GCM") {
    utils::JsonWriter w;
    w.BeginObject().Key("data").BeginArray();
    Entry(w, "NEW", effective, Pem("new"), key, nonce, expire, algorithm);
    w.EndArray().EndObject();
    return w.Take();
  };
  // Errors about an entry begin with "platform certificate: ", those about the answer as a whole
  // with "certificates answer". Signed 64-bit nanoseconds around 1970 run from 1677-09-21 00:12:43
  // to 2262-04-11 23:47:16 UTC, so the two edge rows lie less than 13 minutes outside. The last
  // row also has a one-byte nonce and no expire_time, yet reports the ciphertext: that missing
  // field is noticed before the nonce length is checked.
  struct Case {
    const char* name;
    std::string body;
    const char* error_prefix;
  } cases[] = {
      {"other api v3 key", one("0123456789abcdefghijklmnopqrstuw"), "platform certificate: cipher: message authentication failed"},
      {"bad effective time", one(kKey, "yesterday"), "platform certificate: invalid RFC 3339 time"},
      // The clock holds about 1678 to 2262; beyond, a time would wrap and could pass for the newest.
      {"effective before the clock's range", one(kKey, "1677-09-21T00:00:00Z"),
       "platform certificate: RFC 3339 time \"1677-09-21T00:00:00Z\" is out of range"},
      {"effective after the clock's range", one(kKey, "2262-04-12T00:00:00Z"),
       "platform certificate: RFC 3339 time \"2262-04-12T00:00:00Z\" is out of range"},
      {"effective in year 9999", one(kKey, "9999-12-31T23:59:59+08:00"), "platform certificate: RFC 3339 time"},
      {"effective in year 0", one(kKey, "0000-01-01T00:00:00Z"), "platform certificate: RFC 3339 time"},
      {"expire after the clock's range", one(kKey, "2024-06-01T00:00:00+08:00", "3000-01-01T00:00:00+08:00"),
       "platform certificate: RFC 3339 time \"3000-01-01T00:00:00+08:00\" is out of range"},
      {"bad expire time", one(kKey, "2024-06-01T00:00:00+08:00", "never"),
       "platform certificate: invalid RFC 3339 time \"never\""},
      {"nonce of 16 bytes", one(kKey, "2024-06-01T00:00:00+08:00", "2030-01-01T00:00:00+08:00", "a1b2c3d4e5f60718"),
       "platform certificate: aes-256-gcm: the nonce must be 12 bytes"},
      {"empty algorithm", one(kKey, "2024-06-01T00:00:00+08:00", "2030-01-01T00:00:00+08:00", "a1b2c3d4e5f6", ""),
       "platform certificate: missing \"algorithm\""},
      {"other algorithm",
       one(kKey, "2024-06-01T00:00:00+08:00", "2030-01-01T00:00:00+08:00", "a1b2c3d4e5f6", "AEAD_SM4_GCM"),
       "platform certificate: unsupported algorithm AEAD_SM4_GCM"},
      {"no data", R"({"data":[]})", "certificates answer holds no certificate"},
      {"not an object", R"([1])", "certificates answer is not a JSON object"},
      {"entry without ciphertext",
       R"({"data":[{"serial_no":"S","effective_time":"2024-06-01T00:00:00Z","encrypt_certificate":{"algorithm":"AEAD_AES_256_GCM","nonce":"n"}}]})",
       "platform certificate: missing \"ciphertext\""},
  };
  for (const auto& c : cases) {
    auto r = DecodeCertificatesAnswer(c.body, kKey);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.error_prefix)) << c.name << ": " << r.error().text;
  }
}

TEST_F(WechatCertificates, ClientCreationChecksItsSettings) {
  const std::string key = ReadFile((dir_ / "old.key").string()).value();
  // Starts from settings that work and applies one change, so each refusal below can be traced to
  // that change. It returns a fresh copy each time, and no row affects the next.
  auto config = [&](auto change) {
    ClientConfig c;
    c.MchId = "1900009191";
    c.SerialNo = "SERIAL";
    c.ApiV3Key = std::string(kKey);
    c.PrivateKey = key;
    change(c);
    return c;
  };
  EXPECT_TRUE(Client::New(config([](ClientConfig&) {})).has_value());
  // With BaseUrl left unset the client takes the default address.
  EXPECT_EQ(Client::New(config([](ClientConfig&) {})).value()->BaseUrl(), kDefaultBaseUrl);
  // The trailing slash is dropped, so that a path starting with '/' can be appended without
  // doubling it.
  EXPECT_EQ(Client::New(config([](ClientConfig& c) { c.BaseUrl = "http://127.0.0.1:9/"; })).value()->BaseUrl(),
            "http://127.0.0.1:9");

  // An empty setting is reported as missing, before its length or format is looked at. In the last
  // row the expected prefix ends after the colon, because the rest comes from the key loader.
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> change;
    const char* error_prefix;
  } cases[] = {
      {"no merchant id", [](ClientConfig& c) { c.MchId.clear(); }, "missing wechat init parameter"},
      {"no serial number", [](ClientConfig& c) { c.SerialNo.clear(); }, "missing wechat init parameter"},
      {"no api v3 key", [](ClientConfig& c) { c.ApiV3Key.clear(); }, "missing wechat init parameter"},
      {"no key (unreadable key file)", [](ClientConfig& c) { c.PrivateKey.clear(); }, "missing wechat init parameter"},
      {"api v3 key not 32 bytes", [](ClientConfig& c) { c.ApiV3Key = "0123456789"; },
       "the wechat api v3 key must be 32 bytes"},
      {"key not PEM", [](ClientConfig& c) { c.PrivateKey = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"; },
       "wechat merchant private key: "},
  };
  for (const auto& c : cases) {
    // Creation fails here without any request being made, so wrong settings show up when the
    // client is built.
    auto r = Client::New(config(c.change));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.error_prefix)) << c.name << ": " << r.error().text;
    EXPECT_EQ(r.error().text.find(kKey), std::string::npos) << c.name;
  }
}

// The comparison is on the written text, so the order of the keys counts too. An id that is absent
// goes to the end; an empty one is filled in where it stands, giving {"mchid":"999","a":1}.
TEST(WechatBody, MerchantIdFilledInOnlyWhenAbsent) {
  const auto write = [](const BodyMap& b) {
    utils::JsonWriter w(false);
    w.Value(boost::json::value(b));
    return w.Take();
  };
  BodyMap given{{"appid", "wx1"}, {"mchid", "111"}};
  EXPECT_EQ(write(WithMerchantId(given, "mchid", "999")), R"({"appid":"wx1","mchid":"111"})");
  EXPECT_EQ(write(WithMerchantId(BodyMap{{"appid", "wx1"}}, "mchid", "999")), R"({"appid":"wx1","mchid":"999"})");
  EXPECT_EQ(write(WithMerchantId(BodyMap{{"mchid", ""}, {"a", 1}}, "mchid", "999")), R"({"mchid":"999","a":1})");
  // Only the key that was asked for is examined. A sub_mchid in the body does not stop sp_mchid
  // from being added.
  EXPECT_EQ(write(WithMerchantId(BodyMap{{"sub_mchid", "2"}}, "sp_mchid", "999")),
            R"({"sub_mchid":"2","sp_mchid":"999"})");
}

TEST(WechatNotify, ResourceAlgorithmAndNonceAreExact) {
  struct Case {
    const char* name;
    std::string algorithm, nonce;
    const char* error;  // nullptr: decrypts
  } cases[] = {
      {"as sent", "AEAD_AES_256_GCM", std::string(kNonce), nullptr},
      {"no algorithm", "", std::string(kNonce), "unsupported resource algorithm \"\""},
      {"lower case", "aead_aes_256_gcm", std::string(kNonce), "unsupported resource algorithm \"aead_aes_256_gcm\""},
      {"nonce of 16 bytes", "AEAD_AES_256_GCM", std::string(kNonce) + "abcd", "aes-256-gcm: the nonce must be 12 bytes"},
  };
  for (const auto& c : cases) {
    // Filled by position: ciphertext, then associated data, then nonce. DecryptAes256Gcm takes the
    // nonce before the associated data, so copying the order from there would swap the two.
    NotifyResource r{"transaction", c.algorithm, std::string(kCipher), std::string(kAad), c.nonce};
    auto plain = DecryptNotifyResource(kKey, r);
    // The algorithm is compared exactly, with case, and an empty one is refused rather than taken
    // as the default. The nonce error arrives without any prefix, as the decryption reports it.
    if (c.error == nullptr) {
      EXPECT_EQ(plain.value(), kPlain) << c.name;
    } else {
      ASSERT_FALSE(plain) << c.name;
      EXPECT_EQ(plain.error().text, c.error) << c.name;
    }
  }
}

TEST(WechatNotify, BodiesThatAreNotNotifications) {
  // A notification may lack a resource, and unknown members such as "extra" are ignored. A member
  // that is present with the wrong type, a text resource or a numeric id, makes the whole body
  // invalid.
  struct Case {
    const char* body;
    bool ok;
    bool has_resource;
  } cases[] = {
      {R"({"id":"EV-1","event_type":"REFUND.SUCCESS","resource":{"nonce":"n","ciphertext":"c"}})", true, true},
      {R"({"id":"EV-1","extra":{"a":1}})", true, false},
      {"not json", false, false},
      {R"({"resource":"text"})", false, false},
      {R"({"id":5})", false, false},
  };
  for (const auto& c : cases) {
    auto n = ParseNotifyRequest(c.body, "1", "n", "s", "S");
    ASSERT_EQ(n.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(n->Resource.has_value(), c.has_resource) << c.body;
      // The signature covers the body as received, so the exact text must be kept. Writing the
      // parsed JSON out again could change spaces or key order and break verification.
      EXPECT_EQ(n->Sign.SignBody, c.body);
    }
  }
}

}  // namespace
}  // namespace paysvc::pay::wechatpay
