// The parts of the strategies that need no provider: selection, banners,
// trade numbers, expiry times, refusal texts and the console debug forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "bus/console_format.hpp"
#include "bus/debug_form.hpp"
#include "bus/multi_ali_pay.hpp"
#include "bus/multi_wechat_pay.hpp"
#include "bus/pay_mod.hpp"
#include "bus/single_ali_pay.hpp"
#include "bus/single_wechat_pay.hpp"

namespace paysvc::bus {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(PayModTest, PicksOneStrategyPerPairAndPrintsItsLine) {
  const struct {
    int pay_type, category;
    const char* line;  // nullptr: no strategy
    bool (*is)(PayInf*);
  } cases[] = {
      {ALIPAY, SINGLE, "=================single aplipay====================\n",
       [](PayInf* p) { return dynamic_cast<SingleAliPay*>(p) != nullptr; }},
      {WECHATPAY, SINGLE, "=================single wechat====================\n",
       [](PayInf* p) { return dynamic_cast<SingleWechatPay*>(p) != nullptr; }},
      {ALIPAY, MULTI, "=================multi aplipay====================\n",
       [](PayInf* p) { return dynamic_cast<MutliAliPay*>(p) != nullptr; }},
      {WECHATPAY, MULTI, "=================multi wechat====================\n",
       [](PayInf* p) { return dynamic_cast<MutliWechatPay*>(p) != nullptr; }},
      {2, SINGLE, nullptr, nullptr},
      {ALIPAY, 2, nullptr, nullptr},
      {-1, MULTI, nullptr, nullptr},
      {WECHATPAY, -1, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    CaptureStdout();
    auto s = PayMod(std::make_shared<pay::Deps>(), c.pay_type, c.category);
    const std::string out = GetCapturedStdout();
    if (c.line == nullptr) {
      EXPECT_EQ(s, nullptr) << c.pay_type << "," << c.category;
      EXPECT_EQ(out, "") << c.pay_type << "," << c.category;
    } else {
      ASSERT_NE(s, nullptr) << c.line;
      EXPECT_TRUE(c.is(s.get())) << c.line;
      EXPECT_EQ(out, c.line);
    }
  }
  // Each line: 17 equals signs, the words, 20 equals signs.
  EXPECT_EQ(std::string("=================single aplipay===================="),
            std::string(17, '=') + "single aplipay" + std::string(20, '='));
}

TEST(ConsoleFormatTest, ApiAndStreamBanners) {
  const std::string api_rule = std::string(32, '-') + "【Api】" + std::string(44, '-') + "\n";
  const std::string stream_rule = std::string(32, '-') + "【Stream】" + std::string(41, '-') + "\n";
  const std::string end = "\n" + std::string(83, '-') + "\n";
  const struct {
    std::vector<std::string_view> options;
    std::string text;
  } cases[] = {
      {{}, api_rule + "\n[subject] => pay.single.crateQr\n" + end},
      {{"api"}, api_rule + "\n[subject] => pay.single.crateQr\n" + end},
      {{"Stream", "n"}, api_rule + "\n[subject] => pay.single.crateQr\n" + end},
      {{"stream", "succ"}, stream_rule + "\n[name] => succ\n[topic] => pay.single.crateQr\n[queue] => queue-1\n" + end},
      {{"stream", "succ", "q-9"},
       stream_rule + "\n[name] => succ\n[topic] => pay.single.crateQr\n[queue] => q-9\n" + end},
      {{"stream", "succ", "q-9", "extra"},
       stream_rule + "\n[name] => succ\n[topic] => pay.single.crateQr\n[queue] => q-9\n" + end},
      {{"stream"}, stream_rule + "\n[name] => \n[topic] => pay.single.crateQr\n[queue] => queue-1\n" + end},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleFormatText("pay.single.crateQr", c.options), c.text) << c.options.size();
  }
  CaptureStdout();
  ConsoleFormat("comm.pay.multiPay.createqr");
  EXPECT_EQ(GetCapturedStdout(), api_rule + "\n[subject] => comm.pay.multiPay.createqr\n" + end);
  CaptureStdout();
  ConsoleFormat("app.paysucc", {"stream", "app-pay-succ"});
  EXPECT_EQ(GetCapturedStdout(),
            stream_rule + "\n[name] => app-pay-succ\n[topic] => app.paysucc\n[queue] => queue-1\n" + end);
}

TEST(OutTradeNoTest, ProjectUnderscoreAndLowercaseHexId) {
  comm::pay::OrderMsg o;
  o.Project = "mall";
  o.Id = utils::ObjectId::FromHex("64B7F0C2A1D3E4F5A6B7C8D9").value();
  EXPECT_EQ(OutTradeNo(o), "mall_64b7f0c2a1d3e4f5a6b7c8d9");
  o.Project.clear();
  o.Id = {};
  EXPECT_EQ(OutTradeNo(o), "_000000000000000000000000");
}

// Runs with TZ set to a zone and restores the previous one.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeExpireTest, TenMinutesAheadInWholeSecondsWithTheLocalOffset) {
  using namespace std::chrono;
  // 2024-05-01T02:20:30.750Z is 10:20:30 in Shanghai.
  const auto at = sys_days{2024y / 5 / 1} + 2h + 20min + 30s + 750ms;
  const struct {
    const char* tz;
    system_clock::time_point now;
    const char* text;
  } cases[] = {
      {"Asia/Shanghai", at, "2024-05-01T10:30:30+08:00"},
      {"UTC", at, "2024-05-01T02:30:30Z"},
      {"America/St_Johns", at, "2024-05-01T00:00:30-02:30"},
      // 01:55 local on the night the clocks go forward: the expiry is in summer time.
      {"Europe/Berlin", sys_days{2024y / 3 / 31} + 55min, "2024-03-31T03:05:00+02:00"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(TimeExpire(c.now), c.text) << c.tz;
  }
}

TEST(WechatRefusalTextTest, MessageOfATextOnlyObjectElseTheWholeBody) {
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {R"({"code":"PARAM_ERROR","message":"参数错误"})", "参数错误"},
      {R"({"code":"PARAM_ERROR","message":"参数错误","detail":{"field":"/amount"}})",
       R"({"code":"PARAM_ERROR","message":"参数错误","detail":{"field":"/amount"}})"},
      {R"({"code":"PARAM_ERROR","message":""})", R"({"code":"PARAM_ERROR","message":""})"},
      {R"({"code":"PARAM_ERROR"})", R"({"code":"PARAM_ERROR"})"},
      {R"({"code":"PARAM_ERROR","message":"m","n":1})", R"({"code":"PARAM_ERROR","message":"m","n":1})"},
      {R"(["message"])", R"(["message"])"},
      {"<html>bad gateway</html>", "<html>bad gateway</html>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WechatRefusalText(c.body), c.text) << c.body;
}

TEST(H5SceneTypeTest, OnlyTheThreeDeviceNamesMakeAnH5Order) {
  EXPECT_EQ(H5SceneType("iphone"), "iOS");
  EXPECT_EQ(H5SceneType("andriod"), "Android");
  EXPECT_EQ(H5SceneType("wap"), "Wap");
  for (const char* native : {"", "ios", "android", "IPHONE", "Wap", "pc"}) {
    EXPECT_EQ(H5SceneType(native), std::nullopt) << native;
  }
}

TEST(DebugFormTest, NamesTypeAndFieldsAndNeverTheAuthToken) {
  model::MultiSeller s{"65a1b2c3d4e5f60718293a4b", "shop-a", "1900000109", "token-secret", "2088000000000001"};
  const std::string text = DebugForm(s);
  EXPECT_EQ(text, R"(model.MultiSeller{Id:"65a1b2c3d4e5f60718293a4b", Key:"shop-a", WechatSellerId:"1900000109", )"
                  R"(AlipaySellerId:"2088000000000001"})");
  EXPECT_EQ(text.find("token-secret"), std::string::npos);

  comm::pay::OrderMsg o;
  o.Id = utils::ObjectId::FromHex("64b7f0c2a1d3e4f5a6b7c8d9").value();
  o.Name = "会员 \"gold\"";
  o.Amount = 19.9;
  o.Project = "mall";
  EXPECT_EQ(DebugForm(o), R"(pay.OrderMsg{Id:"64b7f0c2a1d3e4f5a6b7c8d9", Name:"会员 \"gold\"", Amount:19.9, )"
                          R"(PayMod:<nil>, ExpireTime:"0001-01-01T00:00:00Z", Project:"mall", Os:"", Ip:"", )"
                          R"(SellerKey:"", SubId:""})");
}

TEST(ContextTest, CancellationAndDeadline) {
  EXPECT_TRUE(Context().Err());
  EXPECT_EQ(Context().Remaining(), std::nullopt);

  std::stop_source src;
  Context c(src.get_token());
  EXPECT_TRUE(c.Err());
  src.request_stop();
  ASSERT_FALSE(c.Err());
  EXPECT_EQ(c.Err().error().text, "context canceled");

  auto d = Context::WithTimeout(std::chrono::seconds(30));
  ASSERT_TRUE(d.Remaining());
  EXPECT_GT(*d.Remaining(), std::chrono::seconds(29));
  auto past = Context(std::stop_token(), Context::Clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(past.Err());
  EXPECT_EQ(past.Err().error().text, "context deadline exceeded");
  EXPECT_EQ(past.Remaining(), std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace paysvc::bus
