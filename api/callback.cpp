#include "api/callback.hpp"

#include <fmt/format.h>

#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "api/console.hpp"
#include "app/deps.hpp"
#include "comm/pay/records.hpp"
#include "conf/app_conf.hpp"
#include "db/model/records.hpp"
#include "ledger/ledger.hpp"
#include "pay/alipay/report.hpp"
#include "pay/alipay/sign.hpp"
#include "pay/wechatpay/notify.hpp"
#include "pay/wechatpay/report.hpp"
#include "utils/json.hpp"

namespace paysvc::api {
namespace {

// What tells the handlers of one provider and mode apart on screen and in
// the settings they read.
struct Mode {
  std::string_view name;  // "alipay-single-callback"
  int trailing;           // hyphens after an outcome banner's word
  bool multi;
};

constexpr Mode kSingleAli{"alipay-single-callback", 23, false};
constexpr Mode kMultiAli{"alipay-multi-callback", 22, true};
constexpr Mode kSingleWechat{"wechat-single-callback", 22, false};
constexpr Mode kMultiWechat{"wechat-multi-callback", 22, true};

std::string Hyphens(int n) { return std::string(static_cast<std::size_t>(n), '-'); }

void PrintHeader(const Mode& m) {
  PrintLine(Hyphens(44) + std::string(m.name) + Hyphens(40));
  PrintLine(Hyphens(105));
}

void PrintOutcome(const Mode& m, std::string_view word) { PrintLine(Hyphens(16) + std::string(word) + Hyphens(m.trailing)); }

const pay::Deps* DepsOf(const ApiSession& session) {
  return session.Svc != nullptr ? session.Svc->Deps.get() : nullptr;
}

const conf::AppConf* ConfOf(const ApiSession& session) {
  const pay::Deps* deps = DepsOf(session);
  return deps != nullptr ? deps->Conf.get() : nullptr;
}

// pick applied to the settings of the route's merchant mode for the configured
// shop; none without a configuration or a record for the shop.
template <class Pick>
auto ModeSettings(const Mode& m, const ApiSession& session, Pick pick)
    -> std::optional<decltype(pick(conf::SinglePayParams{}))> {
  const conf::AppConf* conf = ConfOf(session);
  if (conf == nullptr) return std::nullopt;
  if (m.multi) {
    if (auto p = conf::GetMultiPayConfig(*conf)) return pick(*p);
  } else {
    if (auto p = conf::GetSinglePayConfig(*conf)) return pick(*p);
  }
  return std::nullopt;
}

utils::Error NoSettings(const Mode& m) {
  return utils::Error{fmt::format("no {} payment settings for the shop", m.multi ? "multi-merchant" : "single-merchant")};
}

// The trade a notification's merchant trade number names. The ledger's
// record of the number tells its project and order; a number with exactly
// one underscore also tells them by itself (for a trade the ledger does not
// know), one with more is left to the record alone. A number without an
// underscore cannot name a project's stream: that is no notification this
// service asked for, so it is left to the route's failure guard.
ledger::Trade TradeOf(const Mode& m, int32_t pay_type, ledger::Trade facts) {
  const std::string& out_trade_no = facts.OutTradeNo;
  if (out_trade_no.find('_') == std::string::npos) {
    throw std::invalid_argument(fmt::format("out_trade_no {} has no underscore", utils::JsonQuote(out_trade_no, false)));
  }
  if (auto cut = ledger::SplitOutTradeNo(out_trade_no)) {
    facts.Project = std::move(cut->first);
    facts.OrderId = std::move(cut->second);
  }
  facts.PayMode = pay_type;
  facts.Mode = m.multi ? MULTI : SINGLE;
  return facts;
}

// What a report applied without error became: the move it made, if any.
NotifyResult ResultOf(ledger::Applied applied, std::optional<ledger::State> moved) {
  if (applied == ledger::Applied::kRefused) return NotifyResult::kRefusedFacts;
  if (applied == ledger::Applied::kUnchanged || !moved) return NotifyResult::kUnchanged;
  if (*moved == ledger::State::kPaid) return NotifyResult::kPaid;
  if (*moved == ledger::State::kRefunded) return NotifyResult::kRefunded;
  return NotifyResult::kUnpaid;
}

// Applies the provider's report to the ledger and gives the provider's
// answer: `ok` once the move it makes is recorded and its event pushed, or
// when it makes none (a repeat, a partial refund), so that the provider stops
// sending it; `fail` with the error otherwise, so that it sends it again, and
// `fail` for a report whose facts differ from the record (or a trade number
// no record and no cut can place).
CallbackResult ApplyReport(const Mode& m, const ApiSession& session, const ledger::Trade& trade, ledger::Report report,
                           std::string_view ok, std::string_view fail) {
  std::optional<ledger::State> moving;
  auto print_move = [&](ledger::State to) {
    // A racing writer can make a caller try more than one move.
    if (moving == to) return;
    moving = to;
    PrintOutcome(m, to == ledger::State::kPaid ? "success" : "fail");
  };
  const pay::Deps* deps = DepsOf(session);
  utils::Result<ledger::Applied> applied = deps != nullptr ? pay::LedgerOf(*deps).Apply(trade, report, print_move)
                                                           : utils::Fail("no bus connection to push the event on");
  if (!applied) {
    if (moving) PrintOutcome(m, *moving == ledger::State::kPaid ? "success-err" : "fail-err");
    return {std::string(fail), applied.error(), NotifyResult::kPushFailed};
  }
  if (*applied == ledger::Applied::kRefused) {
    utils::Error e{fmt::format("the notification for {} does not match the payment the ledger holds",
                               utils::JsonQuote(trade.OutTradeNo, false))};
    return {std::string(fail), std::move(e), NotifyResult::kRefusedFacts};
  }
  PrintOutcome(m, "success-end");
  return {std::string(ok), std::nullopt, ResultOf(*applied, moving)};
}

// Applies a refund's report to the refund ledger: the refund moves, and the
// payment only once its refunds gave back all it was paid (then its move is
// printed as a payment's is).
CallbackResult ApplyRefundReport(const Mode& m, const pay::Deps& deps, ledger::RefundFacts facts,
                                 ledger::RefundReport report) {
  facts.PayMode = WECHATPAY;
  facts.Mode = m.multi ? MULTI : SINGLE;
  std::optional<ledger::State> moving;
  auto print_move = [&](ledger::State to) {
    if (moving == to) return;
    moving = to;
    PrintOutcome(m, "fail");
  };
  auto applied = pay::RefundLedgerOf(deps).Apply(facts, report, print_move);
  if (!applied) {
    if (moving) PrintOutcome(m, "fail-err");
    return {"FAIL", applied.error(), NotifyResult::kPushFailed};
  }
  if (*applied == ledger::Applied::kRefused) {
    utils::Error e{fmt::format("the refund notification for {} does not match the refund the ledger holds",
                               utils::JsonQuote(facts.Id, false))};
    return {"FAIL", std::move(e), NotifyResult::kRefusedFacts};
  }
  PrintOutcome(m, "success-end");
  return {"SUCCESS", std::nullopt, moving ? NotifyResult::kRefunded : NotifyResult::kUnchanged};
}

template <class AliPayParams>
pay::alipay::VerifyKeySettings AlipayKeys(const AliPayParams& p) {
  return {p.AliPayPublicKey, p.AppCertPath, p.AliPayRootCertPath, p.AliPayPublicCertPath};
}

CallbackResult AlipayCallBack(const Mode& m, const Context& request, const ApiSession& session) {
  PrintHeader(m);
  auto form = request.ParseForm();
  if (!form) return {"fail", form.error()};
  // A parameter given twice has no value we could trust, so it is left out.
  const auto single = SingleValues(*form);
  const std::map<std::string, std::string> params(single.begin(), single.end());

  const auto keys = ModeSettings(m, session, [](const auto& p) { return AlipayKeys(p.AliPay); });
  if (!keys) return {"fail", NoSettings(m)};
  auto ok = session.Svc != nullptr && session.Svc->AlipayKeyFiles
                 ? pay::alipay::VerifyNotifySignWithSettings(params, *keys, *session.Svc->AlipayKeyFiles)
                 : pay::alipay::VerifyNotifySignWithSettings(params, *keys);
  if (!ok) return {"fail", ok.error(), NotifyResult::kRefusedSignature};

  if (!params.contains("out_trade_no")) throw std::invalid_argument("the notification carries no single out_trade_no");
  ledger::Reported report = pay::alipay::NotificationReport(params, m.multi);
  const ledger::Trade trade = TradeOf(m, ALIPAY, std::move(report.Facts));
  return ApplyReport(m, session, trade, report.Outcome, "success", "fail");
}

CallbackResult WechatCallBack(const Mode& m, const Context& request, const ApiSession& session) {
  PrintHeader(m);
  const auto api_v3_key = ModeSettings(m, session, [](const auto& p) { return p.WechatPay.ApiV3Key; });

  const std::string& whole = request.Body();
  std::string body = whole.size() > kWechatNotifyBodyLimit ? whole.substr(0, kWechatNotifyBodyLimit) : whole;
  auto n = pay::wechatpay::ParseNotifyRequest(
      std::move(body), std::string(request.GetHeader("Wechatpay-Timestamp")),
      std::string(request.GetHeader("Wechatpay-Nonce")), std::string(request.GetHeader("Wechatpay-Signature")),
      std::string(request.GetHeader("Wechatpay-Serial")), std::string(request.GetHeader("Wechatpay-Signature-Type")));
  if (!n) return {"FAIL", n.error()};

  const pay::Deps* deps = DepsOf(session);
  const auto client = deps == nullptr            ? nullptr
                      : m.multi                  ? deps->Clients.MultiWechatpayClient
                                                 : deps->Clients.SingleWechatpayClient;
  if (!client) return {"FAIL", utils::Error{"no wechat pay client to verify the notification"}};
  if (auto ok = client->VerifySign(n->Sign); !ok) return {"FAIL", ok.error(), NotifyResult::kRefusedSignature};

  if (!n->Resource) return {"FAIL", utils::Error{"the notification carries no resource"}};
  if (!api_v3_key) return {"FAIL", NoSettings(m)};
  auto plain = pay::wechatpay::DecryptNotifyResource(*api_v3_key, *n->Resource);
  if (!plain) return {"FAIL", plain.error()};
  auto record = utils::ParseJson(*plain);
  if (!record) return {"FAIL", record.error()};
  const boost::json::object* obj = record->if_object();
  if (obj == nullptr) return {"FAIL", utils::Error{"the decrypted resource is not a JSON object"}};
  auto refund = pay::wechatpay::RefundReport(*obj);
  if (!refund) return {"FAIL", refund.error()};
  // A refund is the refund ledger's; without a store it moves the payment as
  // a transaction report would.
  if (*refund && deps->Mongo) return ApplyRefundReport(m, *deps, std::move((*refund)->Facts), (*refund)->Outcome);
  auto report = pay::wechatpay::TransactionReport(*obj);
  if (!report) return {"FAIL", report.error()};
  const ledger::Trade trade = TradeOf(m, WECHATPAY, std::move(report->Facts));
  return ApplyReport(m, session, trade, report->Outcome, "SUCCESS", "FAIL");
}

// Runs one notification handler and tells the service's observer what
// became of it (a handler that throws refused it).
CallbackResult Observed(int32_t payType, int32_t category, Context& c, ApiSession& session) {
  NotifyObserver* observer = session.Svc != nullptr ? session.Svc->Notifications.get() : nullptr;
  const std::string_view provider = payType == ALIPAY ? "alipay" : "wechatpay";
  const std::string_view mode = category == SINGLE ? "single" : "multi";
  try {
    CallbackResult r = PayMod(payType, category)->CallBack(c, session);
    if (observer != nullptr) observer->Notification(provider, mode, r.Result);
    return r;
  } catch (...) {
    if (observer != nullptr) observer->Notification(provider, mode, NotifyResult::kRefusedOther);
    throw;
  }
}

HandlerReply AliRoute(int32_t category, Context& c, ApiSession& session) {
  PrintLine(c.DebugDump());
  CallbackResult r = Observed(ALIPAY, category, c, session);
  if (r.Err) return std::unexpected(NewError(r.Err->text));
  c.String(200, r.Answer);
  return HandlerReply{};
}

HandlerReply WechatRoute(int32_t category, Context& c, ApiSession& session) {
  CallbackResult r = Observed(WECHATPAY, category, c, session);
  utils::JsonWriter w;
  w.BeginObject().Field("code", r.Answer).Field("message", r.Err ? r.Err->text : std::string("成功")).EndObject();
  c.JSON(200, w.Take());
  return HandlerReply{};
}

}  // namespace

CallbackResult SingleAliPayCallback::CallBack(const Context& request, const ApiSession& session) {
  return AlipayCallBack(kSingleAli, request, session);
}
CallbackResult MutliAliPayCallback::CallBack(const Context& request, const ApiSession& session) {
  return AlipayCallBack(kMultiAli, request, session);
}
CallbackResult SingleWechatPayCallback::CallBack(const Context& request, const ApiSession& session) {
  return WechatCallBack(kSingleWechat, request, session);
}
CallbackResult MutliWechatPayCallback::CallBack(const Context& request, const ApiSession& session) {
  return WechatCallBack(kMultiWechat, request, session);
}

std::unique_ptr<PayCallback> NewSingleAliPayCallback() { return std::make_unique<SingleAliPayCallback>(); }
std::unique_ptr<PayCallback> NewMutliAliPayCallback() { return std::make_unique<MutliAliPayCallback>(); }
std::unique_ptr<PayCallback> NewSingleWechatPayCallback() { return std::make_unique<SingleWechatPayCallback>(); }
std::unique_ptr<PayCallback> NewMutliWechatPayCallback() { return std::make_unique<MutliWechatPayCallback>(); }

std::unique_ptr<PayCallback> PayMod(int32_t payType, int32_t category) {
  if (category == SINGLE) return payType == ALIPAY ? NewSingleAliPayCallback() : NewSingleWechatPayCallback();
  return payType == ALIPAY ? NewMutliAliPayCallback() : NewMutliWechatPayCallback();
}

HandlerReply SingleAliCallBack(Context& c, ApiSession& session) { return AliRoute(SINGLE, c, session); }
HandlerReply MultiAliCallBack(Context& c, ApiSession& session) { return AliRoute(MULTI, c, session); }
HandlerReply SingleWechatCallBack(Context& c, ApiSession& session) { return WechatRoute(SINGLE, c, session); }
HandlerReply MultiWechatCallBack(Context& c, ApiSession& session) { return WechatRoute(MULTI, c, session); }

}  // namespace paysvc::api
