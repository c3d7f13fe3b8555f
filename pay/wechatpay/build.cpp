#include "pay/wechatpay/build.hpp"

#include "log/logger.hpp"
#include "pay/crypto.hpp"

namespace paysvc::pay::wechatpay {

std::shared_ptr<const Client> NewClient(const Settings& s) {
  ClientConfig config;
  config.MchId = s.MchId;
  config.SerialNo = s.SerialNo;
  config.ApiV3Key = s.ApiV3Key;
  // An unreadable key file is not reported by itself: the empty key makes the
  // creation fail with "missing wechat init parameter".
  if (auto key = ReadFile(s.PrivateKey); key) config.PrivateKey = std::move(*key);
  config.PublicKeyId = s.PublicKeyId;
  // Like the key file: an unreadable one leaves the text empty and the creation fails.
  if (!s.PublicKeyPath.empty()) {
    if (auto pub = ReadFile(s.PublicKeyPath); pub) config.PublicKey = std::move(*pub);
  }
  config.WithPlatformCertificates = s.WithPlatformCertificates;
  config.BaseUrl = s.BaseUrl;
  config.RefreshPeriod = s.RefreshPeriod;
  config.Http = s.Http;
  config.DebugLog = [](const std::string& line) { log::Debugf("%s", line); };
  config.ErrorLog = [](const std::string& line) { log::Error(line); };

  auto created = Client::New(std::move(config));
  if (!created) {
    log::Error(created.error().text);
    return nullptr;
  }
  std::unique_ptr<Client> client = std::move(*created);
  if (auto ok = client->AutoVerifySign(); !ok) {
    log::Error(ok.error().text);
    return nullptr;
  }
  return std::shared_ptr<const Client>(std::move(client));
}

}  // namespace paysvc::pay::wechatpay
