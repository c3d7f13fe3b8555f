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
#include "pay/wechatpay/notify.hpp"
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

// The account of the route: the registry's (provider, mode).
const pay::Provider* AccountOf(const ApiSession& session, int32_t pay_mode, const Mode& m) {
  const pay::Deps* deps = DepsOf(session);
  return deps != nullptr ? deps->Clients.Find(pay_mode, m.multi ? MULTI : SINGLE) : nullptr;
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

CallbackResult AlipayCallBack(const Mode& m, const Context& request, const ApiSession& session) {
  PrintHeader(m);
  auto form = request.ParseForm();
  if (!form) return {"fail", form.error()};
  // A parameter given twice has no value we could trust, so it is left out.
  const auto single = SingleValues(*form);
  pay::Notification n;
  n.Form = std::map<std::string, std::string>(single.begin(), single.end());
  if (session.Svc != nullptr) n.KeyFiles = session.Svc->AlipayKeyFiles.get();

  const pay::Provider* account = AccountOf(session, ALIPAY, m);
  if (account == nullptr) return {"fail", NoSettings(m)};
  auto notice = account->Verify(n);
  if (!notice) {
    if (notice.error().code == pay::kBadNotifySignature) return {"fail", notice.error(), NotifyResult::kRefusedSignature};
    return {"fail", notice.error()};
  }
  if (!n.Form.contains("out_trade_no")) throw std::invalid_argument("the notification carries no single out_trade_no");
  ledger::Reported report = std::move(*notice->Payment);
  const ledger::Trade trade = TradeOf(m, ALIPAY, std::move(report.Facts));
  return ApplyReport(m, session, trade, report.Outcome, "success", "fail");
}

CallbackResult WechatCallBack(const Mode& m, const Context& request, const ApiSession& session) {
  PrintHeader(m);
  const std::string& whole = request.Body();
  pay::Notification n;
  n.Body = whole.size() > kWechatNotifyBodyLimit ? whole.substr(0, kWechatNotifyBodyLimit) : whole;
  for (const char* h : {"Wechatpay-Timestamp", "Wechatpay-Nonce", "Wechatpay-Signature", "Wechatpay-Serial",
                        "Wechatpay-Signature-Type"}) {
    n.Headers[h] = std::string(request.GetHeader(h));
  }
  const pay::Deps* deps = DepsOf(session);
  const pay::Provider* account = AccountOf(session, WECHATPAY, m);
  if (account == nullptr) {
    // What the account would say first: a request that does not parse, else no client.
    auto parsed = pay::wechatpay::ParseNotifyRequest(n.Body, n.Headers["Wechatpay-Timestamp"], n.Headers["Wechatpay-Nonce"],
                                                     n.Headers["Wechatpay-Signature"], n.Headers["Wechatpay-Serial"],
                                                     n.Headers["Wechatpay-Signature-Type"]);
    if (!parsed) return {"FAIL", parsed.error()};
    return {"FAIL", utils::Error{"no wechat pay client to verify the notification"}};
  }
  auto notice = account->Verify(n);
  if (!notice) {
    if (notice.error().code == pay::kBadNotifySignature) return {"FAIL", notice.error(), NotifyResult::kRefusedSignature};
    return {"FAIL", notice.error()};
  }
  // A refund is the refund ledger's; without a store it moves the payment as
  // a transaction report would.
  if (notice->RefundOutcome && deps->Mongo) {
    return ApplyRefundReport(m, *deps, std::move(notice->RefundFacts), *notice->RefundOutcome);
  }
  if (!notice->Payment) return {"FAIL", notice->Payment.error()};
  const ledger::Trade trade = TradeOf(m, WECHATPAY, std::move(notice->Payment->Facts));
  return ApplyReport(m, session, trade, notice->Payment->Outcome, "SUCCESS", "FAIL");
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
