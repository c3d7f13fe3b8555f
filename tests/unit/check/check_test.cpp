// The configuration check on a table of configurations: each reason a client
// would be disabled, what stops the service, and no secret in the report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "check/check.hpp"
#include "tools/gateways/test_pki.hpp"

namespace paysvc::check {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kJwtKey = "jwt-secret-1";
constexpr const char* kSessionKey = "sess-secret1";
constexpr const char* kApiV3Key = "0123456789abcdef0123456789ABCDEF";
constexpr const char* kAppAuthToken = "app-auth-token-secret";

// Every setting as a token of the template; a case replaces some.
const char* const kTemplate = R"(Port: {PORT}
ShopName: shop
Jwt: {Key: "{JWT}"}
SessionKey: "{SESSION}"
Nats: {Url: "{NATS}"}
Single:
  - Name: shop
    AliPay:
      AppId: "{ALI_APPID}"
      PrivateKey: "{ALI_KEY}"
      AppCertPath: "{ALI_APPCERT}"
      AliPayRootCertPath: "{ALI_ROOT}"
      AliPayPublicCertPath: "{ALI_PUB}"
      AliPayPublicKey: "{ALI_PUBKEY}"
    WechatPay:
      MchId: "1900000001"
      SerialNo: "{WX_SERIAL}"
      ApiV3Key: "{WX_V3}"
      PrivateKey: "{WX_KEY}"
      PublicKeyId: "{WX_PUBID}"
      PublicKeyPath: "{WX_PUBPATH}"
      PlatformCertificates: {WX_PLATFORM}
Multi:
  - Name: {MULTI_NAME}
    AliPay:
      AppId: "2021000000000002"
      AppAuthToken: "{AUTH_TOKEN}"
      PrivateKey: "{ALI_KEY}"
      AppCertPath: "{ALI_APPCERT}"
      AliPayRootCertPath: "{ALI_ROOT}"
      AliPayPublicCertPath: "{ALI_PUB}"
    WechatPay:
      MchId: "1900000002"
      SerialNo: "{WX_SERIAL}"
      ApiV3Key: "{WX_V3}"
      PrivateKey: "{WX_KEY}"
{EXTRA}
)";

class CheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "check-test-XXXXXX").string();
    dir_ = new std::string(mkdtemp(tmpl.data()));
    const auto& pki = testing::TestPki::Shared();
    files_ = new std::map<std::string, std::string>(pki.WriteFiles(*dir_ + "/pki"));
    std::ofstream(*dir_ + "/not-a-key.pem") << pki.merchant_cert;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete files_;
    delete dir_;
  }
  void SetUp() override {
    if (const char* v = std::getenv("NATS")) saved_nats_ = v;
    ::unsetenv("NATS");
  }
  void TearDown() override {
    if (saved_nats_) ::setenv("NATS", saved_nats_->c_str(), 1);
  }

  static std::map<std::string, std::string> Defaults() {
    const auto& pki = testing::TestPki::Shared();
    return {{"PORT", "8080"},
            {"JWT", kJwtKey},
            {"SESSION", kSessionKey},
            {"NATS", "nats://127.0.0.1:4222"},
            {"ALI_APPID", "2021000000000001"},
            {"ALI_KEY", testing::PemBody(pki.app_key.private_pem)},
            {"ALI_APPCERT", files_->at("app_cert")},
            {"ALI_ROOT", files_->at("alipay_root_bundle")},
            {"ALI_PUB", files_->at("alipay_cert")},
            {"WX_SERIAL", pki.merchant_serial},
            {"WX_V3", kApiV3Key},
            {"WX_KEY", files_->at("merchant_key")},
            {"ALI_PUBKEY", ""},
            {"WX_PUBID", ""},
            {"WX_PUBPATH", ""},
            {"WX_PLATFORM", "false"},
            {"MULTI_NAME", "shop"},
            {"AUTH_TOKEN", kAppAuthToken},
            {"EXTRA", ""}};
  }

  // Writes the template with the changes and checks it with these options.
  static Report Check(const std::map<std::string, std::string>& changes, conf::Options options = {}) {
    auto values = Defaults();
    for (const auto& [k, v] : changes) values[k] = v;
    std::string yaml = kTemplate;
    for (const auto& [k, v] : values) {
      const std::string token = "{" + k + "}";
      for (size_t at; (at = yaml.find(token)) != std::string::npos;) yaml.replace(at, token.size(), v);
    }
    options.conf = *dir_ + "/app.yaml";
    std::ofstream(options.conf) << yaml;
    return CheckConfiguration(options);
  }

  static inline std::string* dir_ = nullptr;
  static inline std::map<std::string, std::string>* files_ = nullptr;
  std::optional<std::string> saved_nats_;
};

