// Reading the YAML file into AppConf and choosing the provider entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conf/app_conf.hpp"
#include "log/logger.hpp"

namespace paysvc::conf {
namespace {

using ::testing::HasSubstr;

class CaptureSink : public log::Sink {
 public:
  utils::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines.emplace_back(line);
    return utils::Ok();
  }
  std::mutex mu_;
  std::vector<std::string> lines;
};

TEST(LoadConfTest, KeysMatchFieldNamesWhateverTheirCase) {
  const char* spellings[] = {
      R"(
Port: 8080
ShopName: shop-a
Ssl: true
Jwt: {Key: k123456789ab, TimeoutHour: 24}
Log: {FileName: /var/log/pay.log, Level: -1, ServiceName: pay}
Nats: {Url: "nats://127.0.0.1:4222", MaxReconnect: 60, ReconnDelaySecond: 2, StreamReplicas: 3, MaxInFlight: 8}
Mongo: {ServerSelectionTimeoutMS: 1500}
Single:
  - Name: shop-a
    AliPay: {AppId: "2021", IsProd: true, AliPayRootCertPath: /c/root.crt}
    WechatPay: {MchId: "1230000109", ApiV3Key: v3key}
Multi:
  - Name: shop-a
    WechatPay: {SubMchId: "1900000109"}
SessionKey: s123456789ab
)",
      R"(
port: 8080
shopname: shop-a
ssl: true
jwt: {key: k123456789ab, timeouthour: 24}
log: {filename: /var/log/pay.log, level: -1, servicename: pay}
nats: {url: "nats://127.0.0.1:4222", maxreconnect: 60, reconndelaysecond: 2, streamreplicas: 3, maxinflight: 8}
mongo: {serverselectiontimeoutms: 1500}
single:
  - name: shop-a
    alipay: {appid: "2021", isprod: true, alipayrootcertpath: /c/root.crt}
    wechatpay: {mchid: "1230000109", apiv3key: v3key}
multi:
  - name: shop-a
    wechatpay: {submchid: "1900000109"}
sessionkey: s123456789ab
)",
      // The records' JSON keys spell the same names.
      R"(
PORT: 8080
shopName: shop-a
SSL: true
JWT: {KEY: k123456789ab, timeoutHour: 24}
LOG: {fileName: /var/log/pay.log, LEVEL: -1, serviceName: pay}
NATS: {URL: "nats://127.0.0.1:4222", maxReconnect: 60, reconnDelaySecond: 2, STREAMREPLICAS: 3, maxInFlight: 8}
MONGO: {serverSelectionTimeoutMS: 1500}
Single:
  - NAME: shop-a
    aliPay: {appId: "2021", isProd: true, aliPayRootCertPath: /c/root.crt}
    wechatPay: {mchId: "1230000109", apiV3Key: v3key}
Multi:
  - Name: shop-a
    wechatPay: {subMchid: "1900000109"}
sessionKey: s123456789ab
)",
  };
  AppConf want;
  want.Port = 8080;
  want.ShopName = "shop-a";
  want.Ssl = true;
  want.Jwt = {"", "k123456789ab", 24};
  want.Log = {"/var/log/pay.log", -1, "pay"};
  want.Nats = {"nats://127.0.0.1:4222", 60, 2, 3, 8, 48};
  want.Mongo.ServerSelectionTimeoutMS = 1500;
  want.Single.emplace_back();
  want.Single[0].Name = "shop-a";
  want.Single[0].AliPay.AppId = "2021";
  want.Single[0].AliPay.IsProd = true;
  want.Single[0].AliPay.AliPayRootCertPath = "/c/root.crt";
  want.Single[0].WechatPay.MchId = "1230000109";
  want.Single[0].WechatPay.ApiV3Key = "v3key";
  want.Multi.emplace_back();
  want.Multi[0].Name = "shop-a";
  want.Multi[0].WechatPay.SubMchId = "1900000109";
  want.SessionKey = "s123456789ab";
  for (const char* yaml : spellings) {
    auto got = ParseConf(yaml);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(*got == want) << yaml;
  }
}

