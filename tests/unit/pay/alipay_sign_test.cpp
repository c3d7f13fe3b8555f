// Alipay signing rules, certificate serial numbers and answer reading,
// checked against the openssl command line and fixed vectors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>

#include "pay/alipay/errors.hpp"
#include "pay/alipay/response.hpp"
#include "pay/alipay/sign.hpp"
#include "pay/crypto.hpp"
#include "pay/http_client.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/test_pki.hpp"

namespace paysvc::pay::alipay {
namespace {

using testing::RunCommand;
using testing::TestPki;

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / testing::UniqueName("alipay-sign")) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    auto p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(AlipaySign, ContentTakesNonEmptyParametersExceptSignSortedAndUnescaped) {
  struct Case {
    std::map<std::string, std::string> params;
    std::string want;
  } cases[] = {
      {{{"b", "2"}, {"a", "1"}, {"c", "3"}}, "a=1&b=2&c=3"},
      {{{"sign", "xyz"}, {"sign_type", "RSA2"}, {"app_id", "1"}}, "app_id=1&sign_type=RSA2"},
      {{{"notify_url", ""}, {"app_id", "1"}, {"return_url", ""}}, "app_id=1"},
      {{{"biz_content", R"({"subject":"a&b=c 中"})"}, {"timestamp", "2024-01-02 00:30:05"}},
       R"(biz_content={"subject":"a&b=c 中"}&timestamp=2024-01-02 00:30:05)"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SignContent(c.params), c.want);
}

TEST(AlipaySign, TimestampIsShanghaiTime) {
  using namespace std::chrono;
  struct Case {
    sys_seconds t;
    const char* want;
  } cases[] = {
      {sys_days{2024y / 1 / 1} + 16h + 30min + 5s, "2024-01-02 00:30:05"},
      {sys_days{2024y / 6 / 30} + 3h, "2024-06-30 11:00:00"},
      {sys_days{2023y / 12 / 31} + 15h + 59min + 59s, "2023-12-31 23:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShanghaiTimestamp(c.t), c.want);
}

TEST(AlipaySign, BizContentIsSortedJsonWithShortestNumbers) {
  BodyMap bm;
  bm.Set("subject", "a<b>&c").Set("total_amount", 19.99).Set("scene", "bar_code").Set("out_trade_no", "mall_1");
  bm.Set("timeout_express", "10m").Set("count", int64_t{3});
  EXPECT_EQ(bm.ToJson(),
            R"({"count":3,"out_trade_no":"mall_1","scene":"bar_code","subject":"a\u003cb\u003e\u0026c",)"
            R"("timeout_express":"10m","total_amount":19.99})");
  EXPECT_EQ(bm.GoString(), "map[count:3 out_trade_no:mall_1 scene:bar_code subject:a<b>&c timeout_express:10m total_amount:19.99]");
  EXPECT_EQ(BodyMap().Set("total_amount", 20.0).ToJson(), R"({"total_amount":20})");
  EXPECT_EQ(BodyMap().Set("total_amount", 0.3).GetString("total_amount"), "0.3");
}

TEST(AlipaySign, MissingParametersAreNamedInOrder) {
  BodyMap bm;
  bm.Set("subject", "").Set("total_amount", 1.5);
  auto err = bm.CheckEmptyError({"out_trade_no", "total_amount", "subject"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text, "[missing required parameter], out_trade_no, subject");
  EXPECT_EQ(err.error().code, kErrMissingParam);
  EXPECT_TRUE(bm.CheckEmptyError({"total_amount"}));
}

TEST(AlipaySign, SignatureMatchesOpensslAndVerifiesBothWays) {
  const auto& pki = TestPki::Shared();
  TempDir dir;
  const std::string content = "app_id=2021000000000001&biz_content={\"subject\":\"测试\"}&charset=utf-8&method=alipay.trade.precreate";
  auto key_file = dir.Write("app.key", pki.app_key.private_pem);
  auto pub_file = dir.Write("app.pub", pki.app_key.public_pem);
  auto data_file = dir.Write("data", content);
  // PKCS #1 v1.5 is deterministic: our signature must equal openssl's byte for byte.
  std::string want = Trim(RunCommand("openssl dgst -sha256 -sign '" + key_file + "' '" + data_file + "' | openssl base64 -A"));

  for (const std::string& body : {testing::PemBody(pki.app_key.private_pem), testing::PemBody(testing::ToPkcs1(pki.app_key.private_pem)),
                                  pki.app_key.private_pem}) {
    auto key = LoadPrivateKey(body);
    ASSERT_TRUE(key) << key.error().text;
    auto got = RsaSha256SignBase64(key->get(), content);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }

  auto sig_file = dir.Write("sig", Base64Decode(want).value());
  EXPECT_EQ(Trim(RunCommand("openssl dgst -sha256 -verify '" + pub_file + "' -signature '" + sig_file + "' '" + data_file + "'")),
            "Verified OK");
  auto pub = LoadPublicKeyPem(pki.app_cert);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(RsaSha256VerifyBase64(pub->get(), content, want));
  EXPECT_FALSE(RsaSha256VerifyBase64(pub->get(), content + " ", want));
}

TEST(AlipaySign, PrivateKeyBodyIsFramedInLinesOf64AndBadKeysAreRefused) {
  std::string body(150, 'A');
  std::string pem = FormatPrivateKey(body);
  EXPECT_EQ(pem, "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(64, 'A') + "\n" + std::string(64, 'A') + "\n" +
                     std::string(22, 'A') + "\n-----END RSA PRIVATE KEY-----\n");
  const std::string secretish = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQ";
  auto bad = LoadPrivateKey(secretish);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.find(secretish), std::string::npos) << "an error text must not carry the key";
  EXPECT_FALSE(LoadPrivateKey(testing::PemBody(testing::NewEcKey().private_pem)));
}

TEST(AlipayCertSn, MatchesTheOpensslCommandLine) {
  const auto& pki = TestPki::Shared();
  TempDir dir;
  // Spelled out once with the command line, so a wrong name order or serial base shows.
  auto app_file = dir.Write("app.crt", pki.app_cert);
  std::string issuer = Trim(RunCommand("openssl x509 -in '" + app_file + "' -noout -issuer -nameopt RFC2253"));
  EXPECT_EQ(issuer, "issuer=CN=Test Alipay Root CA R1,OU=Certification Authority,O=Test Alipay Root\\, Inc.,C=CN");
  auto data_file = dir.Write("sn", issuer.substr(7) + "18446744073709551617");
  std::string want = RunCommand("openssl dgst -md5 -r '" + data_file + "'").substr(0, 32);
  EXPECT_EQ(GetCertSn(pki.app_cert).value(), want);

  for (const auto* pem : {&pki.app_cert, &pki.alipay_cert, &pki.alipay_root_cert, &pki.merchant_cert}) {
    EXPECT_EQ(GetCertSn(*pem).value(), testing::OpensslCertSn(*pem));
  }
}

// Issuers beyond ASCII are hashed as their UTF-8 text; RFC 2253's own
// escapes (a comma, a leading space) stay as they are.
TEST(AlipayCertSn, IssuerTextIsHashedAsUtf8) {
  TempDir dir;
  const auto ca_key = testing::NewRsaKey();
  const auto leaf_key = testing::NewRsaKey();
  struct Case {
    std::string subject;  // of the issuing CA
    std::string issuer;   // the text hashed, spelled out
  } cases[] = {
      {"/C=CN/O=支付宝（中国）网络技术有限公司/CN=测试 根", "CN=测试 根,O=支付宝（中国）网络技术有限公司,C=CN"},
      {"/C=CN/O=Ant, Inc./CN=Ünïcode + ascii", "CN=Ünïcode \\+ ascii,O=Ant\\, Inc.,C=CN"},
      {"/C=CN/O=Plain Root/CN= lead", "CN=\\ lead,O=Plain Root,C=CN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    testing::CertOptions ca_opts;
    ca_opts.subject = c.subject;
    ca_opts.ca = true;
    const std::string ca = testing::IssueCertificate(ca_opts, ca_key.private_pem, "", ca_key.private_pem);
    testing::CertOptions leaf_opts;
    leaf_opts.subject = "/C=CN/CN=leaf";
    leaf_opts.serial_decimal = "4096";
    const std::string leaf = testing::IssueCertificate(leaf_opts, leaf_key.public_pem, ca, ca_key.private_pem);
    auto data_file = dir.Write("sn", c.issuer + "4096");
    const std::string want = RunCommand("openssl dgst -md5 -r '" + data_file + "'").substr(0, 32);
    EXPECT_EQ(GetCertSn(leaf).value(), want);
    EXPECT_EQ(testing::OpensslCertSn(leaf), want);
  }
}

TEST(AlipayCertSn, RootSnJoinsOnlyRsaSignedCertificates) {
  const auto& pki = TestPki::Shared();
  auto certs = LoadCertificatesPem(pki.alipay_root_bundle).value();
  ASSERT_EQ(certs.size(), 3u);  // RSA, EC, RSA
  std::string first = testing::OpensslCertSn(CertificateToPem(certs[0].get()));
  std::string third = testing::OpensslCertSn(CertificateToPem(certs[2].get()));
  EXPECT_EQ(GetRootCertSn(pki.alipay_root_bundle).value(), first + "_" + third);

  EXPECT_FALSE(GetRootCertSn(CertificateToPem(certs[1].get())));  // only a non-RSA root
  EXPECT_FALSE(GetRootCertSn("not a certificate"));
  EXPECT_FALSE(GetCertSn(""));
}

TEST(AlipayAnswer, FindsTheRawMemberSpan) {
  struct Case {
    std::string json;
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a_response":{"code":"10000"},"sign":"x"})", "a_response", R"({"code":"10000"})"},
      {R"({ "a_response" : { "k" : "v \"}\" {" , "n":[1,{"x":2}] } , "sign":"x"})", "a_response",
       R"({ "k" : "v \"}\" {" , "n":[1,{"x":2}] })"},
      {R"({"sign":"x","other":{"a_response":1},"a_response":{"q":"\u4e2d"}})", "a_response", R"({"q":"\u4e2d"})"},
      {R"({"sign":"x","n":12.5e3,"b":true,"a_response":null})", "a_response", "null"},
      {R"({"sign":"x"})", "a_response", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = FindTopLevelMember(c.json, c.name);
    ASSERT_TRUE(got) << c.json;
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.json;
    if (c.want) {
      EXPECT_EQ(std::string(**got), *c.want);
    }
  }
  EXPECT_FALSE(FindTopLevelMember(R"({"a_response":{},"a_response":{}})", "a_response"));
  EXPECT_FALSE(FindTopLevelMember("[1,2]", "a_response"));
  EXPECT_FALSE(FindTopLevelMember("{\"a_response\":", "a_response"));
  EXPECT_EQ(ResponseKey("alipay.trade.fastpay.refund.query"), "alipay_trade_fastpay_refund_query_response");
}

TEST(AlipayAnswer, BusinessErrorTextAndItsMembers) {
  ErrorResponse r{"40004", "Business Failed", "ACQ.TRADE_NOT_EXIST", "交易不存在"};
  auto e = BizError(r);
  EXPECT_EQ(e.text, R"({"code":"40004","msg":"Business Failed","sub_code":"ACQ.TRADE_NOT_EXIST","sub_msg":"交易不存在"})");
  auto back = AsBizError(e);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SubMsg, "交易不存在");
  EXPECT_EQ(back->SubCode, "ACQ.TRADE_NOT_EXIST");

