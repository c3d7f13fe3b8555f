/*
 * Turns a notification's parameters or a trade query's answer into a ledger report. Both paths map
 * the status text and the yuan text through the same two functions, and amounts stay in integers
 * so that no floating-point rounding enters them. Only a notification supplies the app id and,
 * with multi, the sub-merchant.
 */
#include "pay/alipay/report.hpp"

namespace paysvc::pay::alipay {

ledger::Report TradeStatusReport(std::string_view trade_status) {
  if (trade_status == "TRADE_SUCCESS" || trade_status == "TRADE_FINISHED") return ledger::Report::kPaid;
  if (trade_status == "TRADE_CLOSED") return ledger::Report::kClosed;
  return ledger::Report::kUnpaid;
}

std::optional<int64_t> YuanTextFen(std::string_view yuan) {
  if (yuan.empty()) return std::nullopt;
  const auto dot = yuan.find('.');
  const std::string_view whole = yuan.substr(0, dot);
  const std::string_view cents = dot == std::string_view::npos ? std::string_view() : yuan.substr(dot + 1);
  auto digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  // Twelve whole digits at most keep the fen far within int64_t. A sign, ".50" and a bare trailing
  // dot as in "12." all end here.
  if (whole.empty() || whole.size() > 12 || !digits(whole) || cents.size() > 2 || !digits(cents) ||
      (dot != std::string_view::npos && cents.empty())) {
    return -1;
  }
  int64_t fen = 0;
  for (char c : whole) fen = fen * 10 + (c - '0');
  fen *= 100;
  // A single decimal stands for tens of fen: "12.5" gives 1200 + 50 = 1250, "12.05" gives 1205.
  if (!cents.empty()) fen += (cents[0] - '0') * 10 + (cents.size() > 1 ? cents[1] - '0' : 0);
  return fen;
}

ledger::Reported NotificationReport(const std::map<std::string, std::string>& params, bool multi) {
  // A missing parameter reads as empty, so a missing total_amount becomes no amount rather than
  // -1.
  auto text = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() ? it->second : std::string();
  };
  ledger::Reported r;
  r.Outcome = TradeStatusReport(text("trade_status"));
  r.Facts.OutTradeNo = text("out_trade_no");
  r.Facts.TradeNo = text("trade_no");
  r.Facts.AmountFen = YuanTextFen(text("total_amount"));
  r.Facts.AppId = text("app_id");
  // A single-merchant account's own seller id is not in its settings.
  if (multi) r.Facts.SubMerchant = text("seller_id");
  return r;
}

ledger::Reported QueryReport(const TradeQueryResponse& rsp) {
  ledger::Reported r;
  r.Outcome = TradeStatusReport(rsp.TradeStatus);
  r.Facts.OutTradeNo = rsp.OutTradeNo;
  r.Facts.TradeNo = rsp.TradeNo;
  r.Facts.AmountFen = YuanTextFen(rsp.TotalAmount);
  return r;
}

}  // namespace paysvc::pay::alipay
