// Building one WeChat Pay client from the merchant settings, with the log
// lines the operators know: a client that cannot be built is left absent.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pay/call_observer.hpp"
#include "pay/client_report.hpp"
#include "pay/http_client.hpp"
#include "pay/wechatpay/client.hpp"

namespace paysvc::pay::wechatpay {

struct Settings {
  std::string MchId;
  std::string SerialNo;
  std::string ApiV3Key;
  std::string PrivateKey;  // path of the PEM file holding the merchant key
  std::string PublicKeyId;
  std::string PublicKeyPath;  // path of the PEM file holding the WeChat Pay public key
  bool WithPlatformCertificates = false;
  // Overrides the provider's production address when not empty.
  std::string BaseUrl;
  std::chrono::milliseconds RefreshPeriod = kDefaultRefreshPeriod;
  HttpClientOptions Http;
  CallReporting Calls;
};

// Null when the client could not be built or its first platform certificate
// download failed; either error is logged at error level. The client's debug
// output goes to the log at debug level, renewal failures at error level.
std::shared_ptr<const Client> NewClient(const Settings& settings);

// The steps of NewClient up to the first platform certificate download,
// which it leaves out (it calls the provider): every reason the client would
// be absent, and the address an enabled one would download from.
ClientReport CheckClient(const Settings& settings);

}  // namespace paysvc::pay::wechatpay
