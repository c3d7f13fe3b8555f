// The two Alipay accounts: the service's own application (direct) and the
// service provider acting for its sub-merchants, whose every call carries the
// sub-merchant's app_auth_token and whose payments name its seller_id.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pay/alipay/client.hpp"
#include "pay/alipay/sign.hpp"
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

// The debug form of a pre-created trade's answer, as the console shows it.
std::string DebugForm(const TradePrecreateResponse& r);

// Whole fen as Alipay's two-decimal yuan (1999 -> 19.99).
double FenYuan(int64_t fen);

}  // namespace paysvc::pay::alipay
