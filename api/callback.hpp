// The provider notification endpoints: Alipay's asynchronous notifications
// and WeChat Pay's API v3 notifications, one pair of routes per merchant mode.
//
// Each verified notification is a report on the payment for the ledger
// (ledger/ledger.hpp): a move of its state pushes the outcome event to the
// project's success or failure stream, a repeat pushes nothing, and one whose
// amount or account differs from the record is refused. The provider is told
// "success" only once the move is stored and its event pushed, so a failure
// makes it send the notification again.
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
  kPaid,              // moved the payment to paid: the event pushed and recorded
  kUnpaid,            // moved it to failed
  kRefunded,          // moved it to refunded
  kUnchanged,         // verified, but no move (a repeat, or nothing to change)
  kRefusedSignature,  // the signature did not verify
  kRefusedOther,      // refused for any other reason (form, settings, resource, trade number)
  kPushFailed,        // verified, but the move's event was not pushed or not recorded
  kRefusedFacts,      // verified, but its amount or account differs from the record, or its trade is unknown and ambiguous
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
