// The four provider clients, built once at start-up from the configuration.
//
// A client that cannot be built is left absent (a null reference) after its
// failure is logged; the strategies then fail their requests without calling
// the provider. The clients are never replaced once built.
#pragma once

#include <memory>
#include <vector>

#include "conf/app_conf.hpp"
#include "pay/alipay/client.hpp"
#include "pay/call_observer.hpp"
#include "pay/client_report.hpp"
#include "pay/http_client.hpp"
#include "pay/wechatpay/client.hpp"

namespace paysvc::pay {

struct Pay {
  std::shared_ptr<const alipay::Client> SingleAlipayClient;
  std::shared_ptr<const wechatpay::Client> SingleWechatpayClient;
  std::shared_ptr<const alipay::Client> MultiAlipayClient;
  std::shared_ptr<const wechatpay::Client> MultiWechatpayClient;

  // Writes "初始化支付客户端" to the log at info level.
  void Connect() const;
};

// What the configuration file does not carry: the transport of all four
// clients (tests trust their gateway's CA through it).
struct PayOptions {
  HttpClientOptions Http;
  // Hears of every provider call, by merchant mode; none: no one.
  std::shared_ptr<CallObserver> Calls;
};

// Builds single Alipay, single WeChat Pay, multi Alipay, multi WeChat Pay, in
// that order, each from the record of conf selected by ShopName.
Pay NewPay(const conf::AppConf& conf, const PayOptions& options = {});

// What NewPay would build, in the same order, found without building any
// client that talks to the network and without a log line.
std::vector<ClientReport> CheckPay(const conf::AppConf& conf);

// Each builds one client and returns it (null when it was not built).
std::shared_ptr<const alipay::Client> NewSingleAlipay(const conf::AppConf& conf, const PayOptions& options = {});
std::shared_ptr<const wechatpay::Client> NewSingleWechatPay(const conf::AppConf& conf, const PayOptions& options = {});
std::shared_ptr<const alipay::Client> NewMultiAlipay(const conf::AppConf& conf, const PayOptions& options = {});
std::shared_ptr<const wechatpay::Client> NewMultiWechatPay(const conf::AppConf& conf, const PayOptions& options = {});

}  // namespace paysvc::pay
