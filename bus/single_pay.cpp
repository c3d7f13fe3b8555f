#include "bus/single_pay.hpp"

#include <optional>
#include <stdexcept>

#include "bus/console_format.hpp"
#include "bus/multi_ali_pay.hpp"
#include "bus/multi_wechat_pay.hpp"
#include "bus/payment_rules.hpp"
#include "bus/payment_sync.hpp"
#include "comm/pay/records.hpp"
#include "db/model/records.hpp"
#include "log/logger.hpp"
#include "utils/money.hpp"
#include "utils/printer.hpp"

namespace paysvc::bus {
namespace detail {
namespace {

std::unique_ptr<PayInf> Pick(const StrategyPicker& pick, const std::optional<int32_t>& payMode, int mode) {
  if (!payMode) throw std::invalid_argument("request has no payMode");
  auto strategy = pick(*payMode, mode);
  if (!strategy) throw std::invalid_argument(utils::Sprintf("no payment strategy for payMode %d", *payMode));
  return strategy;
}

// A payment request and its payer, read from one body.
struct WechatOrderMsg {
  comm::pay::OrderMsg Order;
  comm::pay::WechatPayer Payer;
};

comm::Decoder<WechatOrderMsg> WechatOrderMsgDecoder() {
  return [](std::string_view body) -> utils::Result<WechatOrderMsg> {
    auto order = comm::pay::OrderMsgFromJson(body);
    if (!order) return std::unexpected(order.error());
    auto payer = comm::pay::WechatPayerFromJson(body);
    if (!payer) return std::unexpected(payer.error());
    return WechatOrderMsg{std::move(*order), std::move(*payer)};
  };
}

comm::Decoder<model::ReFund> ReFundDecoder() {
  return [](std::string_view body) { return model::ReFundFromJson(body); };
}

}  // namespace

comm::Decoder<comm::pay::OrderMsg> OrderMsgDecoder() {
  return [](std::string_view body) { return comm::pay::OrderMsgFromJson(body); };
}

utils::Result<ledger::NewPayment> CreatedPayment(const comm::pay::OrderMsg& order, int payType, int mode) {
  ledger::NewPayment p{order.Project, order.Id.Hex(), payType, mode, order.SellerKey, 0, {}, {}, {}};
  // The strategies' default: the platform's own sub-merchant.
  if (mode == MULTI && p.SellerKey.empty()) p.SellerKey = kDefaultSellerKey;
  p.Mode = pay::Registry::Serving(payType, mode, order.SellerKey).Mode;
  // The units each strategy reads its amount in: yuan for the single-merchant
  // account, fen for a sub-merchant.
  if (p.Mode == SINGLE) {
    auto fen = utils::YuanToFen(order.Amount.value());
    if (!fen) return std::unexpected(fen.error());
    p.AmountFen = *fen;
  } else {
    auto fen = utils::TruncateFen(order.Amount.value());
    if (!fen) return std::unexpected(fen.error());
    p.AmountFen = *fen;
  }
  return p;
}

utils::Result<ledger::NewPayment> IntendedPayment(const pay::Deps& deps, const comm::pay::OrderMsg& order, int payType,
                                                  int mode, std::string_view payer_app_id) {
  auto p = CreatedPayment(order, payType, mode);
  if (!p) return p;
  // The account's ids as the provider's reports will name them.
  const pay::Provider* account = deps.Clients.Find(payType, p->Mode);
  if (account != nullptr) {
    pay::PaymentIds ids = account->Ids(payer_app_id);
    p->AppId = std::move(ids.AppId);
    p->MchId = std::move(ids.MchId);
  }
  if (deps.Conf && account != nullptr && p->Mode == MULTI) {
    // A sub-merchant that is not found leaves its id unchecked: the
    // strategy refuses the payment anyway.
    auto seller = FindSubMerchant(Context::Background(), deps, p->SellerKey);
    if (seller) p->SubMerchant = account->SellerIdOf(*seller);
  }
  return p;
}

comm::NatsMsgReplyer CreateQrReplyer(std::string subject, int mode, StrategyPicker pick, pay::DepsPtr deps) {
  return comm::MakeReplyer<comm::pay::OrderMsg, std::string>(
      std::move(subject), OrderMsgDecoder(),
      [mode, pick = std::move(pick), deps = std::move(deps)](
          const comm::Msg& m, comm::pay::OrderMsg& req) -> utils::Result<std::string> {
        const Context ctx = RequestContext(m);
        auto strategy = Pick(pick, req.PayMod, mode);
        if (auto ok = CheckPaymentRequest(ctx, deps.get(), req, *req.PayMod, mode); !ok) {
          return std::unexpected(ok.error());
        }
        return CreateRecorded<std::string>(
            deps.get(), [&] { return IntendedPayment(*deps, req, *req.PayMod, mode, ""); },
            [&] { return strategy->Pay(ctx, req); });
      });
}

comm::NatsMsgReplyer WechatMethodReplyer(const PaymentMethod& method, pay::DepsPtr deps) {
  std::string subject(method.Subject);
  const int mode = method.Mode;
  const std::string way(method.Method);
  return comm::MakeReplyer<WechatOrderMsg, boost::json::value>(
      std::move(subject), WechatOrderMsgDecoder(),
      [mode, way, deps = std::move(deps)](const comm::Msg& m,
                                          WechatOrderMsg& req) -> utils::Result<boost::json::value> {
        const Context ctx = RequestContext(m);
        if (auto ok = CheckPaymentRequest(ctx, deps.get(), req.Order, WECHATPAY, mode); !ok) {
          return std::unexpected(ok.error());
        }
        return CreateRecorded<boost::json::value>(
            deps.get(), [&] { return IntendedPayment(*deps, req.Order, WECHATPAY, mode, req.Payer.AppId); },
            [&] {
              return mode == MULTI ? MutliWechatPay(deps).PayWith(ctx, way, req.Order, req.Payer)
                                   : SingleWechatPay(deps).PayWith(ctx, way, req.Order, req.Payer);
            });
      });
}

utils::Result<bool> RecordedRefund(const pay::Deps* deps, int mode, PayInf& strategy, model::ReFund& req,
                                   bool second, const Context& ctx) {
  // A request the strategy cannot serve fails there, as without the ledger.
  if (deps == nullptr || !deps->Mongo || !req.Id || !req.Refund || !req.PayMode) {
    return strategy.ReFundPay(ctx, req);
  }
  ledger::RefundLedger refunds = pay::RefundLedgerOf(*deps);
  ledger::NewRefund r;
  r.Id = req.Id->Hex();
  r.OutTradeNo = req.TradeNo;
  r.PayMode = *req.PayMode;
  r.Mode = mode;
  r.SellerKey = req.SellerKey;
  // The account that refunds, as the strategies pick it.
  r.Mode = pay::Registry::Serving(r.PayMode, mode, req.SellerKey).Mode;
  if (mode == MULTI && r.SellerKey.empty()) {
    // A refund that acts for the payment's sub-merchant is recorded under it.
    const pay::Provider* account = deps->Clients.Find(r.PayMode, MULTI);
    r.SellerKey = account != nullptr && account->RefundsActForSeller() ? TradeSellerKey(*deps, "", req.TradeNo)
                                                                        : std::string(kDefaultSellerKey);
  }
  r.AmountFen = *req.Refund;
  if (req.Total) r.TotalFen = *req.Total;
  r.Reason = req.Reason;
  r.Second = second;
  auto begun = refunds.Begin(r);
  if (!begun) return std::unexpected(begun.error());
  RefundAnswer answer;
  utils::Result<bool> done = strategy.ReFundPayAnswered(ctx, req, answer);
  ledger::RefundFacts facts;
  facts.Id = r.Id;
  facts.RefundNo = answer.RefundNo;
  if (auto applied = refunds.Apply(facts, answer.Report); !applied) {
    // The refund sync asks the provider again.
    log::Errorf("refund ledger: %s: the provider's answer is not recorded: %v", r.Id, applied.error());
  }
  return done;
}

comm::NatsMsgReplyer RefundReplyer(std::string subject, int mode, StrategyPicker pick, std::string marker,
                                   pay::DepsPtr deps) {
  return comm::MakeReplyer<model::ReFund, bool>(
      std::move(subject), ReFundDecoder(),
      [mode, pick = std::move(pick), marker = std::move(marker), deps = std::move(deps)](
          const comm::Msg& m, model::ReFund& req) -> utils::Result<bool> {
        if (!marker.empty()) utils::Println(marker);
        if (req.Reason.empty()) req.Reason = "默认退款";
        auto strategy = Pick(pick, req.PayMode, mode);
        return RecordedRefund(deps.get(), mode, *strategy, req, false, RequestContext(m));
      });
}

comm::NatsMsgReplyer RefundQueryReplyer(std::string subject, int mode, StrategyPicker pick, std::string marker,
                                        pay::DepsPtr deps) {
  return comm::MakeReplyer<model::ReFund, std::string>(
      std::move(subject), ReFundDecoder(),
      [mode, pick = std::move(pick), marker = std::move(marker), deps = std::move(deps)](
          const comm::Msg& m, model::ReFund& req) -> utils::Result<std::string> {
        if (!marker.empty()) utils::Println(marker);
        auto status = Pick(pick, req.PayMode, mode)->ReFundQuery(RequestContext(m), req);
        if (status && deps && deps->Mongo && req.Id) {
          // What the provider says now is the refund's news, as a notification's would be.
          const auto report = *req.PayMode == ALIPAY ? ledger::AlipayRefundStatus(*status)
                                                     : ledger::WechatRefundStatus(*status);
          ledger::RefundLedger refunds = pay::RefundLedgerOf(*deps);
          auto known = refunds.Find(req.Id->Hex());
          if (known && *known) {
            ledger::RefundFacts facts;
            facts.Id = req.Id->Hex();
            if (auto applied = refunds.Apply(facts, report); !applied) {
              log::Errorf("refund ledger: %s: the query's answer is not recorded: %v", req.Id->Hex(), applied.error());
            }
          }
        }
        return status;
      });
}

}  // namespace detail

namespace detail {

utils::Result<void> RefusePaid(const ledger::Ledger& ledger, const ledger::NewPayment& p) {
  const std::string id = ledger::OutTradeNo(p.Project, p.OrderId);
  auto found = ledger.Find(id);
  if (!found) return std::unexpected(found.error());
  if (*found && (*found)->State == ledger::StateName(ledger::State::kPaid)) {
    return utils::Fail("the order " + id + " is already paid; it is not asked of a provider again");
  }
  return utils::Ok();
}

utils::Result<void> CloseSuperseded(const pay::Deps& deps, ledger::Ledger& ledger, const ledger::NewPayment& n) {
  const std::string id = ledger::OutTradeNo(n.Project, n.OrderId);
  auto found = ledger.Find(id);
  if (!found || !*found) {
    // The sync closes what is left open.
    if (!found) log::Errorf("payment ledger: %s: the earlier attempts are not closed: %v", id, found.error());
    return utils::Ok();
  }
  const model::Payment& p = **found;
  const auto mine = ledger::AttemptIndex(p, n);
  if (!mine) return utils::Ok();
  // The closes share one deadline: the caller waits for them.
  const Context deadline = Context::WithTimeout(kSupersededCloseTimeout);
  const CallContext call = [&deadline] { return std::optional<Context>(deadline); };
  // What a close found goes to the ledger as the provider's report on that
  // attempt: a paid one is the order's payment, or a second one to refund.
  const auto close = [&](size_t i) -> std::optional<ledger::Report> {
    auto closed = CloseAttempt(call, deps, p, i, false);
    if (!closed) {
      log::Errorf("payment ledger: %s: the attempt of payMode %d mode %d is not closed: %v", id,
                  p.Attempts[i]->PayMode.value_or(0), p.Attempts[i]->Mode.value_or(0), closed.error());
      return std::nullopt;
    }
    if (closed->Report == ledger::Report::kUnpaid) return closed->Report;
    if (auto r = ledger.Apply(TradeOf(AttemptView(p, i), *closed), closed->Report); !r) {
      log::Errorf("payment ledger: %s: %v", id, r.error());
    }
    return closed->Report;
  };
  bool paid = false;
  bool later = false;
  for (size_t i = 0; i < p.Attempts.size(); ++i) {
    if (i == *mine || !p.Attempts[i]) continue;
    const model::PaymentAttempt& a = *p.Attempts[i];
    if (ledger::PaidTheOrder(a)) {
      paid = true;
    } else if (a.State != ledger::StateName(ledger::State::kPending)) {
      continue;
    } else if (ledger::AskedAfter(p, *mine, i)) {
      paid = close(i) == ledger::Report::kPaid || paid;
    } else {
      later = true;
    }
  }
  // A later request closed this payment before its provider had it, or was
  // written while this one's provider was being asked: its own close of this
  // payment may have come before the provider knew it.
  const bool closed_before = p.Attempts[*mine]->State == ledger::StateName(ledger::State::kFailed);
  if (!paid && !closed_before && !later) return utils::Ok();
  const auto mine_now = close(*mine);
  if (paid && mine_now == ledger::Report::kPaid) {
    return utils::Fail("the order " + id + " is already paid; this payment was paid as well: a second payment");
  }
  if (paid) return utils::Fail("the order " + id + " is already paid; this payment was closed");
  return utils::Fail("a later request of the order " + id + " supersedes this payment; it was closed");
}

void RecordRefused(ledger::Ledger& ledger, const ledger::NewPayment& p) {
  if (auto r = ledger.Refused(p); !r) {
    log::Errorf("payment ledger: a refused payment stays pending until its sync: %v", r.error());
  }
}

}  // namespace detail

StrategyPicker PayModOn(pay::DepsPtr deps) {
  return [deps = std::move(deps)](int payType, int category) { return PayMod(deps, payType, category); };
}

comm::NatsMsgReplyer SinglePay::CreateQr(StrategyPicker pick, pay::DepsPtr deps) {
  return detail::CreateQrReplyer(std::string(kSingleQr.Subject), SINGLE, std::move(pick), std::move(deps));
}

comm::NatsMsgReplyer SinglePay::Refund(StrategyPicker pick, pay::DepsPtr deps) {
  return detail::RefundReplyer("pay.single.refund", SINGLE, std::move(pick), "", std::move(deps));
}

comm::NatsMsgReplyer SinglePay::RefundQuery(StrategyPicker pick, pay::DepsPtr deps) {
  return detail::RefundQueryReplyer("pay.single.refundQuery", SINGLE, std::move(pick), "", std::move(deps));
}

}  // namespace paysvc::bus