TEST_F(CheckTest, ReasonsOfEachClient) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    int status;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"everything set",
       {},
       0,
       {"shop: \"shop\"\nSingle: Single[0]\nMulti: Multi[0]\n", "SingleAlipayClient: enabled\n",
        "  gateway https://openapi-sandbox.dl.alipaydev.com/gateway.do\n  app_cert_sn ",
        "SingleWechatpayClient: enabled\n"
        "  platform certificates downloaded at start from https://api.mch.weixin.qq.com/v3/certificates",
        "MultiAlipayClient: enabled\n", "MultiWechatpayClient: enabled\n", "\nthe service would start\n"}},
      {"no Jwt.Key",
       {{"JWT", ""}},
       2,
       {"error: Jwt.Key is empty", "\nthe service would not start\n"}},
      {"no entry for the shop: the clients are disabled, the service starts",
       {{"MULTI_NAME", "other"}},
       0,
       {"Multi: no entry has the Name \"shop\"\n", "unused setting: Multi[0] (Name \"other\" is not the shop)",
        "MultiAlipayClient: disabled\n  no Multi entry has the Name \"shop\"\n",
        "MultiWechatpayClient: disabled\n  no Multi entry has the Name \"shop\"\n", "SingleAlipayClient: enabled",
        "\nthe service would start\n"}},
      {"missing Alipay keys",
       {{"ALI_APPID", ""}, {"ALI_PUB", ""}},
       0,
       {"SingleAlipayClient: disabled\n  AppId is empty\n  AliPayPublicCertPath is empty\n"}},
      {"Alipay key that does not load",
       {{"ALI_KEY", "bm90IGEga2V5"}},
       0,
       {"SingleAlipayClient: disabled\n  PrivateKey: private key"}},
      {"unreadable Alipay public-key certificate",
       {{"ALI_PUB", "/nonexistent/alipay.pem"}},
       0,
       {"SingleAlipayClient: disabled\n  AliPayPublicCertPath: open /nonexistent/alipay.pem: "}},
      {"Alipay public-key certificate without a key",
       {{"ALI_PUB", "/dev/null"}},
       0,
       {"SingleAlipayClient: disabled\n  AliPayPublicCertPath: no public key to verify answers with"}},
      {"certificate SN not computable: enabled with a warning",
       {{"ALI_APPCERT", "/nonexistent/app.pem"}},
       0,
       {"SingleAlipayClient: enabled\n", "  warning: certificate SNs not computable, calls would be refused: "
                                         "open /nonexistent/app.pem"}},
      {"missing WeChat Pay settings",
       {{"WX_SERIAL", ""}, {"WX_V3", ""}, {"WX_KEY", ""}},
       0,
       {"SingleWechatpayClient: disabled\n  SerialNo is empty\n  ApiV3Key is empty\n"
        "  PrivateKey (the path of the key file) is empty\n"}},
      {"API v3 key of the wrong length",
       {{"WX_V3", "0123456789abcdef"}},
       0,
       {"SingleWechatpayClient: disabled\n  ApiV3Key is 16 bytes long, not 32\n"}},
      {"unreadable WeChat Pay key file",
       {{"WX_KEY", "/nonexistent/merchant.pem"}},
       0,
       {"SingleWechatpayClient: disabled\n  PrivateKey: open /nonexistent/merchant.pem: "}},
      {"WeChat Pay key file that holds no key",
       {{"WX_KEY", "{DIR}/not-a-key.pem"}},
       0,
       {"SingleWechatpayClient: disabled\n  wechat merchant private key: "}},
      {"Alipay public-key mode",
       {{"ALI_APPCERT", ""}, {"ALI_ROOT", ""}, {"ALI_PUB", ""},
        {"ALI_PUBKEY", testing::PemBody(testing::TestPki::Shared().alipay_key.public_pem)}},
       0,
       {"SingleAlipayClient: enabled\n  gateway https://openapi-sandbox.dl.alipaydev.com/gateway.do\n"
        "  public-key mode: answers and notifications verified with AliPayPublicKey, no certificate SNs\n"}},
      {"Alipay public key beside certificate paths: certificate mode",
       {{"ALI_PUBKEY", testing::PemBody(testing::TestPki::Shared().alipay_key.public_pem)}},
       0,
       {"SingleAlipayClient: enabled\n  warning: AliPayPublicKey is not used: a certificate path is set, so the "
        "client is in certificate mode\n  gateway ",
        "  app_cert_sn "}},
      {"Alipay public key that does not load",
       {{"ALI_APPCERT", ""}, {"ALI_ROOT", ""}, {"ALI_PUB", ""}, {"ALI_PUBKEY", "bm90IGEga2V5"}},
       0,
       {"SingleAlipayClient: disabled\n  AliPayPublicKey: no public key to verify answers with: "}},
      {"WeChat Pay public-key mode",
       {{"WX_PUBID", "PUB_KEY_ID_01"}, {"WX_PUBPATH", files_->at("wechat_public_key")}},
       0,
       {"SingleWechatpayClient: enabled\n  platform public key PUB_KEY_ID_01\nMulti"}},
      {"WeChat Pay public key beside the certificates",
       {{"WX_PUBID", "PUB_KEY_ID_01"}, {"WX_PUBPATH", files_->at("wechat_public_key")}, {"WX_PLATFORM", "true"}},
       0,
       {"SingleWechatpayClient: enabled\n  platform public key PUB_KEY_ID_01\n"
        "  platform certificates downloaded at start from "}},
      {"WeChat Pay public key id without its file",
       {{"WX_PUBID", "PUB_KEY_ID_01"}},
       0,
       {"SingleWechatpayClient: disabled\n  PublicKeyPath is empty (PublicKeyId is set)\n"}},
      {"unreadable WeChat Pay public key file",
       {{"WX_PUBID", "PUB_KEY_ID_01"}, {"WX_PUBPATH", "/nonexistent/pub_key.pem"}},
       0,
       {"SingleWechatpayClient: disabled\n  PublicKeyPath: open /nonexistent/pub_key.pem: "}},
      {"WeChat Pay public key file that holds no key",
       {{"WX_PUBID", "PUB_KEY_ID_01"}, {"WX_PUBPATH", files_->at("merchant_key")}},
       0,
       {"SingleWechatpayClient: disabled\n  wechat pay public key: "}},
      {"unknown and unused settings",
       {{"EXTRA", "Version: 2\nJwt2: {}\nSingle2: []\nnats: {url2: x}\n"}},
       0,
       {"unknown setting: Jwt2 (ignored)\n", "unknown setting: Single2 (ignored)\n",
        "unknown setting: Nats.url2 (ignored)\n", "unused setting: Version (accepted and not used)\n",
        "unused setting: Multi[0].AliPay.AppAuthToken (accepted and not used)\n"}},
      {"a value that does not decode",
       {{"PORT", "eighty"}},
       2,
       {"error: 1 error(s) decoding: * 'Port' cannot parse \"eighty\" as a 32-bit integer\n"}},
      {"a port the server cannot listen on",
       {{"PORT", "70000"}},
       2,
       {"port: 70000\nerror: Port 70000 is not a TCP port"}},
      {"a privileged port: a warning, since only the system service lacks the privilege",
       {{"PORT", "80"}},
       0,
       {"port: 80\nwarning: Port 80 is below 1024: the unprivileged system service cannot listen on it\n"}},
      {"a password in the NATS address is masked",
       {{"NATS", "nats://user:nats-password@127.0.0.1:4222"}},
       0,
       {"nats: nats://user:***@127.0.0.1:4222\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changes = c.changes;
    for (auto& [k, v] : changes) {
      if (v.starts_with("{DIR}")) v = *dir_ + v.substr(5);
    }
    const Report r = Check(changes);
    EXPECT_EQ(r.Status, c.status) << r.Text;
    for (const auto& w : c.want) EXPECT_THAT(r.Text, HasSubstr(w));
    // Secrets never appear, whichever step failed.
    for (const std::string& secret : {std::string(kJwtKey), std::string(kSessionKey), std::string(kApiV3Key),
                                     std::string(kAppAuthToken), std::string("nats-password"),
                                     Defaults().at("ALI_KEY").substr(40, 40)}) {
      EXPECT_THAT(r.Text, Not(HasSubstr(secret)));
    }
  }
}

TEST_F(CheckTest, OverridesAsAtStartUp) {
  ::setenv("NATS", "nats://env:4222", 1);
  EXPECT_THAT(Check({}).Text, HasSubstr("nats: nats://env:4222\nport: 8080\n"));
  conf::Options o;
  o.nats = "nats://option:4222";
  o.port = 9090;
  EXPECT_THAT(Check({}, o).Text, HasSubstr("nats: nats://option:4222\nport: 9090\n"));
  o.port = -1;  // not greater than 0: the file's port stays
  EXPECT_THAT(Check({}, o).Text, HasSubstr("port: 8080\n"));
}

TEST_F(CheckTest, FileThatCannotBeRead) {
  conf::Options o;
  o.conf = *dir_ + "/missing.yaml";
  const Report r = CheckConfiguration(o);
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Text, "configuration: " + o.conf + "\nerror: open " + o.conf +
                        ": no such file or directory\nthe service would not start\n");
}

}  // namespace
}  // namespace paysvc::check
