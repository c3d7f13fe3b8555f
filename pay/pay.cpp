#include "pay/pay.hpp"

#include "log/logger.hpp"
#include "pay/alipay/account.hpp"
#include "pay/wechatpay/account.hpp"

namespace paysvc::pay {
namespace {

// The one plan of the accounts, in the order they are built, checked and
// logged: a new account is its folder and one line here.
std::vector<AccountPlan> Plan(const conf::AppConf& conf, const PayOptions& options) {
  const auto single = conf::GetSinglePayConfig(conf);
  const auto multi = conf::GetMultiPayConfig(conf);
  const std::string& shop = conf.ShopName;
  std::vector<AccountPlan> out;
  out.push_back(alipay::PlanAccount(SINGLE, "SingleAlipayClient", "Single", shop, single ? &single->AliPay : nullptr,
                                    options));
  out.push_back(wechatpay::PlanAccount(SINGLE, "SingleWechatpayClient", "Single", shop,
                                       single ? &single->WechatPay : nullptr, options));
  out.push_back(alipay::PlanAccount(MULTI, "MultiAlipayClient", "Multi", shop, multi ? &multi->AliPay : nullptr, options));
  out.push_back(wechatpay::PlanAccount(MULTI, "MultiWechatpayClient", "Multi", shop, multi ? &multi->WechatPay : nullptr,
                                       options));
  return out;
}

Registry::Entry Build(const AccountPlan& p) {
  Registry::Entry e = p.Build();
  e.Enabled = p.Check().Enabled();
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
  return PlanOf(plan, {ALIPAY, SINGLE}).Build().Alipay;
}

std::shared_ptr<const wechatpay::Client> NewSingleWechatPay(const conf::AppConf& conf, const PayOptions& options) {
  const auto plan = Plan(conf, options);
  return PlanOf(plan, {WECHATPAY, SINGLE}).Build().Wechat;
}

std::shared_ptr<const alipay::Client> NewMultiAlipay(const conf::AppConf& conf, const PayOptions& options) {
  const auto plan = Plan(conf, options);
  return PlanOf(plan, {ALIPAY, MULTI}).Build().Alipay;
}

std::shared_ptr<const wechatpay::Client> NewMultiWechatPay(const conf::AppConf& conf, const PayOptions& options) {
  const auto plan = Plan(conf, options);
  return PlanOf(plan, {WECHATPAY, MULTI}).Build().Wechat;
}

std::vector<ClientReport> CheckPay(const conf::AppConf& conf) {
  std::vector<ClientReport> out;
  for (const auto& p : Plan(conf, {})) out.push_back(p.Check());
  return out;
}

Registry NewPay(const conf::AppConf& conf, const PayOptions& options) {
  std::vector<Registry::Entry> entries;
  for (const auto& p : Plan(conf, options)) entries.push_back(Build(p));
  return Registry(std::move(entries));
}

}  // namespace paysvc::pay
