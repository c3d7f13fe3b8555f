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

constexpr const char* kJwtKey = "jwt-secret-1-of-forty-bytes-0123456789ab";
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
      NotifyUrl: "{ALI_NOTIFY}"
      GatewayUrl: "{ALI_GATEWAY}"
    WechatPay:
      MchId: "1900000001"
      SerialNo: "{WX_SERIAL}"
      ApiV3Key: "{WX_V3}"
      PrivateKey: "{WX_KEY}"
      PublicKeyId: "{WX_PUBID}"
      PublicKeyPath: "{WX_PUBPATH}"
      PlatformCertificates: {WX_PLATFORM}
      NotifyUrl: "{WX_NOTIFY}"
      BaseUrl: "{WX_BASE}"
Multi:
  - Name: {MULTI_NAME}
    AliPay:
      AppId: "2021000000000002"
      AppAuthToken: "{AUTH_TOKEN}"
      PrivateKey: "{ALI_KEY}"
      AppCertPath: "{ALI_APPCERT}"
      AliPayRootCertPath: "{ALI_ROOT}"
      AliPayPublicCertPath: "{ALI_PUB}"
      AliPayPublicKey: "{ALI_PUBKEY}"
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
            {"ALI_NOTIFY", ""},
            {"ALI_GATEWAY", ""},
            {"WX_NOTIFY", ""},
            {"WX_BASE", ""},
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
       2,
       {"SingleAlipayClient: disabled\n  AppId is empty\n  AliPayPublicCertPath is empty\n"}},
      {"Alipay key that does not load",
       {{"ALI_KEY", "bm90IGEga2V5"}},
       2,
       {"SingleAlipayClient: disabled\n  PrivateKey: private key"}},
      {"unreadable Alipay public-key certificate",
       {{"ALI_PUB", "/nonexistent/alipay.pem"}},
       2,
       {"SingleAlipayClient: disabled\n  AliPayPublicCertPath: open /nonexistent/alipay.pem: "}},
      {"Alipay public-key certificate without a key",
       {{"ALI_PUB", "/dev/null"}},
       2,
       {"SingleAlipayClient: disabled\n  AliPayPublicCertPath: no public key to verify answers with"}},
      {"certificate SN not computable: enabled, and refused",
       {{"ALI_APPCERT", "/nonexistent/app.pem"}},
       2,
       {"SingleAlipayClient: enabled\n", "error: SingleAlipayClient: certificate SNs not computable, calls would be "
                                         "refused: open /nonexistent/app.pem",
        "\nthe service would start, but not as configured: the check refuses it\n"}},
      {"missing WeChat Pay settings",
       {{"WX_SERIAL", ""}, {"WX_V3", ""}, {"WX_KEY", ""}},
       2,
       {"SingleWechatpayClient: disabled\n  SerialNo is empty\n  ApiV3Key is empty\n"
        "  PrivateKey (the path of the key file) is empty\n"}},
      {"API v3 key of the wrong length",
       {{"WX_V3", "0123456789abcdef"}},
       2,
       {"SingleWechatpayClient: disabled\n  ApiV3Key is 16 bytes long, not 32\n"}},
      {"unreadable WeChat Pay key file",
       {{"WX_KEY", "/nonexistent/merchant.pem"}},
       2,
       {"SingleWechatpayClient: disabled\n  PrivateKey: open /nonexistent/merchant.pem: "}},
      {"WeChat Pay key file that holds no key",
       {{"WX_KEY", "{DIR}/not-a-key.pem"}},
       2,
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
       2,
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
       2,
       {"SingleWechatpayClient: disabled\n  PublicKeyPath is empty (PublicKeyId is set)\n"}},
      {"unreadable WeChat Pay public key file",
       {{"WX_PUBID", "PUB_KEY_ID_01"}, {"WX_PUBPATH", "/nonexistent/pub_key.pem"}},
       2,
       {"SingleWechatpayClient: disabled\n  PublicKeyPath: open /nonexistent/pub_key.pem: "}},
      {"WeChat Pay public key file that holds no key",
       {{"WX_PUBID", "PUB_KEY_ID_01"}, {"WX_PUBPATH", files_->at("merchant_key")}},
       2,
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
    // A client whose settings are given and that would be disabled is refused by name.
    if (c.status == 2 && r.Text.find(": disabled\n") != std::string::npos && c.changes.count("MULTI_NAME") == 0 &&
        c.changes.count("JWT") == 0 && c.changes.count("PORT") == 0) {
      EXPECT_THAT(r.Text, HasSubstr("Client: its settings are given but it would be disabled (the reasons above)\n"));
    }
    for (const auto& w : c.want) EXPECT_THAT(r.Text, HasSubstr(w));
    // Secrets never appear, whichever step failed.
    for (const std::string& secret : {std::string(kJwtKey), std::string(kSessionKey), std::string(kApiV3Key),
                                     std::string(kAppAuthToken), std::string("nats-password"),
                                     Defaults().at("ALI_KEY").substr(40, 40)}) {
      EXPECT_THAT(r.Text, Not(HasSubstr(secret)));
    }
  }
}