TEST(LoadConfTest, LenientScalarsAndIgnoredKeys) {
  auto got = ParseConf(R"(
Port: "9090"
Version: 2
Ssl: "yes"
UnknownSection: {a: 1, b: [1, 2]}
Jwt: {TimeoutHour: 0x10, Realm: ~}
Log: {Level: "255"}
Nats: {MaxReconnect: 1e3, ReconnDelaySecond: ""}
Single:
  Name: only-one
  AliPay: {IsProd: 1, AppId: 2021000122671234}
)");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->Port, 9090);
  EXPECT_EQ(got->Version, "2");
  EXPECT_TRUE(got->Ssl);
  EXPECT_EQ(got->Jwt.TimeoutHour, 16);
  EXPECT_EQ(got->Jwt.Realm, "");
  EXPECT_EQ(got->Log.Level, 255);
  EXPECT_EQ(got->Nats.MaxReconnect, 1000);
  EXPECT_EQ(got->Nats.ReconnDelaySecond, 0);
  ASSERT_EQ(got->Single.size(), 1u);  // a single mapping is a list of one
  EXPECT_EQ(got->Single[0].Name, "only-one");
  EXPECT_TRUE(got->Single[0].AliPay.IsProd);
  EXPECT_EQ(got->Single[0].AliPay.AppId, "2021000122671234");  // digits kept as written
  EXPECT_TRUE(got->Multi.empty());
}

TEST(LoadConfTest, EmptyFileIsTheZeroRecord) {
  for (const char* yaml : {"", "# only a comment\n", "~"}) {
    auto got = ParseConf(yaml);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(*got == AppConf{});
  }
}

TEST(LoadConfTest, SyncOpsAndDuplicateWindowKeepTheirDefaultsWhenLeftOut) {
  auto got = ParseConf(
      "Nats:\n  DuplicateWindowHour: 72\nSync:\n  FirstCheckSecond: 5\n  enabled: off\nOps:\n  Metrics: no\n");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_FALSE(got->Ops.Metrics);
  EXPECT_EQ(got->Ops.Listen, "");
  EXPECT_EQ(got->Nats.DuplicateWindowHour, 72);
  EXPECT_FALSE(got->Sync.Enabled);
  EXPECT_EQ(got->Sync.FirstCheckSecond, 5);
  SyncConf defaults;
  defaults.Enabled = false;
  defaults.FirstCheckSecond = 5;
  EXPECT_EQ(got->Sync, defaults);
  auto empty = ParseConf("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Nats.DuplicateWindowHour, 48);
  EXPECT_TRUE(empty->Sync.Enabled);
  EXPECT_TRUE(empty->Ops.Metrics);
  EXPECT_EQ(empty->Sync.FirstCheckSecond, 60);
  EXPECT_EQ(empty->Sync.BatchSize, 20);
}

TEST(LoadConfTest, DecodeErrorsNameTheField) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  const Case cases[] = {
      {"Port: abc", "'Port' cannot parse \"abc\" as a 32-bit integer"},
      {"Port: 8080.5", "'Port' cannot parse \"8080.5\" as a 32-bit integer"},
      {"Port: 2147483648", "'Port' value \"2147483648\" is out of range for a 32-bit integer"},
      {"Port: [1]", "'Port' expected an integer, got a list"},
      {"Name: {a: 1}", "'Name' expected a text, got a mapping"},
      {"Jwt: [a, b]", "'Jwt' expected a mapping, got a list"},
      {"Jwt: text", "'Jwt' expected a mapping, got a scalar"},
      {"Single: text", "'Single' expected a list, got a scalar"},
      {"Single: [{AliPay: {IsProd: maybe}}]", "'Single[0].AliPay.IsProd' cannot parse \"maybe\" as a boolean"},
      {"- a\n- b", "'(top level)' expected a mapping, got a list"},
  };
  for (const auto& c : cases) {
    auto got = ParseConf(c.yaml);
    ASSERT_FALSE(got) << c.yaml;
    EXPECT_THAT(got.error().text, HasSubstr(c.want));
  }
  // Every failing field is reported, not only the first.
  auto both = ParseConf("Port: x\nNats: {MaxReconnect: y}");
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error().text, HasSubstr("2 error(s) decoding"));
  EXPECT_THAT(both.error().text, HasSubstr("'Nats.MaxReconnect'"));
}

class LoadFileTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetLogger(log::NewInitialLogger(out_)); }
  void TearDown() override { log::SetLogger(log::NewInitialLogger()); }
  std::shared_ptr<CaptureSink> out_ = std::make_shared<CaptureSink>();
};