  ErrorResponse quoted{"40004", R"(say "hi")", "", R"(a "b" {c})"};
  auto q = AsBizError(BizError(quoted));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Msg, quoted.Msg);
  EXPECT_EQ(q->SubCode, "");
  EXPECT_EQ(q->SubMsg, quoted.SubMsg);
  EXPECT_FALSE(AsBizError(utils::Error{"[unmarshal error], bytes: x", kErrUnmarshal}));
}

TEST(AlipayNotify, VerifiesTheSortedParametersWithoutSignAndSignType) {
  const auto& pki = TestPki::Shared();
  auto alipay_key = LoadPrivateKeyPem(pki.alipay_key.private_pem).value();
  std::map<std::string, std::string> params{{"out_trade_no", "mall_64b7f0c2a1d3e4f5a6b7c8d9"},
                                            {"trade_status", "TRADE_SUCCESS"},
                                            {"total_amount", "19.99"},
                                            {"notify_id", "2024"},
                                            {"buyer_id", ""},
                                            {"sign_type", "RSA2"}};
  // The fixed text Alipay signs for these parameters: the empty one counts.
  const std::string content =
      "buyer_id=&notify_id=2024&out_trade_no=mall_64b7f0c2a1d3e4f5a6b7c8d9&total_amount=19.99&trade_status=TRADE_SUCCESS";
  EXPECT_EQ(NotifyCheckContent(params), content);
  params["sign"] = RsaSha256SignBase64(alipay_key.get(), content).value();
  EXPECT_EQ(NotifyCheckContent(params), content);

  EXPECT_TRUE(VerifyNotifySign(params, pki.alipay_cert));
  EXPECT_TRUE(VerifyNotifySign(params, pki.alipay_key.public_pem));

  struct Case {
    const char* what;
    std::function<void(std::map<std::string, std::string>&)> change;
  } cases[] = {
      {"a changed value", [](auto& p) { p["total_amount"] = "0.01"; }},
      {"an added parameter", [](auto& p) { p["extra"] = "1"; }},
      {"no sign", [](auto& p) { p.erase("sign"); }},
      {"a sign that is not base64", [](auto& p) { p["sign"] = "%%%"; }},
      {"the empty parameter left out", [](auto& p) { p.erase("buyer_id"); }},
      {"an empty parameter added", [](auto& p) { p["body"] = ""; }},
      {"signed without the empty parameter",
       [&](auto& p) {
         p["sign"] = RsaSha256SignBase64(alipay_key.get(), content.substr(std::string("buyer_id=&").size())).value();
       }},
  };
  for (const auto& c : cases) {
    auto changed = params;
    c.change(changed);
    auto r = VerifyNotifySign(changed, pki.alipay_cert);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().text.starts_with("[verify signature error]: ")) << r.error().text;
  }
  EXPECT_FALSE(VerifyNotifySign(params, pki.app_cert)) << "another key";

  // The test gateway's notifications pass the same check, as parsed from their form.
  testing::AlipayGateway gw;
  std::string form = gw.MakeNotification(
      {{"out_trade_no", "shop_1"}, {"trade_status", "TRADE_SUCCESS"}, {"subject", "a b&c"}, {"passback_params", ""}});
  std::map<std::string, std::string> parsed;
  auto pairs = ParseForm(form).value();
  for (auto& [k, v] : pairs) parsed[k] = v;
  EXPECT_EQ(parsed.at("subject"), "a b&c");
  EXPECT_EQ(parsed.at("sign_type"), "RSA2");
  EXPECT_EQ(parsed.at("passback_params"), "");
  EXPECT_TRUE(VerifyNotifySign(parsed, pki.alipay_cert));
  EXPECT_FALSE(VerifyNotifySignWithCertFile(params, "/nonexistent/alipayCertPublicKey_RSA2.crt"));
}

