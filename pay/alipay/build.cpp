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
  client->SetReturnUrl(s.ReturnUrl).SetNotifyUrl(s.NotifyUrl).SetGatewayUrl(s.GatewayUrl).SetHttpOptions(s.Http).SetCallReporting(s.Calls);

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

ClientReport CheckClient(const Settings& s) {
  ClientReport r;
  for (const std::string* given : {&s.AppId, &s.PrivateKey, &s.AppCertPath, &s.AliPayRootCertPath,
                                   &s.AliPayPublicCertPath, &s.AliPayPublicKey, &s.GatewayUrl, &s.NotifyUrl,
                                   &s.ReturnUrl}) {
    if (!given->empty()) r.Configured = true;
  }
  if (s.AppId.empty()) r.Problems.push_back("AppId is empty");
  if (s.PrivateKey.empty()) r.Problems.push_back("PrivateKey is empty");
  std::unique_ptr<Client> client;
  if (r.Problems.empty()) {
    auto created = Client::New(s.AppId, s.PrivateKey, s.IsProd);
    if (created) client = std::move(*created);
    else r.Problems.push_back("PrivateKey: " + created.error().text);
  }
  const VerifyKeySettings keys{s.AliPayPublicKey, s.AppCertPath, s.AliPayRootCertPath, s.AliPayPublicCertPath};
  if (keys.PublicKeyMode()) {
    if (!client || !r.Problems.empty()) return r;
    client->SetGatewayUrl(s.GatewayUrl);
    if (auto ok = client->AutoVerifySign(FormatPublicKey(s.AliPayPublicKey)); !ok) {
      r.Problems.push_back("AliPayPublicKey: no public key to verify answers with: " + ok.error().text);
      return r;
    }
    r.Notes.push_back("gateway " + client->GatewayUrl());
    r.Notes.push_back("public-key mode: answers and notifications verified with AliPayPublicKey, no certificate SNs");
    return r;
  }
  // Only the Alipay certificate decides whether the client is kept.
  if (!s.AliPayPublicKey.empty()) {
    r.Notes.push_back("warning: AliPayPublicKey is not used: a certificate path is set, so the client is in "
                      "certificate mode");
  }
  std::string public_cert;
  if (s.AliPayPublicCertPath.empty()) {
    r.Problems.push_back("AliPayPublicCertPath is empty");
  } else if (auto content = ReadFile(s.AliPayPublicCertPath); !content) {
    r.Problems.push_back("AliPayPublicCertPath: " + content.error().text);
  } else {
    public_cert = std::move(*content);
  }
  if (!client || !r.Problems.empty()) return r;

  client->SetGatewayUrl(s.GatewayUrl);
  if (auto ok = client->AutoVerifySign(public_cert); !ok) {
    r.Problems.push_back("AliPayPublicCertPath: no public key to verify answers with: " + ok.error().text);
    return r;
  }
  r.Notes.push_back("gateway " + client->GatewayUrl());
  // The service keeps a client whose SNs failed, but the gateway refuses its calls.
  if (auto ok = client->SetCertSnByPath(s.AppCertPath, s.AliPayRootCertPath, s.AliPayPublicCertPath); !ok) {
    r.Faults.push_back("certificate SNs not computable, calls would be refused: " + ok.error().text);
  } else {
    r.Notes.push_back("app_cert_sn " + client->AppCertSn() + ", alipay_root_cert_sn " + client->AliPayRootCertSn());
  }
  return r;
}

}  // namespace paysvc::pay::alipay
