// The two WeChat Pay accounts: the direct merchant and the service provider
// (partner) whose orders are made in a sub-merchant's name.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pay/provider.hpp"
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