TEST(AlipayNotifySign, KeyFileIsReadAgainOnceReplaced) {
  const auto& pki = TestPki::Shared();
  auto signed_by = [](const std::string& private_pem) {
    std::map<std::string, std::string> p{{"out_trade_no", "mall_1"}, {"trade_status", "TRADE_SUCCESS"}};
    auto key = LoadPrivateKeyPem(private_pem).value();
    p["sign"] = RsaSha256SignBase64(key.get(), SignContent(p)).value();
    return p;
  };
  const auto by_alipay = signed_by(pki.alipay_key.private_pem);
  const auto by_other = signed_by(pki.app_key.private_pem);
  // A file older than a moment, so that its key is kept.
  auto age = [](const std::string& path) {
    struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  };

  struct Case {
    const char* how;
    std::function<void(const TempDir&, const std::string& path, const std::string& pem)> replace;
  } cases[] = {
      {"renamed over", [](const TempDir& d, const std::string& path, const std::string& pem) {
         std::filesystem::rename(d.Write("next.crt", pem), path);
       }},
      {"rewritten in place", [](const TempDir&, const std::string& path, const std::string& pem) {
         std::ofstream(path, std::ios::binary | std::ios::trunc) << pem;
       }},
      {"deleted, then written again", [](const TempDir& d, const std::string& path, const std::string& pem) {
         std::filesystem::remove(path);
         d.Write("alipay.crt", pem);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir dir;
    const std::string path = dir.Write("alipay.crt", pki.alipay_cert);
    age(path);
    PublicKeyFiles keys;
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(VerifyNotifySignWithCertFile(by_alipay, path, keys));
    EXPECT_FALSE(VerifyNotifySignWithCertFile(by_other, path, keys));

    c.replace(dir, path, pki.app_cert);
    EXPECT_TRUE(VerifyNotifySignWithCertFile(by_other, path, keys));
    auto stale = VerifyNotifySignWithCertFile(by_alipay, path, keys);
    ASSERT_FALSE(stale) << "the replaced certificate's key was still used";
    EXPECT_TRUE(stale.error().text.starts_with("[verify signature error]: ")) << stale.error().text;
  }

  // A file that goes away refuses every check until it is back.
  TempDir dir;
  const std::string path = dir.Write("alipay.crt", pki.alipay_cert);
  age(path);
  PublicKeyFiles keys;
  ASSERT_TRUE(VerifyNotifySignWithCertFile(by_alipay, path, keys));
  std::filesystem::remove(path);
  auto gone = VerifyNotifySignWithCertFile(by_alipay, path, keys);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, VerifyNotifySignWithCertFile(by_alipay, path).error().text);
  dir.Write("alipay.crt", "not a certificate");
  EXPECT_FALSE(VerifyNotifySignWithCertFile(by_alipay, path, keys));
  dir.Write("alipay.crt", pki.alipay_cert);
  EXPECT_TRUE(VerifyNotifySignWithCertFile(by_alipay, path, keys));
}

// Public-key mode only when the key is set and no certificate path is; the
// notification check then uses that key, otherwise the certificate file.
TEST(AlipayNotify, TheSettingsChooseTheKey) {
  const auto& pki = TestPki::Shared();
  TempDir dir;
  const std::string cert = dir.Write("alipayCert.crt", pki.alipay_cert);
  const std::string other_cert = dir.Write("appCert.crt", pki.app_cert);
  const std::string key = testing::PemBody(pki.alipay_key.public_pem);
  const std::string other_key = testing::PemBody(pki.app_key.public_pem);
  testing::AlipayGateway gw;
  std::map<std::string, std::string> params;
  const auto form = ParseForm(gw.MakeNotification({{"out_trade_no", "shop_1"}, {"body", ""}})).value();
  for (const auto& [k, v] : form) params[k] = v;

  struct Case {
    const char* what;
    VerifyKeySettings settings;
    bool key_mode;
    bool verifies;
  } cases[] = {
      {"the key alone", {key, "", "", ""}, true, true},
      {"the key as a PEM block", {pki.alipay_key.public_pem, "", "", ""}, true, true},
      {"another party's key", {other_key, "", "", ""}, true, false},
      {"a key that does not load", {"bm90IGEga2V5", "", "", ""}, true, false},
      {"certificates only", {"", "app.crt", "root.crt", cert}, false, true},
      {"the certificate file alone", {"", "", "", cert}, false, true},
      {"certificates beside another key", {other_key, "app.crt", "root.crt", cert}, false, true},
      {"a key beside a certificate that did not sign", {key, "", "", other_cert}, false, false},
      {"nothing", {"", "", "", ""}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.settings.PublicKeyMode(), c.key_mode) << c.what;
    auto r = VerifyNotifySignWithSettings(params, c.settings);
    EXPECT_EQ(r.has_value(), c.verifies) << c.what << (r ? "" : ": " + r.error().text);
    if (!r) {
      EXPECT_TRUE(r.error().text.starts_with("[verify signature error]: ")) << r.error().text;
    }
  }
  EXPECT_EQ(FormatPublicKey("ABCD"), "-----BEGIN PUBLIC KEY-----\nABCD\n-----END PUBLIC KEY-----\n");
  EXPECT_EQ(FormatPublicKey(pki.alipay_key.public_pem), pki.alipay_key.public_pem);
}

}  // namespace
}  // namespace paysvc::pay::alipay
