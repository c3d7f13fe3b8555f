// The two Alipay accounts: the service's own application (direct) and the
// service provider acting for its sub-merchants, whose every call carries the
// sub-merchant's app_auth_token and whose payments name its seller_id.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pay/alipay/build.hpp"
#include "pay/alipay/client.hpp"
#include "pay/alipay/sign.hpp"
#include "pay/pay.hpp"
#include "pay/provider.hpp"

namespace paysvc::pay::alipay {

// What an account is built from: the client (null when it could not be
// built) and the keys notifications verify with (none without settings).
struct AccountSettings {
  std::shared_ptr<const Client> client;
  std::optional<VerifyKeySettings> notify_keys;
  std::string app_id{};  // the configured app id, built or not
};

std::shared_ptr<const Provider> NewAccount(int32_t mode, AccountSettings settings);

// The plan of the account of mode, from its client's settings and
// notification keys (none: no record for the shop in list).
AccountPlan PlanAccount(int32_t mode, std::string field, std::string list, std::string shop,
                        std::optional<Settings> settings, std::optional<VerifyKeySettings> keys);

// The same from a record of the configuration (null: none).
template <class Params>
AccountPlan PlanAccount(int32_t mode, std::string field, std::string list, std::string shop, const Params* p,
                        const PayOptions& options) {
  if (p == nullptr) return PlanAccount(mode, std::move(field), std::move(list), std::move(shop), std::nullopt, std::nullopt);
  Settings s;
  s.AppId = p->AppId;
  s.PrivateKey = p->PrivateKey;
  s.IsProd = p->IsProd;
  s.ReturnUrl = p->ReturnUrl;
  s.NotifyUrl = p->NotifyUrl;
  s.AppCertPath = p->AppCertPath;
  s.AliPayRootCertPath = p->AliPayRootCertPath;
  s.AliPayPublicCertPath = p->AliPayPublicCertPath;
  s.AliPayPublicKey = p->AliPayPublicKey;
  s.GatewayUrl = p->GatewayUrl;
  s.Http = options.Http;
  s.Calls = CallReporting{options.Calls, mode == MULTI ? "multi" : "single"};
  VerifyKeySettings keys{p->AliPayPublicKey, p->AppCertPath, p->AliPayRootCertPath, p->AliPayPublicCertPath};
  return PlanAccount(mode, std::move(field), std::move(list), std::move(shop), std::move(s), std::move(keys));
}

// The debug form of a pre-created trade's answer, as the console shows it.
std::string DebugForm(const TradePrecreateResponse& r);

// Whole fen as Alipay's two-decimal yuan (1999 -> 19.99).
double FenYuan(int64_t fen);

}  // namespace paysvc::pay::alipay
