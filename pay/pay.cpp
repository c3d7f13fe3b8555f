#include "pay/pay.hpp"

#include "log/logger.hpp"
#include "pay/alipay/build.hpp"
#include "pay/alipay/errors.hpp"
#include "pay/wechatpay/build.hpp"

namespace paysvc::pay {
namespace {

// The merchant mode each client's calls are reported under.
constexpr const char* kSingle = "single";
constexpr const char* kMulti = "multi";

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
std::shared_ptr<const alipay::Client> BuildAlipay(const AliPayParams& p, const PayOptions& options, const char* mode) {
  return alipay::NewClient(AlipaySettings(p, options, mode));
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

template <class WechatPayParams>
std::shared_ptr<const wechatpay::Client> BuildWechat(const WechatPayParams& p, const PayOptions& options,
                                                     const char* mode) {
  return wechatpay::NewClient(WechatSettings(p, options, mode));
}

ClientReport NoRecord(const char* name, const char* list, const std::string& shop) {
  ClientReport r;
  r.Name = name;
  r.Problems.push_back(std::string("no ") + list + " entry has the Name \"" + shop + "\"");
  return r;
}

template <class Report>
ClientReport Named(const char* name, Report r) {
  r.Name = name;
  return r;
}

// Without a record for the shop there is nothing to build the client from;
// that is logged like any other missing setting.
void LogNoAlipayRecord() { log::Errorf("支付宝客户端创建失败%v", alipay::kMissingInitParam); }
void LogNoWechatRecord() { log::Error(wechatpay::kMissingInitParameter); }

}  // namespace

void Pay::Connect() const { log::Info("初始化支付客户端"); }

std::shared_ptr<const alipay::Client> NewSingleAlipay(const conf::AppConf& conf, const PayOptions& options) {
  auto record = conf::GetSinglePayConfig(conf);
  if (!record) LogNoAlipayRecord();
  return record ? BuildAlipay(record->AliPay, options, kSingle) : nullptr;
}

std::shared_ptr<const wechatpay::Client> NewSingleWechatPay(const conf::AppConf& conf, const PayOptions& options) {
  auto record = conf::GetSinglePayConfig(conf);
  if (!record) LogNoWechatRecord();
  return record ? BuildWechat(record->WechatPay, options, kSingle) : nullptr;
}

std::shared_ptr<const alipay::Client> NewMultiAlipay(const conf::AppConf& conf, const PayOptions& options) {
  auto record = conf::GetMultiPayConfig(conf);
  if (!record) LogNoAlipayRecord();
  return record ? BuildAlipay(record->AliPay, options, kMulti) : nullptr;
}

std::shared_ptr<const wechatpay::Client> NewMultiWechatPay(const conf::AppConf& conf, const PayOptions& options) {
  auto record = conf::GetMultiPayConfig(conf);
  if (!record) LogNoWechatRecord();
  return record ? BuildWechat(record->WechatPay, options, kMulti) : nullptr;
}

std::vector<ClientReport> CheckPay(const conf::AppConf& conf) {
  const auto single = conf::GetSinglePayConfig(conf);
  const auto multi = conf::GetMultiPayConfig(conf);
  const PayOptions options;
  std::vector<ClientReport> out;
  out.push_back(single ? Named("SingleAlipayClient", alipay::CheckClient(AlipaySettings(single->AliPay, options, kSingle)))
                       : NoRecord("SingleAlipayClient", "Single", conf.ShopName));
  out.push_back(single ? Named("SingleWechatpayClient", wechatpay::CheckClient(WechatSettings(single->WechatPay, options, kSingle)))
                       : NoRecord("SingleWechatpayClient", "Single", conf.ShopName));
  out.push_back(multi ? Named("MultiAlipayClient", alipay::CheckClient(AlipaySettings(multi->AliPay, options, kMulti)))
                      : NoRecord("MultiAlipayClient", "Multi", conf.ShopName));
  out.push_back(multi ? Named("MultiWechatpayClient", wechatpay::CheckClient(WechatSettings(multi->WechatPay, options, kMulti)))
                      : NoRecord("MultiWechatpayClient", "Multi", conf.ShopName));
  return out;
}

Pay NewPay(const conf::AppConf& conf, const PayOptions& options) {
  Pay p;
  p.SingleAlipayClient = NewSingleAlipay(conf, options);
  p.SingleWechatpayClient = NewSingleWechatPay(conf, options);
  p.MultiAlipayClient = NewMultiAlipay(conf, options);
  p.MultiWechatpayClient = NewMultiWechatPay(conf, options);
  return p;
}

}  // namespace paysvc::pay
