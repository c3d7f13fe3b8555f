#include "pay/pay.hpp"

#include "log/logger.hpp"
#include "pay/alipay/build.hpp"
#include "pay/alipay/errors.hpp"
#include "pay/wechatpay/build.hpp"

namespace paysvc::pay {
namespace {

template <class AliPayParams>
std::shared_ptr<const alipay::Client> BuildAlipay(const AliPayParams& p, const PayOptions& options) {
  alipay::Settings s;
  s.AppId = p.AppId;
  s.PrivateKey = p.PrivateKey;
  s.IsProd = p.IsProd;
  s.ReturnUrl = p.ReturnUrl;
  s.NotifyUrl = p.NotifyUrl;
  s.AppCertPath = p.AppCertPath;
  s.AliPayRootCertPath = p.AliPayRootCertPath;
  s.AliPayPublicCertPath = p.AliPayPublicCertPath;
  s.GatewayUrl = p.GatewayUrl;
  s.Http = options.Http;
  return alipay::NewClient(s);
}

template <class WechatPayParams>
std::shared_ptr<const wechatpay::Client> BuildWechat(const WechatPayParams& p, const PayOptions& options) {
  wechatpay::Settings s;
  s.MchId = p.MchId;
  s.SerialNo = p.SerialNo;
  s.ApiV3Key = p.ApiV3Key;
  s.PrivateKey = p.PrivateKey;
  s.BaseUrl = p.BaseUrl;
  s.Http = options.Http;
  return wechatpay::NewClient(s);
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
  return record ? BuildAlipay(record->AliPay, options) : nullptr;
}

std::shared_ptr<const wechatpay::Client> NewSingleWechatPay(const conf::AppConf& conf, const PayOptions& options) {
  auto record = conf::GetSinglePayConfig(conf);
  if (!record) LogNoWechatRecord();
  return record ? BuildWechat(record->WechatPay, options) : nullptr;
}

std::shared_ptr<const alipay::Client> NewMultiAlipay(const conf::AppConf& conf, const PayOptions& options) {
  auto record = conf::GetMultiPayConfig(conf);
  if (!record) LogNoAlipayRecord();
  return record ? BuildAlipay(record->AliPay, options) : nullptr;
}

std::shared_ptr<const wechatpay::Client> NewMultiWechatPay(const conf::AppConf& conf, const PayOptions& options) {
  auto record = conf::GetMultiPayConfig(conf);
  if (!record) LogNoWechatRecord();
  return record ? BuildWechat(record->WechatPay, options) : nullptr;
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
