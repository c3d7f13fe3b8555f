#include "bus/single_pay.hpp"

#include <optional>
#include <stdexcept>

#include "bus/console_format.hpp"
#include "bus/multi_wechat_pay.hpp"
#include "bus/payment_rules.hpp"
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
  ledger::NewPayment p{order.Project, order.Id.Hex(), payType, mode, order.SellerKey, 0};
  if (mode == MULTI && payType == WECHATPAY && NoSubMerchant(order.SellerKey)) p.Mode = SINGLE;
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

comm::NatsMsgReplyer CreateQrReplyer(std::string subject, int mode, StrategyPicker pick, pay::DepsPtr deps) {
  ConsoleFormat(subject);
  return comm::MakeReplyer<comm::pay::OrderMsg, std::string>(
      std::move(subject), OrderMsgDecoder(),
      [mode, pick = std::move(pick), deps = std::move(deps)](
          const comm::Msg&, comm::pay::OrderMsg& req) -> utils::Result<std::string> {
        auto strategy = Pick(pick, req.PayMod, mode);
        if (auto ok = CheckPaymentRequest(Context::Background(), deps.get(), req, *req.PayMod, mode); !ok) {
          return std::unexpected(ok.error());
        }
        auto code = strategy->Pay(Context::Background(), req);
        if (code && deps) RecordCreated(*deps, CreatedPayment(req, *req.PayMod, mode));
        return code;
      });
}

comm::NatsMsgReplyer WechatWayReplyer(std::string subject, int mode, WechatWay way, pay::DepsPtr deps) {
  ConsoleFormat(subject);
  return comm::MakeReplyer<WechatOrderMsg, boost::json::value>(
      std::move(subject), WechatOrderMsgDecoder(),
      [mode, way, deps = std::move(deps)](const comm::Msg&,
                                          WechatOrderMsg& req) -> utils::Result<boost::json::value> {
        if (auto ok = CheckPaymentRequest(Context::Background(), deps.get(), req.Order, WECHATPAY, mode); !ok) {
          return std::unexpected(ok.error());
        }
        auto opened = mode == MULTI ? MutliWechatPay(deps).PayWith(Context::Background(), way, req.Order, req.Payer)
                                    : SingleWechatPay(deps).PayWith(Context::Background(), way, req.Order, req.Payer);
        if (opened) RecordCreated(*deps, CreatedPayment(req.Order, WECHATPAY, mode));
        return opened;
      });
}

comm::NatsMsgReplyer RefundReplyer(std::string subject, int mode, StrategyPicker pick, std::string marker) {
  ConsoleFormat(subject);
  return comm::MakeReplyer<model::ReFund, bool>(
      std::move(subject), ReFundDecoder(),
      [mode, pick = std::move(pick), marker = std::move(marker)](const comm::Msg&, model::ReFund& req) -> utils::Result<bool> {
        if (!marker.empty()) utils::Println(marker);
        if (req.Reason.empty()) req.Reason = "默认退款";
        return Pick(pick, req.PayMode, mode)->ReFundPay(Context::Background(), req);
      });
}

comm::NatsMsgReplyer RefundQueryReplyer(std::string subject, int mode, StrategyPicker pick, std::string marker) {
  ConsoleFormat(subject);
  return comm::MakeReplyer<model::ReFund, std::string>(
      std::move(subject), ReFundDecoder(),
      [mode, pick = std::move(pick), marker = std::move(marker)](const comm::Msg&,
                                                                 model::ReFund& req) -> utils::Result<std::string> {
        if (!marker.empty()) utils::Println(marker);
        return Pick(pick, req.PayMode, mode)->ReFundQuery(Context::Background(), req);
      });
}

}  // namespace detail

void RecordCreated(const pay::Deps& deps, const utils::Result<ledger::NewPayment>& payment) {
  // A record that cannot be written costs only the status sync of its
  // payment: the notification applies to an unknown trade as to a pending one.
  auto recorded = payment ? pay::LedgerOf(deps).Created(*payment) : utils::Result<void>(std::unexpected(payment.error()));
  if (!recorded) log::Errorf("payment ledger: a created payment is not recorded: %v", recorded.error());
}

StrategyPicker PayModOn(pay::DepsPtr deps) {
  return [deps = std::move(deps)](int payType, int category) { return PayMod(deps, payType, category); };
}

comm::NatsMsgReplyer SinglePay::CreateQr(StrategyPicker pick, pay::DepsPtr deps) {
  return detail::CreateQrReplyer("pay.single.crateQr", SINGLE, std::move(pick), std::move(deps));
}

comm::NatsMsgReplyer SinglePay::WechatJsapi(pay::DepsPtr deps) {
  return detail::WechatWayReplyer("pay.single.wechatJsapi", SINGLE, WechatWay::kJsapi, std::move(deps));
}

comm::NatsMsgReplyer SinglePay::WechatApp(pay::DepsPtr deps) {
  return detail::WechatWayReplyer("pay.single.wechatApp", SINGLE, WechatWay::kApp, std::move(deps));
}

comm::NatsMsgReplyer SinglePay::WechatH5(pay::DepsPtr deps) {
  return detail::WechatWayReplyer("pay.single.wechatH5", SINGLE, WechatWay::kH5, std::move(deps));
}

comm::NatsMsgReplyer SinglePay::Refund(StrategyPicker pick) {
  return detail::RefundReplyer("pay.single.refund", SINGLE, std::move(pick), "");
}

comm::NatsMsgReplyer SinglePay::RefundQuery(StrategyPicker pick) {
  return detail::RefundQueryReplyer("pay.single.refundQuery", SINGLE, std::move(pick), "");
}

}  // namespace paysvc::bus
