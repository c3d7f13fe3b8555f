#include "pay/wechatpay/build.hpp"

#include "log/logger.hpp"
#include "pay/crypto.hpp"
#include "pay/wechatpay/aead.hpp"

namespace paysvc::pay::wechatpay {

namespace {

ClientConfig ConfigOf(const Settings& s, std::string key_pem, std::string public_key_pem) {
  ClientConfig config;
  config.MchId = s.MchId;
  config.SerialNo = s.SerialNo;
  config.ApiV3Key = s.ApiV3Key;
  config.PrivateKey = std::move(key_pem);
  config.PublicKeyId = s.PublicKeyId;
  config.PublicKey = std::move(public_key_pem);
  config.WithPlatformCertificates = s.WithPlatformCertificates;
  config.BaseUrl = s.BaseUrl;
  config.RefreshPeriod = s.RefreshPeriod;
  config.Http = s.Http;
  config.Calls = s.Calls;
  return config;
}

// A PEM block or its base64 body where the path of a file belongs: a value
// that must never be repeated in a report.
bool LooksLikeKeyText(std::string_view v) {
  if (v.find("-----") != std::string_view::npos || v.find('\n') != std::string_view::npos) return true;
  // An absolute or relative path; a key's base64 body starts with 'M' (DER's SEQUENCE).
  if (v.size() < 40 || v.starts_with('/') || v.starts_with('.')) return false;
  for (char c : v) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
    if (!base64) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const Client> NewClient(const Settings& s) {
  // An unreadable key file is not reported by itself: the empty key makes the
  // creation fail with "missing wechat init parameter".
  auto key = ReadFile(s.PrivateKey);
  // Likewise an unreadable public key file (public-key mode).
  auto public_key = s.PublicKeyPath.empty() ? utils::Result<std::string>("") : ReadFile(s.PublicKeyPath);
  ClientConfig config =
      ConfigOf(s, key ? std::move(*key) : std::string(), public_key ? std::move(*public_key) : std::string());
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

ClientReport CheckClient(const Settings& s) {
  ClientReport r;
  for (const std::string* given : {&s.MchId, &s.SerialNo, &s.ApiV3Key, &s.PrivateKey, &s.PublicKeyId,
                                   &s.PublicKeyPath, &s.BaseUrl}) {
    if (!given->empty()) r.Configured = true;
  }
  if (s.MchId.empty()) r.Problems.push_back("MchId is empty");
  if (s.SerialNo.empty()) r.Problems.push_back("SerialNo is empty");
  if (s.ApiV3Key.empty()) {
    r.Problems.push_back("ApiV3Key is empty");
  } else if (s.ApiV3Key.size() != kApiV3KeySize) {
    r.Problems.push_back("ApiV3Key is " + std::to_string(s.ApiV3Key.size()) + " bytes long, not " +
                         std::to_string(kApiV3KeySize));
  }
  std::string key;
  if (s.PrivateKey.empty()) {
    r.Problems.push_back("PrivateKey (the path of the key file) is empty");
  } else if (LooksLikeKeyText(s.PrivateKey)) {
    r.Problems.push_back("PrivateKey holds a key itself, not the path of its PEM file (the value is not shown)");
  } else if (auto read = ReadFile(s.PrivateKey); !read) {
    r.Problems.push_back("PrivateKey: " + read.error().text);
  } else {
    key = std::move(*read);
  }
  std::string public_key;
  if (!s.PublicKeyId.empty() || !s.PublicKeyPath.empty()) {
    if (s.PublicKeyId.empty()) r.Problems.push_back("PublicKeyId is empty (PublicKeyPath is set)");
    if (s.PublicKeyPath.empty()) {
      r.Problems.push_back("PublicKeyPath is empty (PublicKeyId is set)");
    } else if (auto read = ReadFile(s.PublicKeyPath); !read) {
      r.Problems.push_back("PublicKeyPath: " + read.error().text);
    } else {
      public_key = std::move(*read);
    }
  }
  if (!r.Problems.empty()) return r;
  auto created = Client::New(ConfigOf(s, std::move(key), std::move(public_key)));
  if (!created) {
    r.Problems.push_back(created.error().text);
    return r;
  }
  if (!s.PublicKeyId.empty()) r.Notes.push_back("platform public key " + s.PublicKeyId);
  if (s.PublicKeyId.empty() || s.WithPlatformCertificates) {
    r.Notes.push_back("platform certificates downloaded at start from " + (*created)->BaseUrl() +
                      "/v3/certificates (not checked here)");
  }
  return r;
}

}  // namespace paysvc::pay::wechatpay