// What the service would start with and cannot work: each is refused with its reason.
TEST_F(CheckTest, RefusesWhatCannotWork) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    std::vector<std::string> want;
    conf::Options options{};
  };
  conf::Options allow;
  allow.allow_example_key = true;
  const Case cases[] = {
      {"a NATS address that is no URL", {{"NATS", "nats://127.0.0.1:42x22"}},
       {"error: Nats.Url \"nats://127.0.0.1:42x22\": not a URL: ", ": the bus cannot connect\n",
        "the service would not start\n"}},
      {"one bad node of a cluster list", {{"NATS", "nats://127.0.0.1:4222, http://127.0.0.1:4223"}},
       {"error: Nats.Url \"http://127.0.0.1:4223\": the scheme is \"http\", not nats or tls"}},
      {"a NATS address without a host", {{"NATS", "nats://:4222"}}, {"error: Nats.Url \"nats://:4222\": "}},
      {"a notify URL that is no URL", {{"ALI_NOTIFY", "pay.example.com/notify"}},
       {"error: Single[0].AliPay.NotifyUrl \"pay.example.com/notify\": not a URL: "}},
      {"a gateway URL of another scheme", {{"ALI_GATEWAY", "ftp://gw.example.com/gateway.do"}},
       {"error: Single[0].AliPay.GatewayUrl \"ftp://gw.example.com/gateway.do\": the scheme is \"ftp\", not http or https"}},
      {"a WeChat Pay notify URL with a bad port", {{"WX_NOTIFY", "https://pay.example.com:99999/notify"}},
       {"error: Single[0].WechatPay.NotifyUrl \"https://pay.example.com:99999/notify\": not a URL: "}},
      {"a base URL without a host", {{"WX_BASE", "https://"}}, {"error: Single[0].WechatPay.BaseUrl \"https://\": "}},
      {"an Ops.Listen port out of range", {{"EXTRA", "Ops: {Listen: \"127.0.0.1:70000\"}"}},
       {"ops: 127.0.0.1:70000\nerror: Ops.Listen \"127.0.0.1:70000\": \"70000\" is not a TCP port (0 to 65535)"}},
      {"an Ops.Listen without a port", {{"EXTRA", "Ops: {Listen: \"9102\"}"}},
       {"error: Ops.Listen \"9102\" is not host:port"}},
      {"an Ops.Listen host name", {{"EXTRA", "Ops: {Listen: \"localhost:9102\"}"}},
       {"error: Ops.Listen \"localhost:9102\": \"localhost\" is not an IP address (names are not resolved)"}},
      {"an Ops.Listen on the main port", {{"EXTRA", "Ops: {Listen: \":8080\"}"}},
       {"error: Ops.Listen \":8080\" takes the port of Port"}},
      {"a log folder that is a file", {{"EXTRA", "Log: {FileName: \"{DIR}/not-a-key.pem/paysvc.log\"}"}},
       {"log: {DIR}/not-a-key.pem/paysvc.log\nerror: Log.FileName: mkdir {DIR}/not-a-key.pem: not a directory: the "
        "service would stop at start-up\n"}},
      {"a log file that is a folder", {{"EXTRA", "Log: {FileName: \"{DIR}/pki\"}"}},
       {"error: Log.FileName: open {DIR}/pki: is a directory"}},
      {"the example's JWT key", {{"JWT", "local-dev-k1"}},
       {"warning: Jwt.Key is the example's: anyone who read the example can sign tokens; give it 32 random bytes or "
        "more (-allow-example-key accepts it for a local run)\n",
        "the service would start, but not as configured: the check refuses it\n"}},
      {"a short JWT key", {{"JWT", "0123456789abcdef0123456789abcde"}},
       {"warning: Jwt.Key is 31 bytes long: a short key can be guessed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changes = c.changes;
    for (auto& [k, v] : changes) {
      for (size_t at; (at = v.find("{DIR}")) != std::string::npos;) v.replace(at, 5, *dir_);
    }
    const Report r = Check(changes, c.options);
    EXPECT_EQ(r.Status, 2) << r.Text;
    for (auto w : c.want) {
      for (size_t at; (at = w.find("{DIR}")) != std::string::npos;) w.replace(at, 5, *dir_);
      EXPECT_THAT(r.Text, HasSubstr(w));
    }
  }
  // -allow-example-key keeps the warning and passes.
  const Report allowed = Check({{"JWT", "local-dev-k1"}}, allow);
  EXPECT_EQ(allowed.Status, 0) << allowed.Text;
  EXPECT_THAT(allowed.Text, HasSubstr("warning: Jwt.Key is the example's: anyone who read the example can sign "
                                      "tokens; give it 32 random bytes or more (allowed by -allow-example-key)\n"));
  EXPECT_THAT(allowed.Text, HasSubstr("\nthe service would start\n"));
  // An empty provider is left off on purpose: no refusal.
  const Report off = Check(
      {{"ALI_APPID", ""}, {"ALI_KEY", ""}, {"ALI_APPCERT", ""}, {"ALI_ROOT", ""}, {"ALI_PUB", ""}, {"MULTI_NAME", "other"}});
  EXPECT_EQ(off.Status, 0) << off.Text;
  EXPECT_THAT(off.Text, HasSubstr("SingleAlipayClient: disabled\n  AppId is empty\n"));
}

// No setting that can hold a secret has it printed, whatever form it takes
// there: the right one, a wrong one, text where a path belongs.
TEST_F(CheckTest, NoSecretInAnySetting) {
  const auto& pki = testing::TestPki::Shared();
  const std::string wx_pem = pki.merchant_key.private_pem;
  const std::string wx_body = testing::PemBody(wx_pem);
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> secrets;
  };
  auto yaml_block = [](const std::string& pem) {  // a PEM block as a YAML double-quoted text
    std::string out;
    for (char ch : pem) out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    return out;
  };
  const Case cases[] = {
      {"the JWT and session keys", {{"JWT", "jwt-MARK-0123456789-0123456789-0123"}, {"SESSION", "session-MARK-1"}}, {},
       {"jwt-MARK", "session-MARK"}},
      {"a short JWT key", {{"JWT", "jwtMARK"}}, {}, {"jwtMARK"}},
      {"the Alipay private key as text", {}, {}, {Defaults().at("ALI_KEY").substr(40, 40)}},
      {"an Alipay private key that does not load", {{"ALI_KEY", "bm90IGEga2V5IE1BUksgYWxpcGF5LXByaXZhdGUta2V5"}}, {},
       {"bm90IGEga2V5IE1BUksg"}},
      {"the Alipay private key as a PEM block", {{"ALI_KEY", yaml_block(pki.app_key.private_pem)}}, {},
       {Defaults().at("ALI_KEY").substr(40, 40)}},
      {"the WeChat Pay private key as a PEM block instead of a path", {{"WX_KEY", yaml_block(wx_pem)}}, {},
       {wx_body.substr(40, 40), "PRIVATE KEY"}},
      {"the WeChat Pay private key as its base64 body instead of a path", {{"WX_KEY", wx_body}}, {},
       {wx_body.substr(40, 40)}},
      {"the WeChat Pay private key as a path", {}, {}, {wx_body.substr(40, 40)}},
      {"the API v3 key, right and wrong", {{"WX_V3", "v3MARK-0123456789abcdef-0123456"}}, {}, {"v3MARK"}},
      {"an API v3 key of the wrong length", {{"WX_V3", "v3MARK-short"}}, {}, {"v3MARK"}},
      {"the app auth token", {{"AUTH_TOKEN", "authMARK-token"}}, {}, {"authMARK"}},
      {"passwords and tokens in NATS addresses", {{"NATS", "nats://u:natsMARK@127.0.0.1:4222,nats://tokMARK@127.0.0.1:4223"}},
       {}, {"natsMARK", "tokMARK"}},
      {"a password in a NATS address that is no URL", {{"NATS", "nats://u:natsMARK@127.0.0.1:42x2"}}, {}, {"natsMARK"}},
      {"a password in the MongoDB and Redis strings",
       {},
       {{"MONGO", "mongodb://admin:mongoMARK@127.0.0.1:27017/paysvc?appname=x"}, {"REDIS", "127.0.0.1:6379#0#u#redisMARK"}},
       {"mongoMARK", "redisMARK"}},
      {"a password in a notify URL", {{"ALI_NOTIFY", "https://u:notifyMARK@pay.example.com:99999/n"}}, {}, {"notifyMARK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    const Report r = Check(c.changes);
    for (const auto& [k, v] : c.env) ::unsetenv(k.c_str());
    for (const auto& secret : c.secrets) EXPECT_THAT(r.Text, Not(HasSubstr(secret))) << r.Text;
  }
  // The WeChat Pay key where its path belongs is refused as such.
  EXPECT_THAT(Check({{"WX_KEY", wx_body}}).Text,
              HasSubstr("  PrivateKey holds a key itself, not the path of its PEM file (the value is not shown)\n"));
  // The masked forms are what is shown.
  ::setenv("MONGO", "mongodb://admin:mongoMARK@127.0.0.1:27017/paysvc?appname=x", 1);
  const Report masked = Check({});
  ::unsetenv("MONGO");
  EXPECT_THAT(masked.Text, HasSubstr("mongo: mongodb://admin:***@127.0.0.1:27017/paysvc?appname=x (the variable MONGO)\n"));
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
  EXPECT_THAT(r.Text, ::testing::MatchesRegex("configuration: " + o.conf + "\nchecked as: [^\n]+ \\(uid [0-9]+\\), group [0-9]+\nerror: open " +
                                               o.conf + ": no such file or directory\nthe service would not start\n"));
}

}  // namespace
}  // namespace paysvc::check
