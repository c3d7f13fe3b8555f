// Building one Alipay client from the merchant settings, with the log lines
// the operators know: a client that cannot be built is left absent.
#pragma once

#include <memory>
#include <string>

#include "pay/alipay/client.hpp"
#include "pay/call_observer.hpp"
#include "pay/client_report.hpp"
#include "pay/http_client.hpp"

namespace paysvc::pay::alipay {

struct Settings {
  std::string AppId;
  std::string PrivateKey;  // the base64 body without marker lines
  bool IsProd = false;
  std::string ReturnUrl;
  std::string NotifyUrl;
  std::string AppCertPath;
  std::string AliPayRootCertPath;
  std::string AliPayPublicCertPath;
  // Public-key mode when set and no certificate path is: the Alipay public key text.
  std::string AliPayPublicKey;
  // Overrides the gateway picked by IsProd when not empty.
  std::string GatewayUrl;
  HttpClientOptions Http;
  CallReporting Calls;
};

// Null when the client could not be built; every failure is logged at error
// level ("支付宝客户端创建失败%v", "自动验签错误%v", "证书导入错误%v"; in
// public-key mode "AutoVerifySign,err:%v" for a key that does not load).
std::shared_ptr<const Client> NewClient(const Settings& settings);

// The steps of NewClient, logging nothing: every reason the client would be
// absent, and the gateway and certificate SNs an enabled one would use.
ClientReport CheckClient(const Settings& settings);

}  // namespace paysvc::pay::alipay
