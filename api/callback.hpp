// The provider notification endpoints: Alipay's asynchronous notifications
// and WeChat Pay's API v3 notifications, one pair of routes per merchant mode.
//
// Each verified notification becomes a payment outcome event pushed to the
// project's success or failure stream; the provider is told "success" only
// once JetStream has stored the event, so a failed push makes it send again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "api/controller.hpp"
#include "comm/pay/records.hpp"
#include "pay/mode.hpp"
#include "utils/error.hpp"

namespace paysvc::api {

using pay::ALIPAY;
using pay::MULTI;
using pay::SINGLE;
using pay::WECHATPAY;

// What became of one notification.
enum class NotifyResult {
  kPaid,              // a paid outcome, pushed
  kUnpaid,            // an unpaid outcome, pushed
  kRefusedSignature,  // the signature did not verify
  kRefusedOther,      // refused for any other reason (form, settings, resource, trade number)
  kPushFailed,        // verified, but JetStream did not confirm the event
};

// Hears of every notification a route handled; runs on the request's
// thread and must not block.
class NotifyObserver {
 public:
  virtual ~NotifyObserver() = default;
  virtual void Notification(std::string_view provider, std::string_view mode, NotifyResult result) = 0;
};

// The answer meant for the provider and, on the failure paths, the error.
struct CallbackResult {
  std::string Answer;  // "success"/"fail" (Alipay), "SUCCESS"/"FAIL" (WeChat Pay)
  std::optional<utils::Error> Err;
  NotifyResult Result = NotifyResult::kRefusedOther;
};

// One notification handler. A notification whose merchant trade number cannot
// be split throws (the route's wrapper answers it as an unexpected failure).
// The session gives the service's configuration and bus.
class PayCallback {
 public:
  virtual ~PayCallback() = default;
  virtual CallbackResult CallBack(const Context& request, const ApiSession& session) = 0;
};

class SingleAliPayCallback final : public PayCallback {
 public:
  CallbackResult CallBack(const Context& request, const ApiSession& session) override;
};
class MutliAliPayCallback final : public PayCallback {
 public:
  CallbackResult CallBack(const Context& request, const ApiSession& session) override;
};
class SingleWechatPayCallback final : public PayCallback {
 public:
  CallbackResult CallBack(const Context& request, const ApiSession& session) override;
};
class MutliWechatPayCallback final : public PayCallback {
 public:
  CallbackResult CallBack(const Context& request, const ApiSession& session) override;
};

std::unique_ptr<PayCallback> NewSingleAliPayCallback();
std::unique_ptr<PayCallback> NewMutliAliPayCallback();
std::unique_ptr<PayCallback> NewSingleWechatPayCallback();
std::unique_ptr<PayCallback> NewMutliWechatPayCallback();

// SINGLE with ALIPAY: single Alipay; SINGLE with anything else: single WeChat
// Pay; any other category: the multi-merchant handler of the same rule.
std::unique_ptr<PayCallback> PayMod(int32_t payType, int32_t category);

// Route handlers (POST under "/pay").
HandlerReply SingleAliCallBack(Context& c, ApiSession& session);     // "/single/alipay/callback"
HandlerReply MultiAliCallBack(Context& c, ApiSession& session);      // "/multi/alipay/callback"
HandlerReply SingleWechatCallBack(Context& c, ApiSession& session);  // "/single/wechat/callback"
HandlerReply MultiWechatCallBack(Context& c, ApiSession& session);   // "/multi/wechat/callback"

// The most of a WeChat Pay notification body that is read.
inline constexpr std::size_t kWechatNotifyBodyLimit = 3145728;

}  // namespace paysvc::api
