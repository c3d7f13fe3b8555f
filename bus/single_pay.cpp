#include "bus/single_pay.hpp"

#include <optional>
#include <stdexcept>

#include "bus/console_format.hpp"
#include "comm/pay/records.hpp"
#include "db/model/records.hpp"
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

comm::Decoder<comm::pay::OrderMsg> OrderMsgDecoder() {
  return [](std::string_view body) { return comm::pay::OrderMsgFromJson(body); };
}

comm::Decoder<model::ReFund> ReFundDecoder() {
  return [](std::string_view body) { return model::ReFundFromJson(body); };
}

}  // namespace

comm::NatsMsgReplyer CreateQrReplyer(std::string subject, int mode, StrategyPicker pick) {
  ConsoleFormat(subject);
  return comm::MakeReplyer<comm::pay::OrderMsg, std::string>(
      std::move(subject), OrderMsgDecoder(),
      [mode, pick = std::move(pick)](const comm::Msg&, comm::pay::OrderMsg& req) -> utils::Result<std::string> {
        return Pick(pick, req.PayMod, mode)->Pay(Context::Background(), req);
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

StrategyPicker PayModOn(pay::DepsPtr deps) {
  return [deps = std::move(deps)](int payType, int category) { return PayMod(deps, payType, category); };
}

comm::NatsMsgReplyer SinglePay::CreateQr(StrategyPicker pick) {
  return detail::CreateQrReplyer("pay.single.crateQr", SINGLE, std::move(pick));
}

comm::NatsMsgReplyer SinglePay::Refund(StrategyPicker pick) {
  return detail::RefundReplyer("pay.single.refund", SINGLE, std::move(pick), "");
}

comm::NatsMsgReplyer SinglePay::RefundQuery(StrategyPicker pick) {
  return detail::RefundQueryReplyer("pay.single.refundQuery", SINGLE, std::move(pick), "");
}

}  // namespace paysvc::bus