TEST_F(LoadFileTest, MissingFileIsLoggedAndItsErrorReturned) {
  auto got = LoadConfFile("/nonexistent/app.yaml");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "open /nonexistent/app.yaml: no such file or directory");
  ASSERT_EQ(out_->lines.size(), 1u);
  EXPECT_THAT(out_->lines[0], HasSubstr(R"("level":"error")"));
  EXPECT_THAT(out_->lines[0], HasSubstr(R"("message":"can not open file:/nonexistent/app.yaml")"));
}

TEST_F(LoadFileTest, BrokenYamlIsReturnedWithoutALogLine) {
  const std::string path = ::testing::TempDir() + "/broken-" + std::to_string(::getpid()) + ".yaml";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("Port: [8080\nName: x\n", f);
    std::fclose(f);
  }
  auto got = LoadConfFile(path);
  std::remove(path.c_str());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text, HasSubstr("yaml-cpp"));
  EXPECT_TRUE(out_->lines.empty());
}

TEST_F(LoadFileTest, ExampleConfigurationLoads) {
  auto got = LoadConfFile(PAYSVC_SOURCE_DIR "/config/app.example.yaml");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_GT(got->Port, 0);
  EXPECT_FALSE(got->ShopName.empty());
  EXPECT_TRUE(GetSinglePayConfig(*got).has_value());
  EXPECT_TRUE(GetMultiPayConfig(*got).has_value());
}

TEST(PayConfigTest, FirstEntryWhoseNameEqualsShopNameExactly) {
  auto conf = ParseConf(R"(
ShopName: Shop
Single:
  - {Name: shop, AliPay: {AppId: lower}}
  - {Name: Shop, AliPay: {AppId: first}}
  - {Name: Shop, AliPay: {AppId: second}}
Multi:
  - {Name: SHOP, AliPay: {AppId: upper}}
  - {Name: Shop, WechatPay: {SubMchId: sub}}
)").value();
  ASSERT_TRUE(GetSinglePayConfig(conf));
  EXPECT_EQ(GetSinglePayConfig(conf)->AliPay.AppId, "first");
  ASSERT_TRUE(GetMultiPayConfig(conf));
  EXPECT_EQ(GetMultiPayConfig(conf)->WechatPay.SubMchId, "sub");

  conf.ShopName = "shop ";  // differs from every Name
  EXPECT_FALSE(GetSinglePayConfig(conf));
  conf.ShopName = "sHoP";   // differs only by letter case
  EXPECT_FALSE(GetSinglePayConfig(conf));
  EXPECT_FALSE(GetMultiPayConfig(conf));
  EXPECT_FALSE(GetSinglePayConfig(AppConf{}));  // empty lists, empty ShopName
  EXPECT_FALSE(GetMultiPayConfig(AppConf{}));
}

TEST(PayConfigTest, PublicKeyModeSettingsOfBothProvidersAndModes) {
  auto conf = ParseConf(R"(
ShopName: s
Single:
  - Name: s
    AliPay: {AliPayPublicKey: MIIBIjAN}
    WechatPay: {PublicKeyId: PUB_KEY_ID_01, PublicKeyPath: /k/pub.pem, PlatformCertificates: yes}
Multi:
  - Name: s
    AliPay: {alipaypublickey: MIIBmulti}
    WechatPay: {publickeyid: PUB_KEY_ID_02, publickeypath: /k/multi.pem}
)").value();
  const auto single = GetSinglePayConfig(conf).value();
  EXPECT_EQ(single.AliPay.AliPayPublicKey, "MIIBIjAN");
  EXPECT_EQ(single.WechatPay.PublicKeyId, "PUB_KEY_ID_01");
  EXPECT_EQ(single.WechatPay.PublicKeyPath, "/k/pub.pem");
  EXPECT_TRUE(single.WechatPay.PlatformCertificates);
  const auto multi = GetMultiPayConfig(conf).value();
  EXPECT_EQ(multi.AliPay.AliPayPublicKey, "MIIBmulti");
  EXPECT_EQ(multi.WechatPay.PublicKeyId, "PUB_KEY_ID_02");
  EXPECT_EQ(multi.WechatPay.PublicKeyPath, "/k/multi.pem");
  EXPECT_FALSE(multi.WechatPay.PlatformCertificates);
}

}  // namespace
}  // namespace paysvc::conf
