#include "pay/pay.hpp"

#include <optional>

#include "log/logger.hpp"
#include "pay/alipay/account.hpp"
#include "pay/alipay/build.hpp"
#include "pay/alipay/errors.hpp"
#include "pay/wechatpay/account.hpp"
#include "pay/wechatpay/build.hpp"

namespace paysvc::pay {
namespace {

template <class AliPayParams>
alipay::Settings AlipaySettings(const AliPayParams& p, const PayOptions& options, const char* mode) {
  alipay::Settings s;
  s.AppId = p.AppId;
  s.PrivateKey = p.PrivateKey;
  s.IsProd = p.IsProd;
  s.ReturnUrl = p.ReturnUrl;
  s.NotifyUrl = p.NotifyUrl;
  s.AppCertPath = p.AppCertPath;
  s.AliPayRootCertPath = p.AliPayRootCertPath;
  s.AliPayPublicCertPath = p.AliPayPublicCertPath;
  s.AliPayPublicKey = p.AliPayPublicKey;
  s.GatewayUrl = p.GatewayUrl;
  s.Http = options.Http;
  s.Calls = CallReporting{options.Calls, mode};
  return s;
}

template <class AliPayParams>
alipay::VerifyKeySettings AlipayKeys(const AliPayParams& p) {
  return {p.AliPayPublicKey, p.AppCertPath, p.AliPayRootCertPath, p.AliPayPublicCertPath};
}

template <class WechatPayParams>
wechatpay::Settings WechatSettings(const WechatPayParams& p, const PayOptions& options, const char* mode) {
  wechatpay::Settings s;
  s.MchId = p.MchId;
  s.SerialNo = p.SerialNo;
  s.ApiV3Key = p.ApiV3Key;
  s.PrivateKey = p.PrivateKey;
  s.PublicKeyId = p.PublicKeyId;
  s.PublicKeyPath = p.PublicKeyPath;
  s.WithPlatformCertificates = p.PlatformCertificates;
  s.BaseUrl = p.BaseUrl;
  s.Http = options.Http;
  s.Calls = CallReporting{options.Calls, mode};
  return s;
}

// One account of the plan: what it is built from, none without a record
// for the shop.
struct AccountPlan {
  AccountKey Key;
  const char* Field;  // the -check report's name
  const char* List;   // the configuration list its record is in
  std::optional<alipay::Settings> Alipay;
  std::optional<alipay::VerifyKeySettings> Keys;
  std::optional<wechatpay::Settings> Wechat;
  std::optional<wechatpay::AccountIds> Ids;
  bool HasRecord() const { return Alipay || Wechat; }
};

// The one plan of the four accounts, in the order they are built, checked and logged.
std::vector<AccountPlan> Plan(const conf::AppConf& conf, const PayOptions& options) {
  const auto single = conf::GetSinglePayConfig(conf);
  const auto multi = conf::GetMultiPayConfig(conf);
  std::vector<AccountPlan> out;
  AccountPlan sa{{ALIPAY, SINGLE}, "SingleAlipayClient", "Single", {}, {}, {}, {}};
  AccountPlan sw{{WECHATPAY, SINGLE}, "SingleWechatpayClient", "Single", {}, {}, {}, {}};
  AccountPlan ma{{ALIPAY, MULTI}, "MultiAlipayClient", "Multi", {}, {}, {}, {}};
  AccountPlan mw{{WECHATPAY, MULTI}, "MultiWechatpayClient", "Multi", {}, {}, {}, {}};
  if (single) {
    sa.Alipay = AlipaySettings(single->AliPay, options, "single");
    sa.Keys = AlipayKeys(single->AliPay);
    const auto& wx = single->WechatPay;
    sw.Wechat = WechatSettings(wx, options, "single");
    sw.Ids = wechatpay::AccountIds{wx.AppId, wx.MchId, "", wx.NotifyUrl, wx.ApiV3Key};
  }
  if (multi) {
    ma.Alipay = AlipaySettings(multi->AliPay, options, "multi");
    ma.Keys = AlipayKeys(multi->AliPay);
    const auto& wx = multi->WechatPay;
    mw.Wechat = WechatSettings(wx, options, "multi");
    mw.Ids = wechatpay::AccountIds{wx.AppId, wx.MchId, wx.SubMchId, wx.NotifyUrl, wx.ApiV3Key};
  }
  out.push_back(std::move(sa));
  out.push_back(std::move(sw));
  out.push_back(std::move(ma));
  out.push_back(std::move(mw));
  return out;
}

ClientReport Report(const AccountPlan& p, const std::string& shop) {
  ClientReport r;
  if (!p.HasRecord()) {
    r.Problems.push_back(std::string("no ") + p.List + " entry has the Name \"" + shop + "\"");
  } else {
    r = p.Alipay ? alipay::CheckClient(*p.Alipay) : wechatpay::CheckClient(*p.Wechat);
  }
  r.Name = p.Field;
  return r;
}

// Without a record for the shop there is nothing to build the client from;
// that is logged like any other missing setting.
void LogNoRecord(const AccountPlan& p) {
  if (p.Key.PayMode == ALIPAY) {
    log::Errorf("支付宝客户端创建失败%v", alipay::kMissingInitParam);
  } else {
    log::Error(wechatpay::kMissingInitParameter);
  }
}

Registry::Entry Build(const AccountPlan& p, const std::string& shop, bool enabled) {
  Registry::Entry e;
  e.Enabled = enabled;
  if (!p.HasRecord()) LogNoRecord(p);
  if (p.Key.PayMode == ALIPAY) {
    if (p.Alipay) e.Alipay = alipay::NewClient(*p.Alipay);
    e.Account = alipay::NewAccount(p.Key.Mode, {e.Alipay, p.Keys, p.Alipay ? p.Alipay->AppId : ""});
    e.Unbuilt = alipay::NewAccount(p.Key.Mode, {nullptr, p.Keys, p.Alipay ? p.Alipay->AppId : ""});
  } else {
    if (p.Wechat) e.Wechat = wechatpay::NewClient(*p.Wechat);
    e.Account = wechatpay::NewAccount(p.Key.Mode, {e.Wechat, p.Ids, shop});
    e.Unbuilt = wechatpay::NewAccount(p.Key.Mode, {nullptr, p.Ids, shop});
  }
  return e;
}

const AccountPlan& PlanOf(const std::vector<AccountPlan>& plan, AccountKey key) {
  for (const auto& p : plan) {
    if (p.Key == key) return p;
  }
  return plan.front();
}

}  // namespace

const Provider* Registry::Find(int32_t pay_mode, int32_t mode) const {
  const Entry* e = EntryOf({pay_mode, mode});
  return e != nullptr ? e->Account.get() : nullptr;
}

const Registry::Entry* Registry::EntryOf(AccountKey key) const {
  for (const auto& e : entries_) {
    if (e.Account && e.Account->Key() == key) return &e;
  }
  return nullptr;
}

AccountKey Registry::Serving(int32_t pay_mode, int32_t mode, const std::string& seller_key) {
  if (pay_mode == WECHATPAY && mode == MULTI && (seller_key.empty() || seller_key == kDefaultSellerKey)) {
    return {WECHATPAY, SINGLE};
  }
  return {pay_mode, mode};
}

std::shared_ptr<const alipay::Client> Registry::AlipayClient(int32_t mode) const {
  const Entry* e = EntryOf({ALIPAY, mode});
  return e != nullptr ? e->Alipay : nullptr;
}

std::shared_ptr<const wechatpay::Client> Registry::WechatClient(int32_t mode) const {
  const Entry* e = EntryOf({WECHATPAY, mode});
  return e != nullptr ? e->Wechat : nullptr;
}

Registry Registry::WithoutClient(AccountKey key) const {
  std::vector<Entry> out = entries_;
  for (auto& e : out) {
    if (!e.Account || !(e.Account->Key() == key)) continue;
    e.Account = e.Unbuilt;
    e.Alipay.reset();
    e.Wechat.reset();
  }
  return Registry(std::move(out));
}

void Registry::Connect() const { log::Info("初始化支付客户端"); }

std::shared_ptr<const alipay::Client> NewSingleAlipay(const conf::AppConf& conf, const PayOptions& options) {
  const auto plan = Plan(conf, options);
  return Build(PlanOf(plan, {ALIPAY, SINGLE}), conf.ShopName, false).Alipay;
}

std::shared_ptr<const wechatpay::Client> NewSingleWechatPay(const conf::AppConf& conf, const PayOptions& options) {
  const auto plan = Plan(conf, options);
  return Build(PlanOf(plan, {WECHATPAY, SINGLE}), conf.ShopName, false).Wechat;
}

std::shared_ptr<const alipay::Client> NewMultiAlipay(const conf::AppConf& conf, const PayOptions& options) {
  const auto plan = Plan(conf, options);
  return Build(PlanOf(plan, {ALIPAY, MULTI}), conf.ShopName, false).Alipay;
}

std::shared_ptr<const wechatpay::Client> NewMultiWechatPay(const conf::AppConf& conf, const PayOptions& options) {
  const auto plan = Plan(conf, options);
  return Build(PlanOf(plan, {WECHATPAY, MULTI}), conf.ShopName, false).Wechat;
}

std::vector<ClientReport> CheckPay(const conf::AppConf& conf) {
  std::vector<ClientReport> out;
  for (const auto& p : Plan(conf, {})) out.push_back(Report(p, conf.ShopName));
  return out;
}

Registry NewPay(const conf::AppConf& conf, const PayOptions& options) {
  std::vector<Registry::Entry> entries;
  for (const auto& p : Plan(conf, options)) entries.push_back(Build(p, conf.ShopName, Report(p, conf.ShopName).Enabled()));
  return Registry(std::move(entries));
}

}  // namespace paysvc::pay
