#include "pay/alipay/build.hpp"

#include "log/logger.hpp"
#include "pay/crypto.hpp"

namespace paysvc::pay::alipay {

std::shared_ptr<const Client> NewClient(const Settings& s) {
  auto created = Client::New(s.AppId, s.PrivateKey, s.IsProd);
  if (!created) {
    log::Errorf("支付宝客户端创建失败%v", created.error());
    return nullptr;
  }
  std::unique_ptr<Client> client = std::move(*created);
  client->DebugSwitch(true);
  client->SetReturnUrl(s.ReturnUrl).SetNotifyUrl(s.NotifyUrl).SetGatewayUrl(s.GatewayUrl).SetHttpOptions(s.Http);

  const VerifyKeySettings keys{s.AliPayPublicKey, s.AppCertPath, s.AliPayRootCertPath, s.AliPayPublicCertPath};
  if (keys.PublicKeyMode()) {
    // No certificates, so no "app_cert_sn" or "alipay_root_cert_sn" either.
    if (auto ok = client->AutoVerifySign(FormatPublicKey(s.AliPayPublicKey)); !ok) {
      log::Errorf("AutoVerifySign,err:%v", ok.error());
      return nullptr;
    }
    return std::shared_ptr<const Client>(std::move(client));
  }

  bool verify_ok = true;
  auto cert = ReadFile(s.AliPayPublicCertPath);
  if (!cert) {
    log::Errorf("自动验签错误%v", cert.error());
    verify_ok = false;
  }
  if (auto ok = client->AutoVerifySign(cert ? *cert : std::string()); !ok) {
    log::Errorf("AutoVerifySign,err:%v", ok.error());
    verify_ok = false;
  }
  if (auto ok = client->SetCertSnByPath(s.AppCertPath, s.AliPayRootCertPath, s.AliPayPublicCertPath); !ok) {
    log::Errorf("证书导入错误%v", ok.error());
  }
  if (!verify_ok) return nullptr;
  return std::shared_ptr<const Client>(std::move(client));
}

}  // namespace paysvc::pay::alipay
