// The two WeChat Pay accounts: the direct merchant and the service provider
// (partner) whose orders are made in a sub-merchant's name.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pay/pay.hpp"
#include "pay/provider.hpp"
#include "pay/wechatpay/build.hpp"
#include "pay/wechatpay/client.hpp"

namespace paysvc::pay::wechatpay {

// The ids and addresses of the account's record in the configuration.
struct AccountIds {
  std::string AppId;
  std::string MchId;
  std::string SubMchId;  // partner: the sub-merchant refunds are asked under
  std::string NotifyUrl;
  std::string ApiV3Key;  // secret
};

struct AccountSettings {
  std::shared_ptr<const Client> client;  // null when it could not be built
  std::optional<AccountIds> ids;         // none without a record for the shop
  std::string shop;                      // the configured shop, for the error text
};

std::shared_ptr<const Provider> NewAccount(int32_t mode, AccountSettings settings);

// The plan of the account of mode, from its client's settings and its ids
// (none: no record for the shop in list).
AccountPlan PlanAccount(int32_t mode, std::string field, std::string list, std::string shop,
                        std::optional<Settings> settings, std::optional<AccountIds> ids);

// The same from a record of the configuration (null: none). The partner's
// record names the sub-merchant refunds are asked under.
template <class Params>
AccountPlan PlanAccount(int32_t mode, std::string field, std::string list, std::string shop, const Params* p,
                        const PayOptions& options) {
  if (p == nullptr) return PlanAccount(mode, std::move(field), std::move(list), std::move(shop), std::nullopt, std::nullopt);
  Settings s;
  s.MchId = p->MchId;
  s.SerialNo = p->SerialNo;
  s.ApiV3Key = p->ApiV3Key;
  s.PrivateKey = p->PrivateKey;
  s.PublicKeyId = p->PublicKeyId;
  s.PublicKeyPath = p->PublicKeyPath;
  s.WithPlatformCertificates = p->PlatformCertificates;
  s.BaseUrl = p->BaseUrl;
  s.Http = options.Http;
  s.Calls = CallReporting{options.Calls, mode == MULTI ? "multi" : "single"};
  AccountIds ids{p->AppId, p->MchId, "", p->NotifyUrl, p->ApiV3Key};
  if constexpr (requires { p->SubMchId; }) ids.SubMchId = p->SubMchId;
  return PlanAccount(mode, std::move(field), std::move(list), std::move(shop), std::move(s), std::move(ids));
}

// "time_expire": ten minutes after now, whole seconds, RFC 3339 with the
// local offset at that moment ("Z" when it is zero).
std::string TimeExpire(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The "h5_info" "type" of an H5 payment ("iOS", "Android", "Wap"); none for
// an os that makes a Native order.
std::optional<std::string> H5SceneType(std::string_view os);

// The debug form of an answer, as the console shows it.
std::string DebugForm(const Answer& a);

inline constexpr std::string_view kNoPayerOpenId = "a JSAPI payment needs the payer's openId";

}  // namespace paysvc::pay::wechatpay
