// The provider accounts, built once at start-up from one plan of the
// configuration, which start-up, the configuration check and readiness all
// read. Each account is a pay::Provider found by (provider, mode); nothing
// else chooses among them.
//
// An account whose client cannot be built stays in the registry without it,
// after its failure is logged: its calls then fail without calling the
// provider. Nothing in the registry changes once built.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conf/app_conf.hpp"
#include "pay/alipay/client.hpp"
#include "pay/call_observer.hpp"
#include "pay/client_report.hpp"
#include "pay/http_client.hpp"
#include "pay/provider.hpp"
#include "pay/wechatpay/client.hpp"

namespace paysvc::pay {

// What the configuration file does not carry: the transport of all four
// clients (tests trust their gateway's CA through it).
struct PayOptions {
  HttpClientOptions Http;
  // Hears of every provider call, by merchant mode; none: no one.
  std::shared_ptr<CallObserver> Calls;
};

class Registry {
 public:
  // One account as the registry holds it.
  struct Entry {
    std::shared_ptr<const Provider> Account;
    // The account's client, for what is no trade call (the statements'
    // downloads); null when not built.
    std::shared_ptr<const alipay::Client> Alipay;
    std::shared_ptr<const wechatpay::Client> Wechat;
    // The configuration asks for it: an account without settings is left off on purpose.
    bool Enabled = false;
    // The same account without its client (WithoutClient).
    std::shared_ptr<const Provider> Unbuilt;
  };

  Registry() = default;
  explicit Registry(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // The account of (payMode, mode); null for a pair no account serves.
  const Provider* Find(int32_t pay_mode, int32_t mode) const;
  const Provider* Find(AccountKey key) const { return Find(key.PayMode, key.Mode); }
  // The account that serves a payment of (payMode, mode) for seller_key: a
  // WeChat Pay request of no sub-merchant (no key, or the platform's own) is
  // the direct account's.
  static AccountKey Serving(int32_t pay_mode, int32_t mode, const std::string& seller_key);
  const std::vector<Entry>& Entries() const { return entries_; }
  const Entry* EntryOf(AccountKey key) const;

  std::shared_ptr<const alipay::Client> AlipayClient(int32_t mode) const;
  std::shared_ptr<const wechatpay::Client> WechatClient(int32_t mode) const;

  // The same accounts but one, whose client is left out (tests).
  Registry WithoutClient(AccountKey key) const;

  // Writes "初始化支付客户端" to the log at info level.
  void Connect() const;

 private:
  std::vector<Entry> entries_;
};

// One account of the start-up plan: its check and its build, from the same
// settings, so that start-up, -check and readiness cannot disagree.
struct AccountPlan {
  AccountKey Key;
  std::string Field;                       // the -check report's name, "SingleAlipayClient"
  std::function<ClientReport()> Check;     // no client that talks to the network, no log line
  std::function<Registry::Entry()> Build;  // logs what it cannot build
};

// An account plan's check: what its settings lack (through the provider's own
// CheckClient, found by argument-dependent lookup), or that no entry of list
// is the shop's; named field either way.
template <class Settings>
std::function<ClientReport()> PlanCheck(std::string field, std::string list, std::string shop,
                                        std::optional<Settings> settings) {
  return [field = std::move(field), list = std::move(list), shop = std::move(shop), settings = std::move(settings)] {
    ClientReport r;
    if (settings) {
      r = CheckClient(*settings);
    } else {
      r.Problems.push_back("no " + list + " entry has the Name \"" + shop + "\"");
    }
    r.Name = field;
    return r;
  };
}

// The platform's own sub-merchant: a request without a seller key is its.
inline constexpr std::string_view kDefaultSellerKey = "tavix";

// Builds single Alipay, single WeChat Pay, multi Alipay, multi WeChat Pay, in
// that order, each from the record of conf selected by ShopName.
Registry NewPay(const conf::AppConf& conf, const PayOptions& options = {});

// What NewPay would build, in the same order, found without building any
// client that talks to the network and without a log line.
std::vector<ClientReport> CheckPay(const conf::AppConf& conf);

// Each builds one client and returns it (null when it was not built).
std::shared_ptr<const alipay::Client> NewSingleAlipay(const conf::AppConf& conf, const PayOptions& options = {});
std::shared_ptr<const wechatpay::Client> NewSingleWechatPay(const conf::AppConf& conf, const PayOptions& options = {});
std::shared_ptr<const alipay::Client> NewMultiAlipay(const conf::AppConf& conf, const PayOptions& options = {});
std::shared_ptr<const wechatpay::Client> NewMultiWechatPay(const conf::AppConf& conf, const PayOptions& options = {});

}  // namespace paysvc::pay
