#include "bus/payment_detail.hpp"

#include "bus/console_format.hpp"
#include "bus/point.hpp"
#include "utils/json.hpp"

namespace paysvc::bus {

comm::NatsMsgReplyer PaymentDetail(pay::DepsPtr deps) {
  return comm::MakeReplyer<boost::json::object, std::optional<model::Payment>>(
      "pay.payment.detail", QueryDecoder(),
      [deps = std::move(deps)](const comm::Msg&,
                                   boost::json::object& req) -> utils::Result<std::optional<model::Payment>> {
        auto project = utils::GetString(req, "project");
        if (!project) return std::unexpected(project.error());
        auto id = utils::GetString(req, "_id");
        if (!id) return std::unexpected(id.error());
        return pay::LedgerOf(*deps).Find(ledger::OutTradeNo(project->value_or(""), id->value_or("")));
      });
}

comm::NatsMsgReplyer RefundDetail(pay::DepsPtr deps) {
  return comm::MakeReplyer<boost::json::object, std::optional<model::Refund>>(
      "pay.refund.detail", QueryDecoder(),
      [deps = std::move(deps)](const comm::Msg&,
                               boost::json::object& req) -> utils::Result<std::optional<model::Refund>> {
        auto id = utils::GetString(req, "_id");
        if (!id) return std::unexpected(id.error());
        return pay::RefundLedgerOf(*deps).Find(id->value_or(""));
      });
}

}  // namespace paysvc::bus
